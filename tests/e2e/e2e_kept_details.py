#!/usr/bin/env python3
"""Kept details with a time-out: the user ticks "keep user details" once; from then on a
credential request comes pre-filled and confirms itself after the configured time, sending the
stored details, also after the client was restarted. The stored password is not in the clear."""

import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

# Long enough for the harness to find and grab the pre-filled popup before it confirms itself,
# also beside other tests on a busy machine.
TIMEOUT_MS = int(3000 * e2e.SLOW)
TAG_DATA = "0815"
TAG_PASSWORD = "kept-secret"
# Inside the edits' frames, where their texts are drawn.
TAG_DATA_TEXT = (103, 155, 190, 17)
TAG_PASSWORD_TEXT = (103, 184, 190, 17)
MACHINE = {"allow user to store tag details": 1, "details popup timeout (ms)": TIMEOUT_MS}


def answer_line(job, client=1):
    return (rf'^client {client} received 9 SetUserDetails job={job} tag-data="{TAG_DATA}" '
            rf'tag-password="{TAG_PASSWORD}" cancel=false$')


def scenario(s):
    s.start_client()

    # First request: the box is offered unticked and nothing is armed; the user keeps the details.
    window, _ = s.send_and_show('userdetails 31 "C:\\docs\\first.pdf"',
                                r"sent 1009 UserDetailsRequired ")
    shot = s.screenshot(window)
    e2e.check(e2e.has_drawing(shot, (100, 215, 200, 19)), "no keep-details box on the popup")
    e2e.check(not e2e.has_drawing(shot, TAG_DATA_TEXT) and
              not e2e.has_drawing(shot, TAG_PASSWORD_TEXT), "the edits are not empty")
    mark = s.sim_mark()
    time.sleep(TIMEOUT_MS / 1000 + 0.5)
    e2e.check(not [line for line in s.sim_lines_since(mark) if " received 9 " in line]
              and s.visible_popups(), "a request without kept details confirmed itself")
    s.click(window, e2e.KEEP_DETAILS_BOX)
    s.type_into(window, e2e.TAG_DATA_EDIT, TAG_DATA)
    s.type_into(window, e2e.TAG_PASSWORD_EDIT, TAG_PASSWORD)
    s.key("Return")
    s.wait_sim(answer_line(31), 3, since=mark)
    s.wait_popup_gone()

    # The password is protected off the window's thread; the file is written once it is.
    deadline = time.monotonic() + 3 * e2e.SLOW
    while True:
        with open(s.user_file) as f:
            user = f.read()
        if "keep user details=1" in user or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    e2e.check("keep user details=1" in user and f"tag data={TAG_DATA}" in user,
              f"the details were not kept:\n{user}")
    e2e.check(TAG_PASSWORD not in user, "the tag password is stored in the clear")

    # Second request, same client: pre-filled, and confirmed after the time-out.
    answered_after = [confirm_by_itself(s, 32)]

    # Third request after a restart: the details come from the user file.
    e2e._end(s.clients.pop())
    mark = s.sim_mark()
    s.start_client()
    s.wait_sim(r"^client 2 received 7 GetCustomization$", 10, since=mark)
    answered_after.append(confirm_by_itself(s, 33, client=2))

    # Qt's coarse timers may fire up to 5 % early; anything earlier is not the time-out.
    for after in answered_after:
        e2e.check(after >= 0.9 * TIMEOUT_MS / 1000,
                  f"the answer came {after * 1000:.0f} ms after the request, "
                  f"before the {TIMEOUT_MS} ms time-out")
    print("kept details sent " + ", ".join(f"{v * 1000:.0f}" for v in answered_after)
          + f" ms after the request (time-out {TIMEOUT_MS} ms)")
    s.wait_log(r"STARTED KarvexMiniClient", 3)
    e2e.check(TAG_PASSWORD not in s.log_text(), "the tag password is in the log")


def confirm_by_itself(s, job, client=1):
    """Sends a request that must confirm itself with the stored details after the time-out;
    returns the time from the simulator sending the request to its receiving the answer."""
    mark = s.sim_mark()
    s.sim_request(f'userdetails {job} "C:\\docs\\kept.pdf"')
    sent, _ = s.wait_sim(rf"^client {client} sent 1009 UserDetailsRequired ", 3, since=mark)
    window, _ = s.wait_popup()
    shot = s.screenshot(window)
    e2e.check(e2e.has_drawing(shot, TAG_DATA_TEXT) and e2e.has_drawing(shot, TAG_PASSWORD_TEXT),
              "the edits are not pre-filled with the kept details")
    received, _ = s.wait_sim(answer_line(job, client), TIMEOUT_MS / 1000 + 3, since=mark)
    s.wait_popup_gone()
    return received - sent


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario, machine=MACHINE))
