#!/usr/bin/env python3
"""Without any tray (a plain desktop), the client keeps working, says once in its log that there
is no tray, and tells its connection state through the desktop's notification service: a real
notification daemon (dunst) on a private session bus, watched with dbus-monitor. The state
notification is replaced, not piled up, when the link goes down."""

import os
import re
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

NO_TRAY = "No system tray found, the connection state is shown as notifications."
# The client looks for a tray five times, five seconds apart; the test shortens the interval.
TRAY_RETRY_MS = 400
TRAY_SEARCH = 5 * TRAY_RETRY_MS / 1000


def notify_calls(s):
    """The Notify calls seen on the bus, each as its text block from dbus-monitor."""
    with open(os.path.join(s.root, "monitor.log"), encoding="utf-8", errors="replace") as f:
        text = f.read()
    blocks = re.split(r"\n(?=\S)", text)
    return [b for b in blocks if "member=Notify" in b and "method call" in b]


def wait_notify(s, body, timeout):
    deadline = time.monotonic() + timeout * e2e.SLOW
    while True:
        for call in notify_calls(s):
            if f'string "{body}"' in call:
                return call
        e2e.check(time.monotonic() < deadline, f"no notification '{body}' on the bus")
        time.sleep(0.2)


def dunstctl(s, *args):
    return subprocess.run(["dunstctl", *args], env=s.environment(), capture_output=True,
                          text=True, timeout=10 * e2e.SLOW).stdout.strip()


def scenario(s):
    for tool in ("dunst", "dunstctl", "dbus-daemon", "dbus-monitor", "gdbus"):
        e2e.check(shutil.which(tool) is not None,
                  f"{tool} is missing (scripts/setup-deps installs it)")
    s.start_session_bus()
    s.start_helper("dunst", "dunst")
    deadline = time.monotonic() + 10 * e2e.SLOW
    while "org.freedesktop.Notifications" not in s.gdbus(
            "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"):
        e2e.check(time.monotonic() < deadline, "dunst did not take the notification service")
        time.sleep(0.1)
    server = s.gdbus("call", "--session", "--dest", "org.freedesktop.Notifications",
                     "--object-path", "/org/freedesktop/Notifications", "--method",
                     "org.freedesktop.Notifications.GetServerInformation").strip()
    print(f"notification service: {server}")
    s.start_helper("monitor", "dbus-monitor", "--address", s.bus_address,
                   "interface='org.freedesktop.Notifications'")

    s.extra_environment["KarvexTrayRetryInterval"] = str(TRAY_RETRY_MS)
    client = s.start_client()
    # No tray comes: after the search the log says so, and the state goes out.
    s.wait_log(re.escape(NO_TRAY), TRAY_SEARCH + 5)
    connected = wait_notify(s, "Connected to the server", 5)
    print("first notification:\n  " + connected.replace("\n", "\n  "))
    e2e.check('string "Karvex Pravona mini client"' in connected,
              "the notification does not name the client")
    e2e.check(re.search(r"uint32 0\b", connected), "the first notification replaces another")

    # The client still works without a tray: a print code still pops up.
    window, _ = s.send_and_show('jobcode 1 "a.pdf" 482913 "0.45 EUR" 2',
                                r"^client \d+ sent 1011 JobCode")
    s.click(window, e2e.OK_PICTURE)
    s.wait_popup_gone(timeout=3)

    s.stop_sim()
    lost = wait_notify(s, "Not connected to the server", 15)
    replaces = re.search(r"uint32 (\d+)", lost)
    print(f"after the link went down: Notify replaces notification {replaces[1]}")
    e2e.check(replaces and replaces[1] != "0", "the lost link piled up a second notification")
    print(f"dunst: {dunstctl(s, 'count', 'displayed')} displayed, "
          f"{dunstctl(s, 'count', 'history')} in history")
    e2e.check(s.log_text().count(NO_TRAY) == 1, "the log says more than once that there is no tray")
    e2e.check(client.poll() is None, "the client ended")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario, deadline=120))
