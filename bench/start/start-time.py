#!/usr/bin/env python3
"""Exec -> login at the server: starts the simulator, then the client again and again (each run
in fresh temporary folders, on a display of its own), and takes the time from just before the
client is executed to the simulator's "login" line. With --baseline PROGRAM it also runs a minimal
toolkit program the same number of times, interleaved with the client, and takes the time from
its exec to its "ready" line on standard output. Prints the medians and their ratio.

    bench/start/start-time.py --client build/bin/KarvexMiniClient \
        --sim build/bin/karvex-sim-server [--baseline PROGRAM] [--runs 15] [--host 127.0.0.57]
"""

import argparse
import os
import secrets
import shutil
import statistics
import subprocess
import tempfile
import time


def start_display(number):
    xvfb = subprocess.Popen(["Xvfb", f":{number}", "-nolisten", "tcp", "-screen", "0",
                             "1280x1024x24"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    socket = f"/tmp/.X11-unix/X{number}"
    deadline = time.monotonic() + 10
    while not os.path.exists(socket):
        if time.monotonic() > deadline or xvfb.poll() is not None:
            raise SystemExit(f"Xvfb :{number} did not start")
        time.sleep(0.02)
    return xvfb


def read_line_with(stream, words):
    while True:
        line = stream.readline()
        if not line:
            return None
        if all(word in line for word in words):
            return line


def client_run(args, sim, key, display):
    work = tempfile.mkdtemp(prefix="karvex-start-")
    try:
        os.makedirs(f"{work}/data/ini")
        for folder in ("config", "share", "runtime"):
            os.makedirs(f"{work}/{folder}", mode=0o700)
        with open(f"{work}/data/ini/karvexclient.ini", "w") as machine:
            machine.write(f"[connection]\nserver address={args.host}\npre-shared key={key}\n")
        env = dict(os.environ, KarvexDataPath=f"{work}/data", XDG_CONFIG_HOME=f"{work}/config",
                   XDG_DATA_HOME=f"{work}/share", XDG_RUNTIME_DIR=f"{work}/runtime",
                   DISPLAY=f":{display}")
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("WAYLAND_DISPLAY", None)
        start = time.monotonic()
        client = subprocess.Popen([args.client], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        line = read_line_with(sim.stdout, [" login "])
        took = time.monotonic() - start
        client.terminate()
        client.wait(timeout=20)
        read_line_with(sim.stdout, ["disconnected"])
        if line is None:
            raise SystemExit("the simulator ended")
        return took
    finally:
        shutil.rmtree(work, ignore_errors=True)


def baseline_run(args, display):
    env = dict(os.environ, DISPLAY=f":{display}")
    env.pop("QT_QPA_PLATFORM", None)
    start = time.monotonic()
    program = subprocess.Popen([args.baseline], env=env, stdout=subprocess.PIPE, text=True)
    line = read_line_with(program.stdout, ["ready"])
    took = time.monotonic() - start
    program.terminate()
    program.wait(timeout=20)
    if line is None:
        raise SystemExit("the baseline program said nothing")
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--host", default="127.0.0.57")
    parser.add_argument("--display", type=int, default=57)
    args = parser.parse_args()

    key = secrets.token_hex(16)
    xvfb = start_display(args.display)
    sim = subprocess.Popen([args.sim, "--host", args.host, "--pre-shared-key", key],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if read_line_with(sim.stdout, ["listening"]) is None:
            raise SystemExit("the simulator did not start")
        clients, baselines = [], []
        for _ in range(args.runs):
            clients.append(client_run(args, sim, key, args.display))
            if args.baseline:
                baselines.append(baseline_run(args, args.display))
        load = os.getloadavg()[0]
        client = statistics.median(clients) * 1000
        print(f"exec -> login, median of {args.runs}: {client:.0f} ms "
              f"(min {min(clients) * 1000:.0f}, max {max(clients) * 1000:.0f})")
        if baselines:
            base = statistics.median(baselines) * 1000
            print(f"baseline exec -> ready, median: {base:.0f} ms "
                  f"(min {min(baselines) * 1000:.0f}, max {max(baselines) * 1000:.0f})")
            print(f"ratio {client / base:.2f}")
        print(f"load average {load:.2f}")
    finally:
        sim.terminate()
        sim.wait(timeout=10)
        xvfb.terminate()
        xvfb.wait(timeout=10)


if __name__ == "__main__":
    main()
