#!/usr/bin/env python3
"""Desktop services that hang, and other programs of the user, cannot stop or hold up the client.

On a private session bus, a Secret Service and a notification daemon own their names and never
answer (tests/support/hung_dbus_service.py), and a StatusNotifierItem tray host shows the icon.
The user keeps a tag password protected under a key the keyring would hold.

- The client logs in at once and a print code sent at the login is on screen within a second,
  although its key store (the keyring) does not answer.
- A credential request answered with details to keep is saved without holding up the window: a
  print code sent right after the answer is on screen within a second.
- A flood of the server's simple messages to the hung notification service leaves the client's
  memory bounded (what the service does not take becomes informational popups, merged).
- The tray's menu, exported on the bus, offers nothing the user cannot see: no hidden Close; an
  event for any item the user cannot choose does nothing, and the client runs on.

The figures are printed before they are checked, so that a run against another build shows them
all."""

import base64
import os
import re
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

HUNG_SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                            "hung_dbus_service.py")
MACHINE = {"allow user to store tag details": 1, "details popup timeout (ms)": 0}
FLOOD = 2000


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M)[1])


def wait_owned(s, name):
    deadline = time.monotonic() + 10 * e2e.SLOW
    while "true" not in s.gdbus("call", "--session", "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.NameHasOwner", name, check_result=False):
        e2e.check(time.monotonic() < deadline, f"nobody took {name}")
        time.sleep(0.1)


def kept_password_file(s):
    """A user file as an earlier run left it: details kept, the tag password protected (a blob of
    the protected layout: version 1, nonce, data, tag) under a key that only the keyring holds."""
    blob = bytes([1]) + os.urandom(12 + 8 + 16)
    os.makedirs(os.path.dirname(s.user_file), exist_ok=True)
    with open(s.user_file, "w") as f:
        f.write("[general]\nkeep user details=1\ntag data=0815\n"
                f"tag password={base64.b64encode(blob).decode()}\n")
    os.chmod(s.user_file, 0o600)


def print_code_latency(s, job):
    window, latency = s.send_and_show(f'jobcode {job} "C:\\docs\\report.docx" 12345{job % 10} '
                                      '"0.20 EUR" 3', r"^client \d+ sent 1011 JobCode ")
    s.click(window, e2e.OK_PICTURE)
    s.wait_popup_gone()
    return latency


def tray_menu(s):
    """The exported menu's service and object path, once the icon registered with the watcher."""
    watcher = ["--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
               "/StatusNotifierWatcher"]
    deadline = time.monotonic() + 15 * e2e.SLOW
    while True:
        items = re.findall(r"'([^']+)'", s.gdbus(
            "call", *watcher, "--method", "org.freedesktop.DBus.Properties.Get",
            "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", check_result=False))
        if items:
            break
        e2e.check(time.monotonic() < deadline, "the icon did not register with the watcher")
        time.sleep(0.1)
    service, _, path = items[0].partition("/")
    path = "/" + path if path else "/StatusNotifierItem"
    menu = s.gdbus("call", "--session", "--dest", service, "--object-path", path, "--method",
                   "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu")
    menu_path = re.search(r"objectpath '([^']+)'", menu)
    e2e.check(menu_path is not None, "the item exports no menu")
    return service, menu_path[1]


