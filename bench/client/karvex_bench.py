#!/usr/bin/env python3
"""The client's figures beside their baselines, measured in the same run and interleaved (client,
baseline, client, baseline, ...) so that the load of the machine meets both. Started by
scripts/bench, which builds the programs first; see docs/bench.md.

  karvex_bench.py --bin DIR [--rounds N] [--idle-seconds S] [--quick] [FIGURE...]

FIGURE is any of: popup burst enter idle start writer cipher ini pingpong (default: all).
The X figures run the real client in Xvfb against the server simulator, through the end-to-end
harness of tests/e2e, in a network namespace of their own where the system allows it.
"""

import argparse
import ctypes
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import karvex_e2e as e2e  # noqa: E402

FIGURES = ("popup", "burst", "enter", "idle", "start", "writer", "cipher", "ini", "pingpong")
MAPPED = r"event 0x[0-9a-f]+, window (0x[0-9a-f]+),"
UNMAPPED = r"event 0x[0-9a-f]+, window (0x[0-9a-f]+),"
PRINT_CODE_SENT = r"^client \d+ sent 1011 JobCode "
LOGIN = r"^client \d+ login "


def jobcode(job):
    return f'jobcode {job} "C:\\docs\\report.docx" 123456 "0.20 EUR" 3'


class Row:
    """One line of the table. Latencies and costs: lower is better; rates: higher is better. The
    ratio is always client / baseline."""

    def __init__(self, figure, unit, target="", note=""):
        self.figure, self.unit, self.target, self.note = figure, unit, target, note
        self.client, self.baseline = [], []

    def cells(self):
        def median(values):
            return statistics.median(values) if values else None

        client, baseline = median(self.client), median(self.baseline)
        client_text = "n/a" if client is None else (
            f"{fmt(client)} ({fmt(min(self.client))}-{fmt(max(self.client))})")
        baseline_text = "-" if baseline is None else fmt(baseline)
        if client is not None and baseline:
            ratio = client / baseline
            ratio_text = f"{ratio:.2f}" if ratio < 10 else f"{ratio:.0f}"
        else:
            ratio_text = "-"
        return [f"{self.figure} [{self.unit}]", client_text, baseline_text, ratio_text,
                self.target]


def fmt(value):
    if value == 0:
        return "0"
    if abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    if abs(value) >= 0.1:
        return f"{value:.2f}"
    return f"{value:.3f}"


def print_table(rows, load_before, load_after):
    header = ["figure", "client median (min-max)", "baseline median", "ratio", "target"]
    lines = [header] + [row.cells() for row in rows]
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for index, line in enumerate(lines):
        print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(line)).rstrip())
        if index == 0:
            print("  ".join("-" * w for w in widths))
    print(f"machine: {os.cpu_count()} processors (nproc), load average before "
          f"{load_before}, after {load_after}")
    for row in rows:
        if row.note:
            print(f"note: {row.figure}: {row.note}")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# -- the minimal Qt program ----------------------------------------------------------------------

