#!/usr/bin/env python3
"""A credential request comes up while the user types in another program (an X server without a
window manager): the keys stay with that program, none lands in the popup, and Enter there sends
nothing. A click into the popup gives it the keyboard. With kept details, keys typed elsewhere do
not stop the popup from confirming itself after its time-out."""

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

TIMEOUT_MS = 1500
TAG_DATA = "7788"
TAG_PASSWORD = "pin42"
TAG_DATA_TEXT = (103, 155, 190, 17)
MACHINE = {"allow user to store tag details": 1, "details popup timeout (ms)": TIMEOUT_MS}


def type_elsewhere(s, other, text):
    """Types into whatever has the keyboard and waits until the other window got every key, the
    last one (Return) included: X gives each key to one window only."""
    mark = other.mark()
    s.xdotool("type", "--delay", "15", text)
    s.key("Return")
    other.wait("KeyPress", r"\(keysym 0x[0-9a-f]+, Return\)", 3, since=mark)


def answers_since(s, mark):
    return [line for line in s.sim_lines_since(mark) if " received 9 " in line]


def scenario(s):
    s.start_client()
    other = s.other_window()

    # The user types in the other program when the request comes up.
    s.focus(other.window)
    mark = s.sim_mark()
    window, _ = s.send_and_show('userdetails 41 "C:\\docs\\plan.pdf"',
                                r"^client 1 sent 1009 UserDetailsRequired ")
    e2e.check(s.focused_window() == other.window,
              f"the popup took the keyboard from the other program (focus at "
              f"{s.focused_window()}, popup {window}, other {other.window})")
    type_elsewhere(s, other, "zq")
    e2e.check(s.focused_window() == other.window, "the keyboard left the other program")
    shot = s.screenshot(window)
    e2e.check(not e2e.has_drawing(shot, TAG_DATA_TEXT), "keys typed elsewhere are in the popup")
    e2e.check(s.visible_popups() == [window] and not answers_since(s, mark),
              "Enter in the other program answered the popup")

    # A click into the popup gives it the keyboard.
    s.click(window, e2e.TAG_DATA_EDIT)
    s.wait_focus(window)
    s.xdotool("type", "--delay", "15", TAG_DATA)
    s.click(window, e2e.TAG_PASSWORD_EDIT)
    s.xdotool("type", "--delay", "15", TAG_PASSWORD)
    s.click(window, e2e.KEEP_DETAILS_BOX)
    s.click(window, e2e.TAG_PASSWORD_EDIT)
    s.key("Return")
    s.wait_sim(rf'^client 1 received 9 SetUserDetails job=41 tag-data="{TAG_DATA}" '
               rf'tag-password="{TAG_PASSWORD}" cancel=false$', 3, since=mark)
    s.wait_popup_gone()
    e2e.check(len(answers_since(s, mark)) == 1, f"expected one answer: {answers_since(s, mark)}")

    # Kept details: keys typed elsewhere neither land in the popup nor stop its time-out.
    s.focus(other.window)
    mark = s.sim_mark()
    window, _ = s.send_and_show('userdetails 42 "C:\\docs\\kept.pdf"',
                                r"^client 1 sent 1009 UserDetailsRequired ")
    type_elsewhere(s, other, "x")
    s.wait_sim(rf'^client 1 received 9 SetUserDetails job=42 tag-data="{TAG_DATA}" '
               rf'tag-password="{TAG_PASSWORD}" cancel=false$', TIMEOUT_MS / 1000 + 3,
               since=mark)
    s.wait_popup_gone()


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario, machine=MACHINE))
