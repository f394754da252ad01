#!/usr/bin/env python3
"""Both popups as a screen reader finds them on the accessibility bus (AT-SPI), and answered
from the keyboard alone: every control has a role and a name (the print code is read out as the
code, the tag fields as what they ask for, OK and Cancel as push buttons); Escape confirms a
print code, Escape cancels a credential request, Enter confirms it, Space presses a button that
Tab reached."""

import importlib.util
import os
import sys
import time

# The accessibility bindings come from the system's packages: run under the system's Python
# where the one running this does not have them.
SYSTEM_PYTHON = "/usr/bin/python3"
if (importlib.util.find_spec("pyatspi") is None and os.path.exists(SYSTEM_PYTHON)
        and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON)):
    os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, *sys.argv])

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

# The application as the accessibility bus names it: the product, as in the tray and the window.
PROGRAM = "Karvex Pravona mini client"


def tree(application):
    """(role, name) of every object of the application that is showing, depth first."""
    import pyatspi
    found = []

    def walk(node, depth):
        if depth > 12:
            return
        for index in range(node.childCount):
            child = node.getChildAtIndex(index)
            if child is None:
                continue
            if child.getState().contains(pyatspi.STATE_SHOWING):
                found.append((child.getRoleName(), child.name))
            walk(child, depth + 1)

    walk(application, 0)
    return found


def application():
    import pyatspi
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == PROGRAM:
            return app
    return None


def wait_tree(expected, timeout=5.0):
    """Waits until every (role, name) in expected is showing; returns the whole tree."""
    deadline = time.monotonic() + timeout * e2e.SLOW
    seen = []
    while True:
        app = application()
        seen = tree(app) if app is not None else []
        if all(item in seen for item in expected):
            return seen
        e2e.check(time.monotonic() < deadline,
                  f"the accessibility bus does not show {expected}; it shows {seen}")
        time.sleep(0.1)


def print_tree(title, seen):
    print(f"{title}:")
    for role, name in seen:
        print(f"  {role}: {name!r}")


def request_with_keys(s, job, keys):
    """Sends a credential request, which takes the keyboard by itself (nothing else has it),
    and answers it with keys: ("type", text) or a key name. Returns the simulator's mark."""
    mark = s.sim_mark()
    window, _ = s.send_and_show(f'userdetails {job} "C:\\docs\\plan.pdf"',
                                r"^client 1 sent 1009 UserDetailsRequired ")
    s.wait_focus(window)
    for key in keys:
        if isinstance(key, tuple):
            s.xdotool("type", "--delay", "15", key[1])
        else:
            s.key(key)
    return mark


def answered(s, mark, job, tag_data, password, cancel):
    s.wait_sim(rf'^client 1 received 9 SetUserDetails job={job} tag-data="{tag_data}" '
               rf'tag-password="{password}" cancel={cancel}$', 3, since=mark)
    s.wait_popup_gone()


def scenario(s):
    s.start_session_bus()
    s.extra_environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    s.start_client()
    try:
        import pyatspi  # noqa: F401  (the accessibility bus of the session above)
    except ImportError:
        raise e2e.ScenarioFailure("python3-pyatspi is missing (scripts/setup-deps installs it)")

    # A print code: read out, then confirmed with Escape, its only answer being OK.
    window, _ = s.send_and_show('jobcode 7 "C:\\docs\\report.docx" 123456 "0.20 EUR" 3',
                                r"^client 1 sent 1011 JobCode ")
    seen = wait_tree([("label", "123456"), ("push button", "OK"), ("label", "report.docx"),
                      ("label", "3 pages"), ("label", "0.20 EUR")])
    print_tree("print code", seen)
    e2e.check(("push button", "Cancel") not in seen, "a hidden Cancel is read out")
    # A window manager gives the keyboard to the window the user switches to.
    s.focus(window)
    s.key("Escape")
    s.wait_popup_gone()

    # A credential request takes the keyboard by itself (nothing else has it).
    mark = s.sim_mark()
    window, _ = s.send_and_show('userdetails 41 "C:\\docs\\plan.pdf"',
                                r"^client 1 sent 1009 UserDetailsRequired ")
    seen = wait_tree([("text", "Tag data"), ("password text", "Tag password"),
                      ("push button", "OK"), ("push button", "Cancel")])
    print_tree("credential request", seen)
    e2e.check(not any(role == "label" and name == "123456" for role, name in seen),
              "the hidden print code is read out")
    s.wait_focus(window)
    s.key("Escape")  # the request above is read, not answered yet
    answered(s, mark, 41, "", "", "true")

    # Typed, Tab to the password, typed: Escape cancels, Enter confirms.
    mark = request_with_keys(s, 42, [("type", "4711"), "Tab", ("type", "pin"), "Escape"])
    answered(s, mark, 42, "4711", "pin", "true")
    mark = request_with_keys(s, 43, [("type", "4712"), "Tab", ("type", "pw"), "Return"])
    answered(s, mark, 43, "4712", "pw", "false")
    # Tab to Cancel (past the password; the check box is hidden) and Space presses it.
    mark = request_with_keys(s, 44, [("type", "4713"), "Tab", "Tab", "space"])
    answered(s, mark, 44, "4713", "", "true")
    e2e.check(not [line for line in s.sim_lines_since(0) if " received 9 " in line
                   and "job=7 " in line], "the confirmed print code was answered")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario))
