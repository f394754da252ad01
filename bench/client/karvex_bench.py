#!/usr/bin/env python3
"""The client's figures beside their baselines, measured in the same run and interleaved (client,
baseline, client, baseline, ...) so that the load of the machine meets both. Started by
scripts/bench, which builds the programs first; see docs/bench.md.

  karvex_bench.py --bin DIR [--rounds N] [--idle-seconds S] [--quick] [FIGURE...]

FIGURE is any of: popup burst enter idle start writer cipher printjobs link ini pingpong
(default: all). The X figures run the real client in Xvfb against the server simulator, through
the end-to-end harness of tests/e2e, in a network namespace of their own where the system allows
it. Every span is stamped at both ends by the program that writes or reads the bytes, on
CLOCK_MONOTONIC: the simulator (--stamp) for what it writes and reads, karvex-bench-mapwatch for
the moment a window is mapped, this script for the keys it sends and the bytes it exchanges with
the baseline programs.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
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

FIGURES = ("popup", "burst", "enter", "idle", "start", "writer", "cipher", "printjobs", "link",
           "ini", "pingpong")
PRINT_CODE_WRITTEN = r"^stamp client \d+ wrote 1011 at (\d+)$"
COMMAND_9_READ = r"^stamp client \d+ read 9 at (\d+)$"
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

    def __init__(self, session, program, first=b""):
        """first: bytes written the moment the program's connection is accepted (b"s": show a
        popup as soon as the program can)."""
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
        if first:
            self.sock.sendall(first)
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
        """Returns the moment just before the bytes were written: the program may run as soon as
        they are in, before this thread is back."""
        at = time.monotonic()
        self.sock.sendall(data)
        return at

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


class BenchSession(e2e.Session):
    """The end-to-end session with the simulator stamping what it writes and reads."""

    def start_sim(self, wait_listening=True):
        self.sim_lines.clear()
        self.sim = e2e._start([self.sim_program, "--machine-file", self.machine_file,
                               "--show-tag-passwords", "--stamp"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, bufsize=1, cwd=self.root)
        threading.Thread(target=self._read_sim, args=(self.sim.stdout, False),
                         daemon=True).start()
        threading.Thread(target=self._read_sim, args=(self.sim.stderr, True),
                         daemon=True).start()
        if wait_listening:
            self.wait_sim(rf"^listening on 127\.0\.0\.1:{e2e.SERVER_PORT}$", 5,
                          why="the simulator to listen (is port 10049 taken?)")

    def wait_stamp(self, pattern, timeout, since=0):
        """The moment (seconds of CLOCK_MONOTONIC) of the simulator's next stamp line matching
        pattern, whose group 1 holds the nanoseconds."""
        _, match = self.wait_sim(pattern, timeout, since=since)
        return int(match.group(1)) / 1e9


class MapWatch:
    """karvex-bench-mapwatch on the session's display: every top-level window mapped or unmapped,
    with the moment the watcher read the event from the X server (CLOCK_MONOTONIC)."""

    def __init__(self, session, program):
        self.events = []  # (seconds, "map" or "unmap", window id)
        self.changed = threading.Condition()
        self.process = e2e._start([program], env={**os.environ, "DISPLAY": session.display},
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  bufsize=1)
        line = self.process.stdout.readline()
        e2e.check(line.strip() == "ready", f"karvex-bench-mapwatch did not start: {line!r}")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            fields = line.split()
            if len(fields) != 3:
                continue
            with self.changed:
                self.events.append((int(fields[2]) / 1e9, fields[0], int(fields[1], 16)))
                self.changed.notify_all()

    def mark(self):
        with self.changed:
            return len(self.events)

    def wait(self, kind, since, window_id=None, timeout=3.0):
        """The first event of that kind (of that window) from event `since` on:
        (seconds, window id)."""
        deadline = time.monotonic() + timeout * e2e.SLOW
        with self.changed:
            while True:
                for at, event_kind, window in self.events[since:]:
                    if event_kind == kind and window_id in (None, window):
                        return at, window
                left = deadline - time.monotonic()
                if left <= 0:
                    raise e2e.ScenarioFailure(f"no {kind} of window "
                                              f"{window_id if window_id else 'any'} within "
                                              f"{timeout * e2e.SLOW:.1f} s")
                self.changed.wait(left)

    def close(self):
        e2e._end(self.process)


def new_session(options, general=None):
    s = BenchSession(options.client, options.sim, general)
    s.start_display()
    s.start_sim()
    return s


def map_watch(s, options):
    watcher = MapWatch(s, os.path.join(options.bin, "karvex-bench-mapwatch"))
    s.watchers.append(watcher)
    return watcher


def pause():
    time.sleep(0.05 + (time.monotonic_ns() % 250) / 1000.0)  # off the client's 100 ms and 250 ms


# -- popups, the burst, the credential answer ----------------------------------------------------

def wait_mapped(maps, mark, window_id=None, timeout=3.0):
    at, window = maps.wait("map", mark, window_id, timeout)
    return at, window


def wait_unmapped(maps, mark, window_id):
    maps.wait("unmap", mark, window_id)


def client_popup(s, maps, job):
    """From the simulator writing the print code to the popup's MapNotify."""
    map_mark, sim_mark = maps.mark(), s.sim_mark()
    s.sim_request(jobcode(job))
    written_at = s.wait_stamp(PRINT_CODE_WRITTEN, 3, since=sim_mark)
    mapped_at, _ = wait_mapped(maps, map_mark)
    window, _ = s.wait_popup()
    s.click(window, e2e.OK_PICTURE)
    s.wait_popup_gone()
    return mapped_at - written_at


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
        shown = s.visible_popups()
        if not shown:
            return
        try:
            s.click(shown[0], e2e.OK_PICTURE)
        except e2e.ScenarioFailure:
            pass  # it went meanwhile
        time.sleep(0.15)
    s.wait_popup_gone()