def scenario(s):
    for tool in ("dbus-daemon", "gdbus", "status-notifier-watcher", "gtk-sni-tray-standalone"):
        e2e.check(shutil.which(tool) is not None,
                  f"{tool} is missing (scripts/setup-deps installs it)")
    s.start_session_bus()
    s.start_helper("hung", sys.executable, HUNG_SERVICE, "org.freedesktop.secrets",
                   "org.freedesktop.Notifications")
    wait_owned(s, "org.freedesktop.secrets")
    wait_owned(s, "org.freedesktop.Notifications")
    s.start_helper("watcher", "status-notifier-watcher")
    s.start_helper("host", "gtk-sni-tray-standalone", "--bottom")
    wait_owned(s, "org.kde.StatusNotifierWatcher")
    failures = []

    # No details kept yet: a credential request answered with details to keep, then a print code
    # at once. Protecting the password needs the key, which the keyring would hold.
    client = s.start_client()
    mark = s.sim_mark()
    window, _ = s.send_and_show('userdetails 21 "C:\\docs\\first.pdf"',
                                r"sent 1009 UserDetailsRequired ")
    s.click(window, e2e.KEEP_DETAILS_BOX)
    s.type_into(window, e2e.TAG_DATA_EDIT, "0815")
    s.type_into(window, e2e.TAG_PASSWORD_EDIT, "new-secret")
    s.key("Return")
    answered = time.monotonic()
    s.wait_sim(r"received 9 SetUserDetails job=21 ", 3, since=mark)
    s.wait_popup_gone(timeout=40)
    held = time.monotonic() - answered
    latency = print_code_latency(s, 2)
    print(f"answered with details to keep: the popup went {held:.2f} s after the Enter, and a "
          f"print code sent then was on screen {latency * 1000:.0f} ms after it was sent")
    if held + latency >= 1.0 * e2e.SLOW:
        failures.append("saving the kept details held up the window")
    started = time.monotonic()
    e2e._end(s.clients.pop(), grace=30)
    print(f"the client ended {time.monotonic() - started:.2f} s after it was asked to")

    # Kept details from an earlier run: the start does not wait for the keyring to open them.
    kept_password_file(s)
    mark = s.sim_mark()
    started = time.monotonic()
    client = s.start_client(wait_login=False)
    login_at, _ = s.wait_sim(r"^client \d+ received 7 GetCustomization$", 40, since=mark,
                             why="the client to log in")
    print(f"login {login_at - started:.2f} s after the start, with a hung Secret Service")
    # The login comes while the toolkit and the window are still being made: the print code is
    # sent once the window is there (its tray icon registered).
    tray_menu(s)
    latency = print_code_latency(s, 1)
    print(f"print code at the login: on screen {latency * 1000:.0f} ms after it was sent, "
          f"{time.monotonic() - started:.2f} s after the start")
    if login_at - started >= 5 * e2e.SLOW:
        failures.append("the login waited for the keyring")
    if latency >= 1.0 * e2e.SLOW:
        failures.append("the print code at the login came late")

    # The server floods the hung notification service with simple messages.
    before = rss_kb(client.pid)
    mark = s.sim_mark()
    for i in range(FLOOD):
        s.sim.stdin.write(f'popup "message {i} {"x" * 2000}"\n')
    s.sim.stdin.flush()
    s.wait_sim(rf"sent 1001 ", 10, since=mark)
    deadline = time.monotonic() + 20 * e2e.SLOW
    while len([line for line in s.sim_lines_since(mark) if " sent 1001 " in line]) < FLOOD:
        e2e.check(time.monotonic() < deadline, "the simulator did not send the flood")
        time.sleep(0.2)
    peak = before
    for _ in range(15):
        time.sleep(0.2)
        peak = max(peak, rss_kb(client.pid))
    print(f"{FLOOD} messages to a hung notification service: RSS {before} kB before, "
          f"peak {peak} kB within 3 s after (+{(peak - before) / 1024:.1f} MB)")
    if peak - before >= 8 * 1024:
        failures.append("the flood of notifications holds the memory")
    e2e.check(not failures, "; ".join(failures))

    # The exported tray menu: only what the user sees, and nothing outside can choose the rest.
    service, path = tray_menu(s)
    menu = ["--session", "--dest", service, "--object-path", path]
    layout = s.gdbus("call", *menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0",
                     "-1", "[]")
    labels = re.findall(r"'label': <'([^']*)'>", layout)
    print(f"exported menu: {labels}")
    e2e.check("Close" not in labels, f"the hidden Close is exported: {labels}")
    e2e.check("'visible': <false>" not in layout, "a hidden item is exported")
    ids = [int(i) for i in re.findall(r"\((\d+), \{", layout)]
    chosen = {int(i) for i, label in re.findall(r"\((\d+), \{[^}]*'label': <'([^']*)'>", layout)
              if label in ("About", "My print jobs")}
    for item in sorted(set(range(0, max(ids + [0]) + 10)) - chosen):
        s.gdbus("call", *menu, "--method", "com.canonical.dbusmenu.Event", "--", str(item),
                "clicked", "<0>", "0", check_result=False)
    time.sleep(1)
    e2e.check(client.poll() is None, "an event from another program ended the client")
    e2e._end(client)


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario, machine=MACHINE, deadline=150))
