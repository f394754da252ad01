#!/usr/bin/env python3
"""The server goes away and comes back: the client logs the loss and the restored connection,
logs in again, asks for its customization again and shows the next print code."""

import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

STABLE_SESSION_S = 5


def scenario(s):
    s.start_client()
    s.wait_log(r"MSG      \| Connection to BusinessServer 127\.0\.0\.1 is successfully "
               r"established\.\r?$", 3)
    since = len(s.log_text())
    # A session that ends within 5 s of its login counts as a failed login (the client backs
    # off and says to check its keys): let this one live past that before the server goes.
    time.sleep(STABLE_SESSION_S + 0.5)

    s.stop_sim()
    lost = s.wait_log(r"MSG      \| Connection to BusinessServer 127\.0\.0\.1 is lost, trying to "
                      r"reconnect\.\r?$", 4, since=since)
    # While the server is away the client keeps trying, backing off, with one line in all.
    time.sleep(1.5 * e2e.SLOW)
    s.start_sim()
    s.wait_sim(r'^client 1 login computer=".*" user=".*"$', 8 + 5,
               why="the client to log in again")
    s.wait_sim(r"^client 1 received 7 GetCustomization$", 3)
    # Written once the new session has lived past the same 5 s.
    restored = s.wait_log(r"MSG      \| Connection to BusinessServer 127\.0\.0\.1 is successfully "
                          r"restored\.\r?$", STABLE_SESSION_S + 4, since=lost.end())
    # One line for the whole time the server was away, not one per attempt.
    between = [line for line in s.log_text()[lost.end():restored.start()].splitlines()
               if "BusinessServer" in line]
    e2e.check(len(between) <= 1 and all(" cannot be made (" in line for line in between),
              "lines about the connection while the server was away:\n" + "\n".join(between))

    window, latency = s.send_and_show('jobcode 51 "C:\\docs\\after.docx" 777111 "1.00 EUR" 2',
                                      r"^client 1 sent 1011 JobCode ")
    s.expect_popup_in_place(window)
    s.click(window, e2e.OK_PICTURE)
    s.wait_popup_gone()
    print(f"print code after the reconnect on screen {latency * 1000:.0f} ms after it was sent")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario))
