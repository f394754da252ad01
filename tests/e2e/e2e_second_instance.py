#!/usr/bin/env python3
"""A second client start in the same session ends at once with code 0, silently: no login at the
server, no log line, no window; the first client goes on serving. A client of another session
(another runtime folder) is not held back."""

import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

# Starting Qt alone takes longer than this; the lock is checked before.
EXIT_BOUND = 2.0


def scenario(s):
    s.start_client()
    s.wait_log(r"is successfully established\.\r?$", 3)
    log_before = s.log_text()
    mark = s.sim_mark()

    started = time.monotonic()
    second = subprocess.run([s.client_program, "-server", "192.0.2.1"], env=s.environment(),
                            capture_output=True, text=True, timeout=10 * e2e.SLOW)
    took = time.monotonic() - started
    print(f"the second start ended after {took * 1000:.0f} ms with code {second.returncode}")
    e2e.check(second.returncode == 0, f"the second start ended with code {second.returncode}")
    e2e.check(took < EXIT_BOUND * e2e.SLOW, f"the second start took {took:.2f} s to end")
    e2e.check(second.stdout == "" and second.stderr == "",
              f"the second start printed: {second.stdout!r} {second.stderr!r}")

    # Give the first client's writer time to flush anything the second start might have caused.
    time.sleep(1.5 * e2e.SLOW)
    e2e.check(s.log_text() == log_before,
              "the log changed: " + s.log_text()[len(log_before):])
    e2e.check(" connected from " not in "".join(s.sim_lines_since(mark)),
              "the second start connected to the server")
    with open(s.machine_file) as f:
        e2e.check("192.0.2.1" not in f.read(), "the second start stored its -server switch")
    e2e.check(s.clients[0].poll() is None, "the first client ended")
    e2e.check(not s.visible_popups(), "a window appeared")

    # The first client still works.
    window, _ = s.send_and_show('jobcode 61 "C:\\docs\\still.docx" 606060 "0.10 EUR" 1',
                                r"^client 1 sent 1011 JobCode ")
    s.click(window, e2e.OK_PICTURE)
    s.wait_popup_gone()

    # Another session, with a runtime folder of its own, runs its own client.
    other_runtime = os.path.join(s.root, "runtime-other")
    os.mkdir(other_runtime, 0o700)
    env = {**s.environment(), "XDG_RUNTIME_DIR": other_runtime}
    mark = s.sim_mark()
    other = e2e._start([s.client_program], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    s.clients.append(other)
    s.wait_sim(r"^client 2 login ", 10, since=mark, why="the other session's client")
    e2e.check(other.poll() is None, "the other session's client ended")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario))