def run_popups(options, figures, rows):
    s = new_session(options)
    base = clicks = None
    try:
        maps = map_watch(s, options)
        clicks = FastInput(s.display)
        s.start_client()
        base = BaselinePopup(s, os.path.join(options.bin, "karvex-baseline-popup"))
        rounds = options.rounds
        if "popup" in figures:
            row = Row("print code written -> popup mapped", "ms", "client <= 3x baseline")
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
            row = Row("Enter in credential popup -> command 9 read by server", "ms", "< 15 ms")
            rows.append(row)
            # The client's popup has had keys typed into it before each Return; the baseline
            # gets one key before the first measured one (its first key loads the key map).
            base.send(b"h")  # whatever a burst left
            time.sleep(0.2)
            map_mark = maps.mark()
            base.send(b"s")
            wait_mapped(maps, map_mark, base.window_id)
            s.focus(base.window)
            answer_mark = base.mark()
            clicks.key(FastInput.RETURN)
            base.wait_answer(answer_mark)
            map_mark = maps.mark()
            base.send(b"h")
            wait_unmapped(maps, map_mark, base.window_id)
            for job in range(9000, 9000 + 2 * rounds):
                map_mark, sim_mark = maps.mark(), s.sim_mark()
                s.sim_request(f'userdetails {job} "C:\\docs\\plan.pdf"')
                s.wait_sim(r"^client \d+ sent 1009 UserDetailsRequired ", 3, since=sim_mark)
                wait_mapped(maps, map_mark)
                window, _ = s.wait_popup()
                s.type_into(window, e2e.TAG_DATA_EDIT, "4711")
                sim_mark = s.sim_mark()
                pressed_at = clicks.key(FastInput.RETURN)
                s.wait_sim(rf"^client \d+ received 9 SetUserDetails job={job} ", 3,
                           since=sim_mark)
                read_at = s.wait_stamp(COMMAND_9_READ, 3, since=sim_mark)
                row.client.append(1000 * (read_at - pressed_at))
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

class ThreadSwitches:
    """Context switches (voluntary and involuntary) of every thread of a process over a window,
    thread by thread: /proc/PID/task/*/status is sampled again and again, and the last count seen
    of each thread id is kept, so a thread that ends within the window keeps what it did (up to
    its last sample) and the sum never goes down. A thread born within the window counts from 0."""

    def __init__(self, pid):
        self.pid = pid
        self.base = {}  # thread id -> count at the start (0 for threads born later)
        self.last = {}  # thread id -> last count seen
        self.banked = 0  # switches of ended threads whose id was taken again
        for tid, count in self._read().items():
            self.base[tid] = self.last[tid] = count

    def _read(self):
        counts = {}
        task = f"/proc/{self.pid}/task"
        try:
            tids = os.listdir(task)
        except FileNotFoundError:
            return counts
        for tid in tids:
            total = 0
            try:
                with open(f"{task}/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches",
                                            "nonvoluntary_ctxt_switches")):
                            total += int(line.split()[1])
            except (FileNotFoundError, ProcessLookupError):
                continue  # ended meanwhile: its last sample stands
            counts[int(tid)] = total
        return counts

    def sample(self):
        for tid, count in self._read().items():
            if tid not in self.last:
                self.base[tid] = 0
            elif count < self.last[tid]:
                # The id of an ended thread, taken by a new one.
                self.banked += self.last[tid] - self.base[tid]
                self.base[tid] = 0
            self.last[tid] = count

    def total(self):
        return self.banked + sum(self.last[tid] - self.base[tid] for tid in self.last)


