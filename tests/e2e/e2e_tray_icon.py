#!/usr/bin/env python3
"""The tray icon as a user meets it, on two real tray hosts.

XEmbed (trayer): the icon sits in the panel under the product's name; hovering shows its hint,
which grows when the link goes down ("Connected to the server" becomes "Not connected to the
server"); a right click opens a menu of the state, My print jobs and About (Close is not in it),
and About, chosen from the keyboard, opens the About box.

StatusNotifierItem (status-notifier-watcher and gtk-sni-tray-standalone on a private session
bus): the icon registers with the watcher, its title is the product's name, its tooltip tells
the connection state, and its exported menu holds the state (disabled) and About, and no
hidden Close."""

import os
import re
import shutil
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

PRODUCT = e2e.WINDOW_NAME
SYMBOLIC_ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                             "icons", "com.karvex.PravonaMiniClient-symbolic.svg")


def dark_share(shot):
    return shot.share((0, 0, shot.width, shot.height), lambda p: sum(p) < 200)


def tray_icon(s):
    """The client's icon window inside trayer's panel, as (id, name, width, height, x, y)."""
    deadline = time.monotonic() + 10 * e2e.SLOW
    while True:
        tree = s.window_tree()
        # The panel grows with the icons it takes.
        _, _, pw, ph, px, py = [w for w in tree if w[1] == "panel"][0]
        for window in tree:
            _, name, width, height, x, y = window
            inside = px <= x and x + width <= px + pw and py <= y and y + height <= py + ph
            if inside and width > 1 and name in (PRODUCT, "KarvexMiniClient"):
                return window
        e2e.check(time.monotonic() < deadline, f"no icon of the client in the tray: {tree}")
        time.sleep(0.1)


def wait_menu(s, client, icon):
    """The open tray menu: a visible window of the client named after the product, not the
    icon, the popup or a hint."""
    deadline = time.monotonic() + 5 * e2e.SLOW
    while True:
        out = s.xdotool("search", "--onlyvisible", "--pid", str(client.pid), check_result=False)
        for window in out.split():
            if window == icon[0]:
                continue
            types = s.window_types(window)
            if ("_NET_WM_WINDOW_TYPE_TOOLTIP" not in types and
                    s.xdotool("getwindowname", window).strip() == PRODUCT and
                    s.geometry(window)[2:] != (e2e.FORM_SIZE, e2e.FORM_SIZE)):
                return window
        e2e.check(time.monotonic() < deadline, "no tray menu opened; windows: " + ", ".join(
            f"{w} '{s.xdotool('getwindowname', w).strip()}' {s.geometry(w)} {s.window_types(w)}"
            for w in out.split()))
        time.sleep(0.05)


