#!/usr/bin/env python3
"""Messages from the server that need an answer, answered with the mouse: a message to accept or
decline pops up with both buttons and goes back as a reaction (2) with pmrAccept when Accept is
clicked, and a second one with pmrDecline when Decline is; each answer closes its popup, and no
other answer goes out for either message."""

import os
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402


def answer(s, job, text, button, reaction):
    """Sends an accept-or-decline message, clicks the button, and checks the one reaction that
    comes back."""
    window, latency = s.send_and_show(f'jobmessage {job} 2 "{text}"',
                                      r"^client 1 sent 1002 ")
    s.expect_popup_in_place(window)
    shot = s.screenshot(window)
    # Both buttons are drawn on the red: Decline left of Accept.
    for name, rect in (("Decline", e2e.DECLINE_AREA), ("Accept", e2e.ACCEPT_AREA)):
        e2e.check(e2e.has_drawing(shot, rect), f"no {name} button on the popup")
    mark = s.sim_mark()
    s.click(window, button)
    s.wait_sim(rf"^client 1 received 2 PrintJobMessageReaction job={job} "
               rf"reaction={reaction} ", 3, since=mark, why=f"the answer to message {job}")
    s.wait_popup_gone()
    print(f"message {job}: shown {latency * 1000:.0f} ms after it was sent, answered "
          f"reaction {reaction}")
    return mark


def scenario(s):
    s.start_client()
    answer(s, 21, "Colour printing costs extra. Print in colour?", e2e.ACCEPT_BUTTON, 1)
    answer(s, 22, "This job has 480 pages. Print it anyway?", e2e.DECLINE_BUTTON, 2)
    reactions = [line for line in s.sim_lines_since(0) if " received 2 " in line]
    e2e.check(len(reactions) == 2 and all(re.search(r"job=(21|22) ", r) for r in reactions),
              f"other answers went out: {reactions}")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario))