def cpu_ticks(pid):
    """utime + stime of the whole process; the kernel keeps the times of ended threads in it."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def pss_kib(pid):
    """Proportional set size: each page shared with other processes counted by its share."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise e2e.ScenarioFailure(f"no Pss line in /proc/{pid}/smaps_rollup")


def run_idle(options, rows):
    s = new_session(options)
    base = None
    try:
        tray_host = shutil.which("trayer") is not None
        if tray_host:
            s.start_trayer()  # both programs get a tray to put their icon in
        client = s.start_client()
        base = BaselinePopup(s, os.path.join(options.bin, "karvex-baseline-tray"))
        s.wait_log("is successfully established", 10)
        time.sleep(2)  # the start-up's own work is done
        wakeups = Row(f"idle connected client: wake-ups, per thread ({options.idle_seconds} s)",
                      "1/s", "<= 3/s")
        cpu = Row("idle connected client: CPU", "% of a core", "< 0.05 %")
        memory = Row("idle connected client: PSS", "MiB", "<= 1.4x")
        rows += [wakeups, cpu, memory]
        hz = os.sysconf("SC_CLK_TCK")
        rounds = max(1, options.rounds // 2)
        part = options.idle_seconds / rounds
        pids = (client.pid, base.process.pid)
        for _ in range(rounds):
            counters = [ThreadSwitches(p) for p in pids]
            ticks = [cpu_ticks(p) for p in pids]
            started = time.monotonic()
            while time.monotonic() - started < part:
                time.sleep(min(0.5, max(0.0, part - (time.monotonic() - started))))
                for counter in counters:
                    counter.sample()
            elapsed = time.monotonic() - started
            rates = [c.total() / elapsed for c in counters]
            loads = [100 * (cpu_ticks(p) - t) / hz / elapsed for p, t in zip(pids, ticks)]
            wakeups.client.append(rates[0])
            wakeups.baseline.append(rates[1])
            cpu.client.append(loads[0])
            cpu.baseline.append(loads[1])
            memory.client.append(pss_kib(pids[0]) / 1024)
            memory.baseline.append(pss_kib(pids[1]) / 1024)
        cpu.note = (f"clock ticks of 1/{hz} s: one tick over {part:.0f} s is "
                    f"{100 / hz / part:.3f} %")
        memory.note = ("baseline: karvex-baseline-tray (tray icon, hidden window, one socket)"
                       + ("" if tray_host else "; no tray host (trayer) on this machine"))
    finally:
        if base is not None:
            base.close()
        s.close()


# -- the start -----------------------------------------------------------------------------------

def popup_name(s, window_id):
    return s.xprop("-id", str(window_id), "WM_NAME")


def client_start(s, maps):
    """From exec to the first popup mapped: the simulator writes a print code the moment the
    client's login arrives (a wait-login queued before the start)."""
    s.sim_request("wait-login 1 20000")
    s.sim_request(jobcode(1))
    mark, map_mark = s.sim_mark(), maps.mark()
    started = time.monotonic()
    client = s.start_client(wait_login=False)
    s.wait_sim(LOGIN, 20, since=mark)
    mapped_at, window = wait_mapped(maps, map_mark, timeout=20)
    e2e.check(e2e.WINDOW_NAME in popup_name(s, window),
              f"the window mapped first ({window:#x}) is not the popup")
    e2e._end(client)
    s.clients.remove(client)
    s.wait_sim(r"^client \d+ (disconnected|closed)", 10, since=mark)
    return mapped_at - started


def baseline_start(s, maps, program):
    """From exec to the baseline's window mapped: a popup is asked for the moment its connection
    is accepted."""
    map_mark = maps.mark()
    base = BaselinePopup(s, program, first=b"s")
    try:
        mapped_at, _ = wait_mapped(maps, map_mark, base.window_id, timeout=20)
        return mapped_at - base.started
    finally:
        base.close()


def run_start(options, rows):
    s = new_session(options)
    try:
        maps = map_watch(s, options)
        row = Row("exec -> first popup mapped", "ms", "<= 1.1x",
                  "client: started, logged in, print code written at its login, popup mapped; "
                  "baseline: started, connected, popup asked at its accept, window mapped")
        rows.append(row)
        program = os.path.join(options.bin, "karvex-baseline-popup")
        client_start(s, maps)  # the first start fills the file caches for both
        baseline_start(s, maps, program)
        for _ in range(options.rounds):
            row.client.append(1000 * client_start(s, maps))
            row.baseline.append(1000 * baseline_start(s, maps, program))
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
                  "<= 2 s", "the first start on this file; one round")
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


def benchmark_row(rows_by_name, key, make):
    if key not in rows_by_name:
        rows_by_name[key] = make()
    return rows_by_name[key]


