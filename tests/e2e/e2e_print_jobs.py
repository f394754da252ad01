#!/usr/bin/env python3
"""My print jobs, from the tray menu to a deleted job, with the keyboard alone: trayer's menu
opens the window, which asks for the list (6) and the details of the rows (3) and shows every
job's document on the accessibility bus; Down, Ctrl+Home and Enter ask for the first job's
preview (8), which is drawn in its own window; Delete and "y" on the question delete the job
(10), its row goes, and a refresh (F5) brings the list without it."""

import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Runs this script again under the system's Python where this one lacks the accessibility
# bindings.
import e2e_accessibility as atspi  # noqa: E402
import e2e_tray_icon as tray  # noqa: E402
import karvex_e2e as e2e  # noqa: E402

JOBS = {7: "Quarterly report.docx", 8: "Budget 2025.xlsx", 9: "Poster draft.pdf"}


def window_named(s, client, prefix, timeout=5.0):
    """A visible window of the client whose title starts with prefix."""
    deadline = time.monotonic() + timeout * e2e.SLOW
    while True:
        out = s.xdotool("search", "--onlyvisible", "--pid", str(client.pid), check_result=False)
        for window in out.split():
            if s.xdotool("getwindowname", window, check_result=False).startswith(prefix):
                return window
        e2e.check(time.monotonic() < deadline, f"no window '{prefix}...' within "
                  f"{timeout * e2e.SLOW:.1f} s")
        time.sleep(0.05)


def colour_share(shot):
    """The share of strongly coloured pixels (the drawn page's band; the window is grey)."""
    return shot.share((0, 0, shot.width, shot.height), lambda p: max(p) - min(p) > 40)


def wait_drawn_preview(s, window):
    deadline = time.monotonic() + 5 * e2e.SLOW
    while True:
        shot = s.grab_area(s.geometry(window))
        if colour_share(shot) > 0.05:
            return shot
        e2e.check(time.monotonic() < deadline, "the preview window shows no picture "
                  f"(coloured share {colour_share(shot):.3f})")
        time.sleep(0.1)


def focused_object():
    """(role, name) of the application's object that has the keyboard focus, or None."""
    import pyatspi

    def walk(node, depth):
        for index in range(node.childCount if depth < 12 else 0):
            child = node.getChildAtIndex(index)
            if child is None:
                continue
            if child.getState().contains(pyatspi.STATE_FOCUSED):
                return (child.getRoleName(), child.name)
            found = walk(child, depth + 1)
            if found:
                return found
        return None

    app = atspi.application()
    return walk(app, 0) if app is not None else None


def wait_focused_object(expected, timeout=3.0):
    deadline = time.monotonic() + timeout * e2e.SLOW
    while (seen := focused_object()) != expected:
        e2e.check(time.monotonic() < deadline, f"{expected} has no keyboard focus ({seen} has)")
        time.sleep(0.05)


def scenario(s):
    s.start_session_bus()
    s.extra_environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    s.start_trayer()
    s.sim_request('account 4711 2 "12.50 EUR" "40.00 EUR" en')
    for job, document in JOBS.items():
        s.sim_request(f'addjob {job} "{document}" "Printer {job}" held "2026-12-14 0{job}:00" '
                      f'"0.{job}0 EUR" "{job} x A4"')
    client = s.start_client()
    icon = tray.tray_icon(s)

    # The state and the balance rows take no keys: the first row that does is My print jobs.
    mark = s.sim_mark()
    s.xdotool("mousemove", str(icon[4] + icon[2] // 2), str(icon[5] + icon[3] // 2),
              "click", "3")
    tray.wait_menu(s, client, icon)
    s.key("Down")
    s.key("Return")
    window = window_named(s, client, "My print jobs")
    s.wait_sim(r"^client 1 received 6 GetPrintJobList$", 5, since=mark, why="the job list")
    for job in JOBS:
        s.wait_sim(rf"^client 1 received 3 GetPrintJobDetails job={job}$", 5, since=mark,
                   why=f"the details of job {job}")
    seen = atspi.wait_tree([("table cell", document) for document in JOBS.values()]
                           + [("table cell", "Printer 8"), ("table cell", "0.90 EUR")])
    e2e.check(("label", f"Print jobs held for you: {len(JOBS)}") in seen,
              "the window does not say how many jobs it holds")

    # The window took the keyboard when it opened; the list has it.
    s.wait_focus(window)
    mark = s.sim_mark()
    wait_focused_object(("table", "My print jobs"))
    # Whether the list made its first row current when it took the focus depends on whether
    # the rows were there: from no current row Down goes to the first, from the first to the
    # second; Ctrl+Home then goes to the first in either case.
    s.key("Down")
    s.key("ctrl+Home")
    atspi.wait_tree([("panel", f"Details: {min(JOBS)}")])
    s.key("Return")
    s.wait_sim(r"^client 1 received 8 GetPrintJobPreview job=7$", 3, since=mark,
               why="the preview of the first job")
    s.wait_sim(r"^client 1 sent 1008 Preview ", 3, since=mark)
    preview = window_named(s, client, f"Preview of {JOBS[7]}")
    shot = wait_drawn_preview(s, preview)
    print(f"preview: {shot.width}x{shot.height}, {colour_share(shot):.1%} coloured")

    # Back in the list: Delete asks first; "y" answers Yes (No is the default).
    s.focus(window)
    mark = s.sim_mark()
    s.key("Delete")
    question = s.wait_window_of(client.pid, "DIALOG", timeout=3)
    deadline = time.monotonic() + 3 * e2e.SLOW
    while s.xdotool("getwindowname", question).startswith("Preview"):
        e2e.check(time.monotonic() < deadline, "Delete asked no question")
        question = [w for w in s.xdotool("search", "--onlyvisible", "--pid",
                                         str(client.pid)).split()
                    if "_NET_WM_WINDOW_TYPE_DIALOG" in s.window_types(w)
                    and not s.xdotool("getwindowname", w).startswith("Preview")
                    and w != window] or [question]
        question = question[0]
        time.sleep(0.05)
    e2e.check(not [line for line in s.sim_lines_since(mark) if " received 10 " in line],
              "the job was deleted before the question was answered")
    s.wait_focus(question)
    s.key("y")
    s.wait_sim(r"^client 1 received 10 DeletePrintJob job=7$", 3, since=mark,
               why="the deletion")
    atspi.wait_tree([("label", f"Print jobs held for you: {len(JOBS) - 1}")])

    # The server's list no longer holds it either.
    s.focus(window)
    mark = s.sim_mark()
    s.key("F5")
    s.wait_sim(r"^client 1 sent 1006 PrintJobList size=", 3, since=mark, why="the refresh")
    seen = atspi.wait_tree([("table cell", JOBS[8]), ("table cell", JOBS[9])])
    e2e.check(("table cell", JOBS[7]) not in seen, "the deleted job is still listed")
    e2e.check(client.poll() is None, "the client ended")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario, deadline=60))