class BaselinePopup:
    """karvex-baseline-popup on the session's display, driven over a loopback socket. The moments
    its bytes arrive are stamped by a reader thread."""

    def __init__(self, session, program):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.started = time.monotonic()
        self.process = e2e._start([program, str(self.listener.getsockname()[1])],
                                  env=session.environment(), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.listener.settimeout(10 * e2e.SLOW)
        self.sock, _ = self.listener.accept()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        line = self.process.stdout.readline()
        self.ready_at = time.monotonic()
        match = re.match(r"ready (0x[0-9a-f]+)", line)
        e2e.check(match is not None, f"the baseline program did not start: {line!r}")
        self.window_id = int(match.group(1), 16)
        self.window = str(self.window_id)
        self.answers = []  # monotonic times of the bytes read
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(64)
            except OSError:
                return
            if not data:
                return
            with self.changed:
                self.answers += [time.monotonic()] * len(data)
                self.changed.notify_all()

    def send(self, data):
        self.sock.sendall(data)
        return time.monotonic()

    def mark(self):
        with self.changed:
            return len(self.answers)

    def wait_answer(self, since, timeout=3.0):
        deadline = time.monotonic() + timeout * e2e.SLOW
        with self.changed:
            while len(self.answers) <= since:
                left = deadline - time.monotonic()
                e2e.check(left > 0, "the baseline program did not answer")
                self.changed.wait(left)
            return self.answers[since]

    def close(self):
        try:
            self.sock.sendall(b"q")
        except OSError:
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        e2e._end(self.process)
        self.sock.close()
        self.listener.close()


class FastInput:
    """Clicks and keys through the XTest extension in this process: one costs microseconds, not
    the start of an xdotool, so a burst of popups is limited by the programs, not by the clicker,
    and a key press is stamped when it leaves for the X server."""

    RETURN = 0xFF0D  # keysym

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.display = self.x11.XOpenDisplay(display.encode())
        e2e.check(bool(self.display), f"cannot open display {display}")

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XFlush(self.display)

    def key(self, keysym):
        """Presses and releases a key in the focused window; returns when the press was sent."""
        code = self.x11.XKeysymToKeycode(self.display, keysym)
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        # Stamped before the flush: the reader thread may stamp the answer before it returns.
        pressed_at = time.monotonic()
        self.x11.XFlush(self.display)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XFlush(self.display)
        return pressed_at

    def close(self):
        self.x11.XCloseDisplay(self.display)


def new_session(options, general=None):
    s = e2e.Session(options.client, options.sim, general)
    s.start_display()
    s.start_sim()
    return s


def pause():
    time.sleep(0.05 + (time.monotonic_ns() % 250) / 1000.0)  # off the client's 100 ms and 250 ms


# -- popups, the burst, the credential answer ----------------------------------------------------

def wait_mapped(maps, mark, window_id=None, timeout=3.0):
    at, match = maps.wait("MapNotify", MAPPED, timeout, since=mark)
    if window_id is not None:
        e2e.check(int(match.group(1), 16) == window_id,
                  f"window {match.group(1)} was mapped, not {window_id:#x}")
    return at, int(match.group(1), 16)


def wait_unmapped(maps, mark, window_id):
    maps.wait("UnmapNotify", rf"window {window_id:#x},", 3, since=mark)


def client_popup(s, maps, job):
    map_mark, sim_mark = maps.mark(), s.sim_mark()
    s.sim_request(jobcode(job))
    sent_at, _ = s.wait_sim(PRINT_CODE_SENT, 3, since=sim_mark)
    mapped_at, _ = wait_mapped(maps, map_mark)
    window, _ = s.wait_popup()
    s.click(window, e2e.OK_PICTURE)
    s.wait_popup_gone()
    return mapped_at - sent_at


def baseline_popup(base, maps):
    mark = maps.mark()
    sent_at = base.send(b"s")
    mapped_at, _ = wait_mapped(maps, mark, base.window_id)
    mark = maps.mark()
    base.send(b"h")
    wait_unmapped(maps, mark, base.window_id)
    return mapped_at - sent_at


def burst(maps, clicks, origin, count, start, window_id=None):
    """Clicks OK on every popup as soon as it is mapped. Returns (popups shown, popups per second
    from the first map to the last)."""
    times = []
    mark = maps.mark()
    start()
    target = None
    for _ in range(count):
        at = None
        # A click that reaches a popup before it takes clicks is lost: click again after a while
        # without a new popup (the pause counts against the rate).
        for _attempt in range(8 if times else 1):
            try:
                at, mapped = wait_mapped(maps, mark, window_id, timeout=0.25 if times else 5.0)
                break
            except e2e.ScenarioFailure:
                if target is not None:
                    clicks.click(*target)
        if at is None:
            break  # nothing more to show
        times.append(at)
        mark = maps.mark()
        target = (origin(mapped)[0] + e2e.OK_PICTURE[0], origin(mapped)[1] + e2e.OK_PICTURE[1])
        clicks.click(*target)
    e2e.check(len(times) >= 2, "fewer than two popups of the burst were shown")
    return len(times), (len(times) - 1) / (times[-1] - times[0])


def clear_popups(s):
    """Confirms what a burst left on screen (a click that came too early is lost)."""
    for _ in range(200):
        if not s.visible_popups():
            return
        s.click(s.visible_popups()[0], e2e.OK_PICTURE)
        time.sleep(0.15)
    s.wait_popup_gone()


def run_popups(options, figures, rows):
    s = new_session(options)
    base = clicks = None
    try:
        maps = s.watch()
        clicks = FastInput(s.display)
        s.start_client()
        base = BaselinePopup(s, os.path.join(options.bin, "karvex-baseline-popup"))
        rounds = options.rounds
        if "popup" in figures:
            row = Row("print code sent -> popup mapped", "ms", "client <= 3x baseline")
            rows.append(row)
            client_popup(s, maps, 999)  # warm-up: the first popup builds its window
            baseline_popup(base, maps)
            for job in range(1000, 1000 + 2 * rounds):
                row.client.append(1000 * client_popup(s, maps, job))
                row.baseline.append(1000 * baseline_popup(base, maps))
                pause()
        if "burst" in figures:
            count = 20 if options.quick else 100
            row = Row(f"burst of {count} print codes, OK at once", "popups/s",
                      "next popup < 20 ms (> 50/s)")
            rows.append(row)
            geometry = {}

            def origin(window_id):
                if window_id not in geometry:
                    geometry[window_id] = s.geometry(str(window_id))[:2]
                return geometry[window_id]

            shown = []
            for round_ in range(max(2, rounds // 2)):
                first = 3000 + 1000 * round_

                def send_codes(first=first):
                    for job in range(first, first + count):
                        s.sim_request(jobcode(job))

                n, rate = burst(maps, clicks, origin, count, send_codes)
                shown.append(n)
                row.client.append(rate)
                clear_popups(s)
                n, rate = burst(maps, clicks, origin, count, lambda: base.send(b"s" * count),
                                base.window_id)
                row.baseline.append(rate)
                base.send(b"h")  # in case a click was lost
            if min(shown) < count:
                row.note = f"the client showed {min(shown)}-{max(shown)} of {count} popups"
        if "enter" in figures:
            row = Row("Enter in credential popup -> command 9 at server", "ms", "< 15 ms")
            rows.append(row)
            for job in range(9000, 9000 + 2 * rounds):
                map_mark, sim_mark = maps.mark(), s.sim_mark()
                s.sim_request(f'userdetails {job} "C:\\docs\\plan.pdf"')
                s.wait_sim(r"^client \d+ sent 1009 UserDetailsRequired ", 3, since=sim_mark)
                wait_mapped(maps, map_mark)
                window, _ = s.wait_popup()
                s.type_into(window, e2e.TAG_DATA_EDIT, "4711")
                sim_mark = s.sim_mark()
                pressed_at = clicks.key(FastInput.RETURN)
                received_at, _ = s.wait_sim(rf"^client \d+ received 9 SetUserDetails job={job} ",
                                            3, since=sim_mark)
                row.client.append(1000 * (received_at - pressed_at))
                s.wait_popup_gone()

                map_mark = maps.mark()
                base.send(b"s")
                wait_mapped(maps, map_mark, base.window_id)
                s.focus(base.window)
                answer_mark = base.mark()
                pressed_at = clicks.key(FastInput.RETURN)
                row.baseline.append(1000 * (base.wait_answer(answer_mark) - pressed_at))
                map_mark = maps.mark()
                base.send(b"h")
                wait_unmapped(maps, map_mark, base.window_id)
                pause()
    finally:
        if clicks is not None:
            clicks.close()
        if base is not None:
            base.close()
        s.close()


# -- the idle client -----------------------------------------------------------------------------

def switches(pid):
    """Voluntary and involuntary context switches of every thread of a process so far."""
    total = 0
    task = f"/proc/{pid}/task"
    for tid in os.listdir(task):
        try:
            with open(f"{task}/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def run_idle(options, rows):
    s = new_session(options)
    base = None
    try:
        client = s.start_client()
        base = BaselinePopup(s, os.path.join(options.bin, "karvex-baseline-popup"))
        s.wait_log("is successfully established", 10)
        time.sleep(2)  # the start-up's own work is done
        wakeups = Row(f"idle connected client: wake-ups, all threads ({options.idle_seconds} s)",
                      "1/s", "<= 3/s")
        cpu = Row("idle connected client: CPU", "% of a core", "< 0.05 %")
        rows += [wakeups, cpu]
        hz = os.sysconf("SC_CLK_TCK")
        rounds = max(1, options.rounds // 2)
        part = options.idle_seconds / rounds
        pids = (client.pid, base.process.pid)
        for _ in range(rounds):
            before = [(switches(p), cpu_ticks(p)) for p in pids]
            started = time.monotonic()
            time.sleep(part)
            elapsed = time.monotonic() - started
            after = [(switches(p), cpu_ticks(p)) for p in pids]
            rates = [(a[0] - b[0]) / elapsed for a, b in zip(after, before)]
            loads = [100 * (a[1] - b[1]) / hz / elapsed for a, b in zip(after, before)]
            wakeups.client.append(rates[0])
            wakeups.baseline.append(rates[1])
            cpu.client.append(loads[0])
            cpu.baseline.append(loads[1])
        cpu.note = (f"clock ticks of 1/{hz} s: one tick over {part:.0f} s is "
                    f"{100 / hz / part:.3f} %")
    finally:
        if base is not None:
            base.close()
        s.close()


# -- the start -----------------------------------------------------------------------------------

def client_start(s):
    mark = s.sim_mark()
    started = time.monotonic()
    client = s.start_client(wait_login=False)
    at, _ = s.wait_sim(LOGIN, 10, since=mark)
    s.wait_sim(r"^client \d+ received 7 GetCustomization$", 10, since=mark)
    e2e._end(client)
    s.clients.remove(client)
    return at - started


def run_start(options, rows):
    s = new_session(options)
    try:
        row = Row("exec -> login at server (baseline: exec -> ready)", "ms", "<= 1.1x")
        rows.append(row)
        program = os.path.join(options.bin, "karvex-baseline-popup")
        client_start(s)  # the first start fills the file caches for both
        BaselinePopup(s, program).close()
        for _ in range(options.rounds):
            row.client.append(1000 * client_start(s))
            base = BaselinePopup(s, program)
            row.baseline.append(1000 * (base.ready_at - base.started))
            base.close()
    finally:
        s.close()


def run_ini(options, rows):
    s = new_session(options)
    try:
        size = 100 * 1000 * 1000
        with open(s.machine_file, "a") as f:  # the simulator has its key already
            f.write("[bench filler]\n")
            chunk = "".join(f"key{n:08d}={'v' * 40}\n" for n in range(10000))
            written = 0
            while written < size:
                f.write(chunk)
                written += len(chunk)
        row = Row(f"{written // 1000000} MB machine INI: exec -> login at server", "s",
                  "read < 2 s")
        rows.append(row)
        mark = s.sim_mark()
        started = time.monotonic()
        s.start_client(wait_login=False)
        at, _ = s.wait_sim(LOGIN, 300, since=mark)
        row.client.append(at - started)
    finally:
        s.close()


# -- programs with their own figures -------------------------------------------------------------

def google_benchmark(program, pattern):
    out = subprocess.run([program, f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return [b for b in json.loads(out)["benchmarks"] if b.get("run_type") != "aggregate"]


def line_size(name):
    match = re.search(r"/(\d+)(?:/|$)", name)
    return int(match.group(1)) if match else 121  # the line of today's log_bench


def run_writer(options, rows):
    program = os.path.join(options.bin, "log_bench")
    count = 5000 if options.quick else 20000
    by_size = {}
    with tempfile.TemporaryDirectory(prefix="karvex-bench-") as folder:
        for _ in range(options.rounds):
            for bench in google_benchmark(program, "WriterLines"):
                size = line_size(bench["name"])
                by_size.setdefault(size, Row(f"log writer, {size} B lines", "lines/s",
                                             ">= 1.0x")).client.append(bench["items_per_second"])
            for size in sorted(set(by_size) | {100, 1000, 10000}):
                row = by_size.setdefault(size, Row(f"log writer, {size} B lines", "lines/s",
                                                   ">= 1.0x"))
                # The baseline keeps its file open with O_APPEND and writes each line.
                out = subprocess.run([os.path.join(options.bin, "karvex-baseline-write"), folder,
                                      str(size), str(count), "--keep-open"], check=True,
                                     capture_output=True, text=True).stdout
                row.baseline.append(float(out.split()[1]))
    for size in sorted(by_size):
        if not by_size[size].client:
            by_size[size].note = "log_bench has no writer figure for this line size"
        rows.append(by_size[size])


def openssl_ns_per_block():
    out = subprocess.run(["openssl", "speed", "-evp", "aes-128-ecb", "-bytes", "16", "-seconds",
                          "1"], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0].lower() == "aes-128-ecb" and fields[-1].endswith("k"):
            return 16e9 / (float(fields[-1][:-1]) * 1000)
    raise e2e.ScenarioFailure(f"no aes-128-ecb line in openssl speed's output:\n{out}")


def run_cipher(options, rows):
    """One pair of rows per link cipher benchmark (BM_CryptAndAlignBuffer*, encrypting): ns per
    16-byte block and MB/s over its 64 KiB payload, both beside openssl speed's 16-byte figure."""
    program = os.path.join(options.bin, "crypt_bench")
    blocks, rates = {}, {}
    for _ in range(options.rounds):
        results = [b for b in google_benchmark(program, "CryptAndAlignBuffer")
                   if "decrypt:1" not in b["name"]]
        e2e.check(bool(results), "crypt_bench has no BM_CryptAndAlignBuffer figure")
        baseline = openssl_ns_per_block()
        for bench in results:
            name = bench["name"].split("/")[0].removeprefix("BM_")
            if name not in blocks:
                blocks[name] = Row(f"cipher on 16-byte blocks, encrypt ({name})", "ns/block",
                                   ">= 0.5x speed: <= 2x ns", "baseline: openssl speed -evp "
                                   "aes-128-ecb -bytes 16")
                rates[name] = Row(f"cipher alone, 64 KiB payload ({name})", "MB/s", "",
                                  "the cipher without the link around it; baseline: openssl "
                                  "speed's 16-byte figure in MB/s")
            blocks[name].client.append(16e9 / bench["bytes_per_second"])
            blocks[name].baseline.append(baseline)
            rates[name].client.append(bench["bytes_per_second"] / 1e6)
            rates[name].baseline.append(16e3 / baseline)
    for name in blocks:
        rows += [blocks[name], rates[name]]


def run_pingpong(options, rows):
    row = Row("loopback 1-byte round trip (floor of any answer)", "us", "",
              "baseline only: the time a server's answer needs at least")
    rows.append(row)
    for _ in range(options.rounds):
        out = subprocess.run([os.path.join(options.bin, "karvex-baseline-pingpong"), "5000"],
                             check=True, capture_output=True, text=True).stdout
        row.baseline.append(int(re.search(r"median=(\d+)", out).group(1)) / 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of the built programs")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, shorter windows")
    parser.add_argument("--rounds", type=int, help="rounds of each figure (default 5, quick 2)")
    parser.add_argument("--idle-seconds", type=int, help="idle window (default 60, quick 10)")
    parser.add_argument("figures", nargs="*", metavar="FIGURE", help=" ".join(FIGURES))
    options = parser.parse_args()
    for figure in options.figures:
        if figure not in FIGURES:
            parser.error(f"unknown figure {figure}; choose from {' '.join(FIGURES)}")
    options.rounds = options.rounds or (2 if options.quick else 5)
    options.idle_seconds = options.idle_seconds or (10 if options.quick else 60)
    options.client = os.path.join(options.bin, "KarvexMiniClient")
    options.sim = os.path.join(options.bin, "karvex-sim-server")
    figures = options.figures or list(FIGURES)

    x_figures = {"popup", "burst", "enter", "idle", "start", "ini"} & set(figures)
    if x_figures:
        code = e2e._in_own_network()  # 127.0.0.1:10049 of our own
        if code is not None:
            return code
        if os.environ.get(e2e.NETNS_MARK):
            e2e._bring_loopback_up()

    rows = []
    load_before = loadavg()
    groups = []
    if {"popup", "burst", "enter"} & set(figures):
        groups.append(("popups", run_popups))
    for name, run in (("idle", run_idle), ("start", run_start), ("writer", run_writer),
                      ("cipher", run_cipher), ("pingpong", run_pingpong), ("ini", run_ini)):
        if name in figures:
            groups.append((name, lambda options, rows, run=run: run(options, rows)))
    failed = False
    for name, run in groups:
        # One figure that cannot be measured does not cost the others.
        try:
            if name == "popups":
                run(options, figures, rows)
            else:
                run(options, rows)
        except (e2e.ScenarioFailure, subprocess.CalledProcessError) as failure:
            print(f"FAIL ({name}): {failure}")
            failed = True
    print_table(rows, load_before, loadavg())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
