#!/usr/bin/env python3
"""Floods from the server against the real client in Xvfb: its peak memory, and how long a print
code sent right after the flood takes to be on screen.

Each flood runs in a session of its own (display, client, data folder): the flood peer
(karvex-flood-peer, built with the benchmarks) serves the client's login behind a forwarder on
127.0.0.1:10049 and then sends, on request:

  list-1m        one print job list (1006) of 1,000,000 ids, the print jobs window open
  lists-4m       ten lists of 4,194,303 ids each (the largest packet the client takes), the
                 print jobs window open
  logos          100 customizations (1007), each with a logo of 12 MB (a 24-bit bitmap)
  messages       10,000 accept-or-decline messages (1002)

then one print code (1011). The print-code delay runs from the peer having written the print
code (right after the flood) to the popup being mapped; with the messages a message popup is on
screen first, so there the log tells whether the print code was taken in. Peak memory is the
client's VmHWM at the end; the plateau its VmRSS 3 s after the print code showed.

  bench/flood/flood.py [--client PROGRAM] [--peer PROGRAM] [FLOOD...]

Needs a build with the benchmarks (scripts/build; BUILD_DIR picks another build folder), Xvfb,
xdotool, xev and trayer. Takes about a minute per flood.
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import karvex_e2e as e2e  # noqa: E402
import e2e_tray_icon as tray  # noqa: E402

MAPPED = r"event 0x[0-9a-f]+, window (0x[0-9a-f]+),"
FLOODS = {
    "list-1m": ("joblist 1000000 1", True),
    "lists-4m": ("joblist 4194303 10", True),
    "logos": ("customize 12000000 100", False),
    "messages": ("messages 10000", False),
}
PRINT_CODE_JOB = 99999


class Peer:
    """The flood peer and the forwarder from the client's port to it."""

    def __init__(self, program, session):
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(
            [program, session.pre_shared_key, session.greeting], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        port = int(self.wait(r"^listening on (\d+)$", 10).group(1))
        self.listener = socket.create_server(("127.0.0.1", e2e.SERVER_PORT))
        threading.Thread(target=self._forward, args=(port,), daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.changed.notify_all()

    def _forward(self, port):
        client, _ = self.listener.accept()
        upstream = socket.create_connection(("127.0.0.1", port))

        def pump(source, target):
            try:
                while True:
                    data = source.recv(1 << 20)
                    if not data:
                        break
                    target.sendall(data)
            except OSError:
                pass
            for s in (source, target):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()

    def mark(self):
        with self.changed:
            return len(self.lines)

    def wait(self, pattern, timeout, since=0):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for _, line in self.lines[since:]:
                    match = regex.search(line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                e2e.check(left > 0, f"the peer did not say /{pattern}/ within {timeout} s")
                self.changed.wait(left)

    def request(self, line, timeout=120):
        mark = self.mark()
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return float(self.wait(rf"^sent {re.escape(line)} at ([0-9.]+)$", timeout,
                               since=mark).group(1))

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
            self.process.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
        self.listener.close()


def memory(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


class PeakSampler:
    """The client's VmHWM, read every 100 ms, so that it is known even if the client ends."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0.0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.peak = max(self.peak, memory(self.pid, "VmHWM"))
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def open_print_jobs_window(s, client, peer):
    icon = tray.tray_icon(s)
    mark = peer.mark()
    s.xdotool("mousemove", str(icon[4] + icon[2] // 2), str(icon[5] + icon[3] // 2),
              "click", "3")
    tray.wait_menu(s, client, icon)
    s.key("Down")
    s.key("Return")
    peer.wait(r"^received 6$", 10, since=mark)


def run_flood(name, options):
    request, with_window = FLOODS[name]
    s = e2e.Session(os.path.abspath(options.client), None, keep=options.keep)
    peer = None
    try:
        s.start_display()
        if with_window:
            s.start_trayer()
        peer = Peer(os.path.abspath(options.peer), s)
        maps = s.watch()
        client = s.start_client(wait_login=False)
        peer.wait(r"^received 7$", 20)
        if with_window:
            open_print_jobs_window(s, client, peer)
        time.sleep(1.0)
        before = memory(client.pid, "VmRSS")
        sampler = PeakSampler(client.pid)
        flood_start = time.monotonic()
        flood_sent = peer.request(request, timeout=options.wait)
        map_mark = maps.mark()
        code_sent = peer.request(f"jobcode {PRINT_CODE_JOB}", timeout=options.wait)
        delay = None
        if name != "messages":
            try:
                mapped_at, _ = maps.wait("MapNotify", MAPPED, options.wait, since=map_mark)
                delay = mapped_at - code_sent
            except e2e.ScenarioFailure:
                delay = float("inf")
        else:
            time.sleep(5.0)
        time.sleep(3.0)
        plateau = memory(client.pid, "VmRSS")
        peak = sampler.stop()
        if client.poll() is not None:
            print(f"{name}: the client ended with {client.returncode}", flush=True)
        log = s.log_text()
        dropped = f"print code for job {PRINT_CODE_JOB} is dropped" in log
        result = {"flood": name, "rss before": before, "peak": peak, "plateau": plateau,
                  "sending": flood_sent - flood_start, "delay": delay,
                  "print code dropped": dropped,
                  "cut lines": log.count("Print job list cut from"),
                  "dropped lists": log.count("no list was asked for")}
        return result
    finally:
        if peer is not None:
            peer.close()
        s.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    build = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
    parser.add_argument("--client", default=os.path.join(build, "bin", "KarvexMiniClient"))
    parser.add_argument("--peer", default=os.path.join(build, "bin", "karvex-flood-peer"))
    parser.add_argument("--keep", action="store_true", help="keep each session's folder")
    parser.add_argument("--wait", type=int, default=120,
                        help="seconds to wait for the flood to go out and the popup (default 120)")
    parser.add_argument("floods", nargs="*", default=list(FLOODS), help=", ".join(FLOODS))
    options = parser.parse_args()
    for name in options.floods:
        if name not in FLOODS:
            parser.error(f"no flood {name}; floods: {', '.join(FLOODS)}")
    code = e2e._in_own_network()
    if code is not None:
        return code
    if os.environ.get(e2e.NETNS_MARK):
        e2e._bring_loopback_up()
    for name in options.floods:
        r = run_flood(name, options)
        if r["delay"] is None:
            delay = "not shown (a message is on screen)"
        elif r["delay"] == float("inf"):
            delay = f"more than {options.wait} s (not seen)"
        else:
            delay = f"{r['delay'] * 1000:.0f} ms"
        print(f"{name}: sent in {r['sending']:.1f} s; "
              f"RSS {r['rss before']:.0f} MB before, peak {r['peak']:.0f} MB, "
              f"{r['plateau']:.0f} MB 3 s after; print code on screen after {delay}; "
              f"print code dropped: {'yes' if r['print code dropped'] else 'no'}; "
              f"list cut lines {r['cut lines']}, unasked lists dropped {r['dropped lists']}",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
