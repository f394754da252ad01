#!/usr/bin/env python3
"""The popup goes to the bottom right corner of the primary screen's work area (the screen less the
panels docked on it), not of the whole screen: with a 40-pixel panel at the bottom of a 1920x1080
screen its top-left corner is at 1605,725. The work area is read anew for every popup.

There is no window manager under Xvfb; the harness publishes the work area on the root window
itself (_NET_WORKAREA, listed in _NET_SUPPORTED) as a window manager does, and Qt takes it as the
screen's available geometry."""

import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

# (what is docked, work area as left, top, width, height or None for none published,
#  the popup's expected top-left corner)
CASES = [
    ("a 40-pixel panel at the bottom", (0, 0, 1920, 1040), (1605, 725)),
    ("a 60-pixel panel at the right", (0, 0, 1860, 1080), (1545, 765)),
    ("panels at the right and at the bottom", (0, 0, 1880, 1050), (1565, 735)),
    ("no work area published", None, (1605, 765)),
]


def publish_work_area(s, area):
    if area is None:
        s.xprop("-root", "-remove", "_NET_WORKAREA")
    else:
        s.xprop("-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                ", ".join(str(v) for v in area))


def scenario(s):
    e2e.check((e2e.SCREEN_WIDTH, e2e.SCREEN_HEIGHT) == (1920, 1080),
              "the cases are worked out for a 1920x1080 screen")
    s.xprop("-root", "-f", "_NET_SUPPORTED", "32a", "-set", "_NET_SUPPORTED", "_NET_WORKAREA")
    publish_work_area(s, CASES[0][1])
    s.start_client()

    for job, (docked, area, expected) in enumerate(CASES, start=30):
        publish_work_area(s, area)
        # A popup now follows its print code at once; give the client's toolkit a moment to take
        # in the change of the root window's property, as it would long have had on a desktop
        # where panels do not move at the instant a print code arrives.
        time.sleep(0.3 * e2e.SLOW)
        log_start = len(s.log_text())
        window, _ = s.send_and_show(f'jobcode {job} "C:\\docs\\plan.pdf" 4242{job} "1.00 EUR" 2',
                                    r"^client 1 sent 1011 JobCode ")
        place = s.geometry(window)
        e2e.check(place == (*expected, e2e.FORM_SIZE, e2e.FORM_SIZE),
                  f"with {docked} the popup is at {place}, expected top-left {expected}")
        width, height = (e2e.SCREEN_WIDTH, e2e.SCREEN_HEIGHT) if area is None else area[2:]
        s.wait_log(rf"DBG MSG  \| Width: {width}, Height: {height}, "
                   rf"X: {expected[0]}, Y: {expected[1]}\r?$", 3, since=log_start)
        s.click(window, e2e.OK_PICTURE)
        s.wait_popup_gone()


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario))