def run_cipher(options, rows):
    """The link's cipher on a 64 KiB payload (BM_CryptAndAlignBuffer) beside the same EVP calls
    without the link around them (BM_Reference_ReusedContextWholePayload: one AES-128-ECB context
    keyed once, one update over the payload), both directions, in one run of crypt_bench."""
    program = os.path.join(options.bin, "crypt_bench")
    found = {}
    for _ in range(options.rounds):
        results = google_benchmark(program, "CryptAndAlignBuffer|ReusedContextWholePayload")
        for bench in results:
            direction = "decrypt" if "decrypt:1" in bench["name"] else "encrypt"
            row = benchmark_row(found, direction, lambda d=direction: Row(
                f"cipher, 64 KiB payload, {d}", "MB/s", ">= 0.5x",
                "baseline: the same EVP calls (one context, one update over 64 KiB)"))
            rate = bench["bytes_per_second"] / 1e6
            (row.client if "CryptAndAlignBuffer" in bench["name"] else row.baseline).append(rate)
    e2e.check(bool(found), "crypt_bench has no BM_CryptAndAlignBuffer figure")
    rows += [found[d] for d in ("encrypt", "decrypt") if d in found]


def run_printjobs(options, rows):
    """printjobs_bench on a display of its own (Xvfb): the window's load of 10,000 jobs beside a
    plain QTableView over the same rows, in one run; and the first open in fresh processes, the
    window and the plain view in turn."""
    program = os.path.join(options.bin, "printjobs_bench")
    s = e2e.Session(options.client, options.sim)
    try:
        s.start_display()
        env = s.environment()
        wall = Row("print jobs: load 10,000 jobs, wall time", "ms", "<= 1.3x",
                   "baseline: a plain QTableView over the same rows")
        cpu = Row("print jobs: load 10,000 jobs, CPU time", "ms", "<= 1.3x")
        first = Row("print jobs: first open -> first rows painted", "ms", "<= 40 ms",
                    "10,000 jobs, answers at once; baseline: a plain QTableView, first open")
        first_cpu = Row("print jobs: first open -> first rows, CPU time", "ms", "")
        rows += [wall, cpu, first, first_cpu]
        for _ in range(options.rounds):
            out = subprocess.run([program, "--benchmark_filter=Load/10000$",
                                  "--benchmark_format=json"], check=True, capture_output=True,
                                 text=True, env=env).stdout
            for bench in json.loads(out)["benchmarks"]:
                plain = bench["name"].startswith("BM_PlainLoad")
                scale = {"us": 1e-3, "ms": 1.0, "ns": 1e-6}[bench["time_unit"]]
                (wall.baseline if plain else wall.client).append(bench["real_time"] * scale)
                (cpu.baseline if plain else cpu.client).append(bench["cpu_time"] * scale)
            for side in ("client", "plain"):
                out = subprocess.run([program, "--first-open", side, "10000"], check=True,
                                     capture_output=True, text=True, env=env).stdout
                match = re.search(r"first_rows_ms ([\d.]+) cpu_ms ([\d.]+)", out)
                e2e.check(match is not None, f"printjobs_bench --first-open said {out!r}")
                (first.client if side == "client" else first.baseline).append(
                    float(match.group(1)))
                (first_cpu.client if side == "client" else first_cpu.baseline).append(
                    float(match.group(2)))
    finally:
        s.close()


def run_link(options, rows):
    """link_bench: 64 KiB preview packets through the real receive thread, receive queue and
    consumer (BM_PayloadThroughput) beside a plain TCP + AES reader with one hand-off to a
    consumer on the same bytes (BM_Baseline_PlainTcpAes), in one run."""
    program = os.path.join(options.bin, "link_bench")
    e2e.check(os.path.exists(program),
              "link_bench is not built (it needs a build with the tests' link peer)")
    row = Row("link: 64 KiB payloads read, decrypted, handed over", "MB/s", "",
              "baseline: plain TCP + AES, a reader thread and one queue to a consumer")
    rows.append(row)
    for _ in range(options.rounds):
        for bench in google_benchmark(program, "PayloadThroughput|Baseline_PlainTcpAes"):
            rate = bench["bytes_per_second"] / 1e6
            (row.baseline if "Baseline" in bench["name"] else row.client).append(rate)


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
                      ("cipher", run_cipher), ("printjobs", run_printjobs), ("link", run_link),
                      ("pingpong", run_pingpong), ("ini", run_ini)):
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
        except Exception as failure:  # noqa: BLE001 (the table of the others still comes)
            kind = "" if isinstance(failure, e2e.ScenarioFailure) else type(failure).__name__
            print(f"FAIL ({name}): {kind + ': ' if kind else ''}{failure}")
            failed = True
    print_table(rows, load_before, loadavg())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
