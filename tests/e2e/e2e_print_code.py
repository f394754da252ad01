#!/usr/bin/env python3
"""A print code pops up at the bottom right soon after the simulator sends it, showing the code,
pages, price and document name; a click on OK hides it and nothing goes back to the server."""

import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

# Generous against a loaded two-core machine; typical figures are printed by every run.
LATENCY_BOUND = 0.5

FIRST = 'jobcode 7 "C:\\docs\\report.docx" 123456 "0.20 EUR" 3'
OTHER = 'jobcode 8 "D:\\scans\\invoice 2024.pdf" 908172 "12.75 CHF" 1'
# The values of the first job again, under another job id.
REPEAT = 'jobcode 9 "C:\\docs\\report.docx" 123456 "0.20 EUR" 3'

VALUE_AREAS = {"print code": e2e.PRINT_CODE, "pages": e2e.PAGES_TEXT, "price": e2e.PRICE_TEXT,
               "document name": e2e.DOCUMENT_NAME}


def show_and_confirm(s, request):
    """Shows one print code, checks its place and look, confirms it; returns its screenshot and
    latency."""
    window, latency = s.send_and_show(request, r"^client 1 sent 1011 JobCode ")
    s.expect_popup_in_place(window)
    shot = s.screenshot(window)
    check_print_code_look(shot)

    mark = s.sim_mark()
    s.click(window, e2e.OK_PICTURE)
    s.wait_popup_gone()
    # The reaction handler runs every 250 ms: give it a few turns to (wrongly) answer.
    time.sleep(0.8 * e2e.SLOW)
    answered = [line for line in s.sim_lines_since(mark) if " received " in line
                and " received 11 KeepAlive" not in line]
    e2e.check(not answered, f"a confirmed print code was answered: {answered}")
    return shot, latency


def check_print_code_look(shot):
    e2e.check(shot.share((0, 0, 315, 315), e2e.is_red) > 0.6, "the popup is not red")
    for name, area in VALUE_AREAS.items():
        e2e.check(e2e.has_drawing(shot, area), f"no {name} text on the popup")
    e2e.check(e2e.has_drawing(shot, e2e.INFO_TEXT), "no explanatory text on the popup")
    # The credential controls are hidden: the person symbol left of the tag data edit.
    e2e.check(shot.share(e2e.USER_PICTURE, e2e.is_red) == 1.0,
              "a credential control shows on a print code popup")


def scenario(s):
    s.start_client()
    log_start = len(s.log_text())

    first, first_latency = show_and_confirm(s, FIRST)
    other, other_latency = show_and_confirm(s, OTHER)
    repeat, repeat_latency = show_and_confirm(s, REPEAT)

    # The same values draw the same pixels; other values change each value's own area, while the
    # default explanatory text and logo stay.
    for name, area in VALUE_AREAS.items():
        e2e.check(repeat.same_area(first, area), f"the same {name} was drawn differently")
        e2e.check(not other.same_area(first, area), f"the {name} did not change with the job")
    for name, area in {"explanatory text": e2e.INFO_TEXT, "logo": e2e.LOGO,
                       "footer": e2e.FOOTER}.items():
        e2e.check(other.same_area(first, area), f"the {name} changed between print codes")

    x = e2e.SCREEN_WIDTH - e2e.FORM_SIZE
    y = e2e.SCREEN_HEIGHT - e2e.FORM_SIZE
    s.wait_log(rf"DBG MSG  \| Width: {e2e.SCREEN_WIDTH}, Height: {e2e.SCREEN_HEIGHT}, "
               rf"X: {x}, Y: {y}\r?$", 3, since=log_start)

    latencies = [first_latency, other_latency, repeat_latency]
    e2e.print_latencies("print code on screen after the simulator sent it", latencies)
    if not e2e.SLOW > 1:
        e2e.check(sorted(latencies)[1] < LATENCY_BOUND,
                  f"the median latency is above {LATENCY_BOUND * 1000:.0f} ms")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario))
