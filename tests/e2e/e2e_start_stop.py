#!/usr/bin/env python3
"""Start-up never blocks the end of the client: SIGTERM, SIGINT and SIGHUP end it within 3 s
while the help box (-?) or a start-up error box is open. Every run logs STARTED first and STOPPED
last, also one that never reached the server. The times to exit are printed."""

import os
import shutil
import signal
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

EXIT_BOUND = 3.0
SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def break_user_file(s):
    """A folder where the user's settings file should be: loading the settings fails."""
    shutil.rmtree(os.path.join(s.config_home, "karvex"), ignore_errors=True)
    os.makedirs(s.user_file)


def mend_user_file(s):
    shutil.rmtree(os.path.join(s.config_home, "karvex"), ignore_errors=True)


def run_lines(s, since):
    """The run's log records (the writer's own file header aside)."""
    return [line for line in s.log_text()[since:].splitlines() if "|" in line]


def end_with_signal(s, args, number, box):
    since = len(s.log_text())
    client = s.start_client(*args, wait_login=False)
    s.wait_popup(timeout=10)
    e2e.check(client.poll() is None, f"{box}: the client ended before the signal")
    started = time.monotonic()
    client.send_signal(number)
    try:
        code = client.wait(timeout=10 * e2e.SLOW)
    except Exception:
        raise e2e.ScenarioFailure(f"{box}: {signal.Signals(number).name} did not end the client")
    took = time.monotonic() - started
    print(f"{box}: {signal.Signals(number).name} ended the client after {took * 1000:.0f} ms, "
          f"code {code}")
    e2e.check(took < EXIT_BOUND * e2e.SLOW, f"{box}: the client took {took:.2f} s to end")
    e2e.check(code == 0, f"{box}: exit code {code}")
    e2e.check(not s.visible_popups(), f"{box}: a window is still on screen")
    # The writer flushed before the process ended: the lines are there already.
    lines = run_lines(s, since)
    e2e.check(lines and "STARTED KarvexMiniClient" in lines[0],
              f"{box}: the run's first line is not STARTED: {lines[:1]}")
    e2e.check("STOPPED KarvexMiniClient" in lines[-1],
              f"{box}: the run's last line is not STOPPED: {lines[-1:]}")


def scenario(s):
    # No server is needed to start; none is running, so no run reaches one.
    s.stop_sim()
    for number in SIGNALS:
        end_with_signal(s, ["-?"], number, "help box")
    break_user_file(s)
    try:
        for number in SIGNALS:
            end_with_signal(s, [], number, "error box")
    finally:
        mend_user_file(s)

    # A box that was closed leaves a client that still ends on a signal.
    break_user_file(s)
    since = len(s.log_text())
    client = s.start_client(wait_login=False)
    window, _ = s.wait_popup(timeout=10)
    s.xdotool("windowfocus", "--sync", window, check_result=False)
    s.key("Return")
    s.wait_popup_gone(timeout=3)
    e2e.check(client.poll() is None, "the client ended when its error box was closed")
    mend_user_file(s)
    started = time.monotonic()
    client.send_signal(signal.SIGTERM)
    code = client.wait(timeout=10 * e2e.SLOW)
    took = time.monotonic() - started
    print(f"after the error box: SIGTERM ended the client after {took * 1000:.0f} ms, code {code}")
    e2e.check(took < EXIT_BOUND * e2e.SLOW, f"after the box the client took {took:.2f} s")
    lines = run_lines(s, since)
    e2e.check("STARTED" in lines[0] and "STOPPED" in lines[-1], f"log of the run: {lines}")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario, deadline=90))
