#!/usr/bin/env python3
"""The balance in trayer's menu and hint: the client asks for the customer info (12) each time
the menu opens; once the server's account answers, the menu gains the personal and budget
balance rows at its top (and stays on the screen as it grows) and the hint two lines; a new
balance set at the server shows in the personal row the next time the menu opens, and nothing
else in the menu changes."""

import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_tray_icon as tray  # noqa: E402
import karvex_e2e as e2e  # noqa: E402


def open_menu(s, client, icon):
    """Opens the menu with a right click; waits for the client to ask for the customer info.
    Returns (menu window, simulator mark). A click right after the menu closed may be taken
    for the end of that menu, as a user's would: then it is clicked again."""
    mark = s.sim_mark()
    for attempt in range(5):
        s.xdotool("mousemove", str(icon[4] + icon[2] // 2), str(icon[5] + icon[3] // 2),
                  "click", "3")
        deadline = time.monotonic() + 1.0 * e2e.SLOW
        while time.monotonic() < deadline:
            out = s.xdotool("search", "--onlyvisible", "--pid", str(client.pid),
                            check_result=False)
            if [w for w in out.split() if w != icon[0]]:
                menu = tray.wait_menu(s, client, icon)
                s.wait_sim(r"^client 1 received 12 GetCustomerInfo$", 3, since=mark,
                           why="the client to ask for the balance as the menu opens")
                return menu, mark
            time.sleep(0.05)
    raise e2e.ScenarioFailure("the menu did not open")


def close_menu(s, client, menu):
    s.key("Escape")
    s.wait_window_gone(client.pid, menu, "the menu", timeout=3)


def wait_menu_shot(s, menu, accept, what):
    """The menu's picture once accept(geometry, shot) holds."""
    deadline = time.monotonic() + 5 * e2e.SLOW
    while True:
        geometry = s.geometry(menu)
        shot = s.grab_area(geometry)
        if accept(geometry, shot):
            return geometry, shot
        e2e.check(time.monotonic() < deadline, f"the menu did not show {what}")
        time.sleep(0.05)


def changed_rows(before, after):
    return [y for y in range(before.height)
            if not before.same_area(after, (0, y, before.width, 1))]


def scenario(s):
    s.start_trayer()
    # No account yet: the simulator leaves the customer info unanswered.
    client = s.start_client()
    s.wait_sim(r"^client 1 received 12 GetCustomerInfo$", 5, why="the customer info at login")
    icon = tray.tray_icon(s)
    plain_tip = tray.hover_tip(s, client, icon)
    menu, _ = open_menu(s, client, icon)
    plain_height = s.geometry(menu)[3]
    close_menu(s, client, menu)

    s.sim_request('account 4711 2 "12.50 EUR" "40.00 EUR" en')
    menu, mark = open_menu(s, client, icon)
    s.wait_sim(r"^client 1 sent 1012 CustomerInfo ", 3, since=mark)
    # Rows that come while the menu is open show at the latest when it opens again.
    deadline = time.monotonic() + 5 * e2e.SLOW
    while s.geometry(menu)[3] <= plain_height:
        e2e.check(time.monotonic() < deadline, "the menu shows no balance rows")
        close_menu(s, client, menu)
        menu, mark = open_menu(s, client, icon)
    geometry, first = wait_menu_shot(s, menu, lambda g, shot: True, "its rows")
    grown = geometry[3] - plain_height
    print(f"balance menu: {plain_height} pixels high without a balance, {geometry[3]} with it")
    e2e.check(grown >= 30, f"the menu grew by {grown} pixels, not by two rows")
    e2e.check(geometry[0] + geometry[2] <= e2e.SCREEN_WIDTH and
              geometry[1] + geometry[3] <= e2e.SCREEN_HEIGHT,
              f"the grown menu {geometry} reaches past the screen's edge")
    close_menu(s, client, menu)
    balance_tip = tray.hover_tip(s, client, icon)
    print(f"balance hint: {plain_tip.height} pixels high without a balance, "
          f"{balance_tip.height} with it")
    e2e.check(balance_tip.height >= plain_tip.height + 20,
              "the hint did not gain the balance lines")

    # A new personal balance of the same width at the server: the top row changes, nothing
    # below it.
    s.sim_request('account 4711 2 "97.25 EUR" "40.00 EUR" en')
    menu, mark = open_menu(s, client, icon)
    s.wait_sim(r"^client 1 sent 1012 CustomerInfo ", 3, since=mark)
    geometry, second = wait_menu_shot(
        s, menu, lambda g, shot: g[2:] != (first.width, first.height) or changed_rows(first, shot),
        "the new balance")
    e2e.check(geometry[2:] == (first.width, first.height),
              f"the menu changed its size from {first.width}x{first.height} to {geometry[2:]}")
    rows = changed_rows(first, second)
    print(f"new balance: rows {rows[0]}..{rows[-1]} of {geometry[3]} changed")
    e2e.check(rows[-1] < grown // 2 + 4,
              f"rows below the personal balance changed (down to row {rows[-1]})")
    close_menu(s, client, menu)
    e2e.check(client.poll() is None, "the client ended")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario, deadline=60))
