#!/usr/bin/env python3
"""A cost-center choice for a print job: the client asks for the cost centers (4) when the
message comes, the popup offers them with the customer's default (from the customer info after
login) preselected, and the choice goes back as the job's cost center (5) before the reaction
pmrCostCenter (2); the simulator's account then charges the job to it."""

import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

JOB = 31


def wait_list(s, popup, shown):
    """Waits until the choice's drop-down list (another window of the client, below the
    choice) is shown or gone; returns it when shown."""
    deadline = time.monotonic() + 3 * e2e.SLOW
    while True:
        out = s.xdotool("search", "--onlyvisible", "--pid", str(s.clients[0].pid),
                        check_result=False)
        lists = [w for w in out.split() if w != popup]
        if bool(lists) == shown:
            return lists[0] if shown else None
        e2e.check(time.monotonic() < deadline,
                  "the list of cost centers did not " + ("open" if shown else "close"))
        time.sleep(0.05)


def scenario(s):
    # The default cost center is 2, Marketing, the second of three.
    s.sim_request('account 4711 2 "12.50 EUR" "40.00 EUR" en')
    for line in ("costcenter 1 Sales", "costcenter 2 Marketing", "costcenter 3 Research",
                 f'addjob {JOB} "Poster draft.pdf" "Printer A" held "2026-12-14 09:30" '
                 '"4.80 EUR" "1 x A1"'):
        s.sim_request(line)
    mark = s.sim_mark()
    s.start_client()
    s.wait_sim(r"^client 1 sent 1012 CustomerInfo ", 5, since=mark,
               why="the customer info after login")

    mark = s.sim_mark()
    window, _ = s.send_and_show(f'jobmessage {JOB} 3 "Please choose who pays for the poster."',
                                r"^client 1 sent 1002 ")
    s.wait_sim(r"^client 1 received 4 GetCostCenters$", 3, since=mark,
               why="the client to ask for the cost centers")
    s.wait_sim(r"^client 1 sent 1004 ", 3, since=mark)
    s.expect_popup_in_place(window)
    shot = s.screenshot(window)
    e2e.check(e2e.has_drawing(shot, e2e.ACCEPT_AREA), "no OK button on the choice")
    e2e.check(not e2e.has_drawing(shot, e2e.DECLINE_AREA), "a cost-center choice offers Decline")

    # One step down from the preselected default (Marketing) is Research; with nothing
    # preselected the step would land on Sales.
    s.click(window, e2e.COST_CENTER_CHOICE)
    list_window = wait_list(s, window, True)
    print(f"cost centers offered in a list of {s.geometry(list_window)[2:]} pixels")
    s.key("Down")
    s.key("Return")
    wait_list(s, window, False)
    e2e.check(window in s.visible_popups(), "the choice closed without an answer")

    mark = s.sim_mark()
    s.click(window, e2e.ACCEPT_BUTTON)
    _, set_match = s.wait_sim(rf"^client 1 received 5 SetPrintJobDetails job={JOB} "
                              r"cost-center=(\d+)$", 3, since=mark, why="the chosen cost center")
    e2e.check(set_match[1] == "3", f"the job was charged to cost center {set_match[1]}, not to "
              "Research (3), one below the preselected default")
    s.wait_sim(rf"^client 1 received 2 PrintJobMessageReaction job={JOB} reaction=3 ", 3,
               since=mark, why="the reaction pmrCostCenter")
    s.wait_popup_gone()
    answers = [line for line in s.sim_lines_since(mark)
               if " received " in line and " received 11 KeepAlive" not in line]
    e2e.check(len(answers) == 2 and " received 5 " in answers[0] and " received 2 " in answers[1],
              f"the answers went out as {answers}, not as 5 then 2")
    e2e.check(not any("nothing changed" in line for line in s.sim_lines_since(mark)),
              "the simulator did not take the cost center")
    print(f"cost center: {answers[0].split('received ')[1]}, then "
          f"{answers[1].split('received ')[1]}")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario))
