#!/usr/bin/env python3
"""A credential request: tag data and password typed into the popup and Enter send command 9 with
those texts and cancel false; the cancel picture sends it with cancel true. With storage not
allowed nothing is kept, and the password never reaches the log."""

import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

TAG_DATA = "4711-ab"
# Blanks and punctuation travel as they are typed.
TAG_PASSWORD = "s3cret pw!"


def show_request(s, job, document):
    window, latency = s.send_and_show(f'userdetails {job} "{document}"',
                                      r"^client 1 sent 1009 UserDetailsRequired ")
    s.expect_popup_in_place(window)
    shot = s.screenshot(window)
    e2e.check(e2e.has_drawing(shot, e2e.USER_PICTURE), "no person symbol beside the tag data")
    e2e.check(e2e.has_drawing(shot, (100, 152, 200, 23)), "no tag data edit on the popup")
    return window, latency


def scenario(s):
    s.start_client()

    window, typed_latency = show_request(s, 21, "C:\\docs\\plan.pdf")
    mark = s.sim_mark()
    s.type_into(window, e2e.TAG_DATA_EDIT, TAG_DATA)
    s.type_into(window, e2e.TAG_PASSWORD_EDIT, TAG_PASSWORD)
    pressed = time.monotonic()
    s.key("Return")
    received, _ = s.wait_sim(rf'^client 1 received 9 SetUserDetails job=21 tag-data="{TAG_DATA}" '
               rf'tag-password="{TAG_PASSWORD}" cancel=false$', 3, since=mark)
    answer_latency = received - pressed
    s.wait_popup_gone()

    window, cancel_latency = show_request(s, 22, "C:\\docs\\budget.xlsx")
    mark = s.sim_mark()
    s.type_into(window, e2e.TAG_DATA_EDIT, "typed then cancelled")
    s.click(window, e2e.CANCEL_PICTURE)
    s.wait_sim(r'^client 1 received 9 SetUserDetails job=22 tag-data="typed then cancelled" '
               r'tag-password="" cancel=true$', 3, since=mark)
    s.wait_popup_gone()

    # Each request was answered once.
    answers = [line for line in s.sim_lines_since(0) if " received 9 " in line]
    e2e.check(len(answers) == 2, f"expected two answers, got {answers}")
    # Storage is not allowed here: the user file keeps no details.
    if os.path.exists(s.user_file):
        with open(s.user_file) as f:
            user = f.read()
        e2e.check(TAG_DATA not in user and "typed then" not in user,
                  f"details were stored although storage is not allowed:\n{user}")
    s.wait_log(r"STARTED KarvexMiniClient", 3)
    e2e.check(TAG_PASSWORD not in s.log_text(), "the tag password is in the log")
    e2e.print_latencies("credential request on screen after the simulator sent it",
                        [typed_latency, cancel_latency])
    print(f"command 9 at the simulator {answer_latency * 1000:.0f} ms after Enter was pressed")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario))