def hover_tip(s, client, icon):
    """Hovers over the icon until its hint shows; returns the hint's Screenshot."""
    deadline = time.monotonic() + 10 * e2e.SLOW
    tip = None
    while tip is None:
        # A pointer that rests on the icon after moving over it.
        for dx in (-3, 0):
            s.xdotool("mousemove", str(icon[4] + icon[2] // 2 + dx), str(icon[5] + icon[3] // 2))
            time.sleep(0.05)
        try:
            tip = s.wait_window_of(client.pid, "TOOLTIP", timeout=2)
        except e2e.ScenarioFailure:
            e2e.check(time.monotonic() < deadline, "the icon shows no hint")
            s.xdotool("mousemove", "600", "300")
            time.sleep(0.3)
    x, y, width, height = s.geometry(tip)
    shot = s.grab_area((x, y, width, height))
    s.xdotool("mousemove", "600", "300")
    return shot


def xembed(s):
    s.start_trayer()

    client = s.start_client()
    s.wait_log(r"Connection to BusinessServer 127\.0\.0\.1 is successfully established", 10)
    icon = tray_icon(s)
    print(f"trayer: icon window {icon[0]} '{icon[1]}' {icon[2]}x{icon[3]} at "
          f"{icon[4]},{icon[5]}")
    e2e.check(icon[1] == PRODUCT, f"the icon's title is '{icon[1]}', not the product's name")
    e2e.check("No system tray found" not in s.log_text(), "the log says there is no tray")

    connected_tip = hover_tip(s, client, icon)
    print(f"trayer: hint {connected_tip.width}x{connected_tip.height} while connected")
    e2e.check(connected_tip.height > 20 and dark_share(connected_tip) > 0.01,
              "the hint shows no text")
    # Two lines: the product and the state.
    mark = len(s.log_text())
    s.stop_sim()
    s.wait_log(r"Connection to BusinessServer 127\.0\.0\.1 (is lost|is closed|cannot be made)", 10,
               since=mark)
    lost_tip = hover_tip(s, client, icon)
    print(f"trayer: hint {lost_tip.width}x{lost_tip.height} after the link went down")
    e2e.check(lost_tip.width > connected_tip.width,
              "the hint did not change with the connection state")

    s.xdotool("mousemove", str(icon[4] + icon[2] // 2), str(icon[5] + icon[3] // 2),
              "click", "3")
    menu = wait_menu(s, client, icon)
    x, y, width, height = s.geometry(menu)
    print(f"trayer: menu {width}x{height} at {x},{y}")
    # Three rows and a separator: the state, My print jobs and About, no Close (an empty
    # menu is ~ 10 high).
    e2e.check(60 <= height <= 120, f"the menu is {height} pixels high")
    area = (max(0, x - 20), max(0, y - 20), min(e2e.SCREEN_WIDTH - max(0, x - 20), width + 60),
            e2e.SCREEN_HEIGHT - max(0, y - 20))
    shot = s.grab_area(area, keep_as=s.options.menu_shot)
    e2e.check(dark_share(shot) > 0.01, "the menu shows no text")

    # The state row takes no keys; the first one that does is My print jobs, then About.
    s.key("Down")
    s.key("Down")
    s.key("Return")
    about = s.wait_window_of(client.pid, "DIALOG", timeout=5)
    name = s.xdotool("getwindowname", about).strip()
    print(f"trayer: About box '{name}' {s.geometry(about)[2]}x{s.geometry(about)[3]}")
    e2e.check(name == PRODUCT, f"the About box is named '{name}'")
    s.xdotool("windowfocus", "--sync", about, check_result=False)
    s.key("Return")
    s.wait_window_gone(client.pid, about, "the About box")
    e2e.check(client.poll() is None, "the client ended")
    e2e._end(client)


def status_notifier(s):
    s.start_session_bus()
    s.start_helper("watcher", "status-notifier-watcher")
    s.start_helper("host", "gtk-sni-tray-standalone", "--bottom")
    watcher = ["--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
               "/StatusNotifierWatcher"]
    deadline = time.monotonic() + 15 * e2e.SLOW
    while "true" not in s.gdbus("call", *watcher, "--method",
                                "org.freedesktop.DBus.Properties.Get",
                                "org.kde.StatusNotifierWatcher",
                                "IsStatusNotifierHostRegistered", check_result=False):
        e2e.check(time.monotonic() < deadline, "the tray host did not register")
        time.sleep(0.1)

    # The desktop's icon theme has our symbolic icon, as the package installs it.
    icons = os.path.join(s.root, "share", "icons", "hicolor", "symbolic", "apps")
    os.makedirs(icons)
    shutil.copy(SYMBOLIC_ICON, icons)
    os.environ["XDG_DATA_DIRS"] = os.path.join(s.root, "share") + ":/usr/share"
    s.start_sim()
    mark = len(s.log_text())
    client = s.start_client()
    s.wait_log(r"Connection to BusinessServer 127\.0\.0\.1 is successfully established", 10,
               since=mark)
    deadline = time.monotonic() + 10 * e2e.SLOW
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
    item = ["--session", "--dest", service, "--object-path", path]

    def prop(name):
        return s.gdbus("call", *item, "--method", "org.freedesktop.DBus.Properties.Get",
                       "org.kde.StatusNotifierItem", name)

    title, tooltip, icon_name = prop("Title"), prop("ToolTip"), prop("IconName")
    print(f"status notifier: item {items[0]}, title {title.strip()}, icon name "
          f"{icon_name.strip()}")
    print(f"status notifier: tooltip {re.sub(r'byte 0x[0-9a-f]+, ', '', tooltip)[:200]}")
    e2e.check(f"'{PRODUCT}'" in title, f"the item's title is {title.strip()}")
    e2e.check("'com.karvex.PravonaMiniClient-symbolic'" in icon_name,
              f"the item's icon name is {icon_name.strip()}, not the theme's symbolic icon")
    e2e.check("Connected to the server" in tooltip, f"the tooltip is {tooltip.strip()[:200]}")
    menu_path = re.search(r"objectpath '([^']+)'", prop("Menu"))
    e2e.check(menu_path is not None, "the item exports no menu")
    layout = s.gdbus("call", "--session", "--dest", service, "--object-path", menu_path[1],
                     "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
    labels = re.findall(r"'label': <'([^']*)'>", layout)
    print(f"status notifier: menu labels {labels}")
    e2e.check(labels[:1] == ["Connected to the server"] and "About" in labels,
              f"the menu holds {labels}")
    e2e.check("Close" not in labels and "'visible': <false>" not in layout,
              "the menu exports an item the user cannot see")
    e2e.check("No system tray found" not in s.log_text(), "the log says there is no tray")
    e2e._end(client)


def scenario(s):
    for tool in ("trayer", "status-notifier-watcher", "gtk-sni-tray-standalone", "dbus-daemon", "gdbus", "xwininfo"):
        e2e.check(shutil.which(tool) is not None,
                  f"{tool} is missing (scripts/setup-deps installs it)")
    xembed(s)
    # One client per session: the second host gets a client of its own.
    status_notifier(s)


def add_arguments(parser):
    parser.add_argument("--menu-shot", help="write a picture of the open tray menu here (PNG)")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario, deadline=120, add_arguments=add_arguments))
