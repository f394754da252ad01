"""End-to-end harness: the real KarvexMiniClient on a private X server (Xvfb) against the real
karvex-sim-server on 127.0.0.1:10049, each run in fresh temporary folders.

A scenario is a function that gets a `Session`; `run_scenario` sets the session up, runs the
scenario under an overall deadline, prints what the simulator said and what the client logged when
it fails, and ends every process it started in any case.

Nothing here needs more than the standard library; the X side is driven with xdotool and xprop and
read with ImageMagick's import (screenshots as PPM) and xev (events with the moment they came).
"""

import argparse
import ctypes
import fcntl
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

WINDOW_NAME = "Karvex Pravona mini client"
SCREEN_WIDTH = 1920
SCREEN_HEIGHT = 1080
FORM_SIZE = 315
SERVER_PORT = 10049
LOG_NAME = "KarvexMiniClient.log"

# Points on the popup, relative to its top-left corner: the middle of each control.
OK_PICTURE = (275, 265)
CANCEL_PICTURE = (197, 265)
TAG_DATA_EDIT = (200, 163)
TAG_PASSWORD_EDIT = (200, 192)
KEEP_DETAILS_BOX = (108, 224)

# The buttons of a message from the server: the middle of each, and its area.
ACCEPT_BUTTON = (252, 270)  # also OK on a message and on a cost-center choice
DECLINE_BUTTON = (147, 270)
ACCEPT_AREA = (205, 252, 95, 36)
DECLINE_AREA = (100, 252, 95, 36)
COST_CENTER_CHOICE = (206, 224)

# Areas of the popup (left, top, width, height) that screenshots are compared over.
LOGO = (0, 0, 75, 75)
INFO_TEXT = (81, 10, 219, 65)
PAGES_TEXT = (55, 88, 139, 19)
PRICE_TEXT = (230, 88, 85, 19)
DOCUMENT_NAME = (0, 116, 315, 19)
PRINT_CODE = (0, 141, 315, 33)
USER_PICTURE = (75, 150, 24, 24)
FOOTER = (0, 302, 82, 13)

# Set in the network namespace the harness runs a scenario in.
NETNS_MARK = "KARVEX_E2E_NETNS"

# OK and Cancel on a credential request (left, top, width, height).
CANCEL_AREA = (172, 240, 50, 50)
OK_AREA = (250, 240, 50, 50)

# Under a sanitizer every step is several times slower.
SLOW = 4.0 if os.environ.get("KARVEX_E2E_SLOW") else 1.0


class ScenarioFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise ScenarioFailure(message)


def _die_with_parent():
    # A child outlives a harness that was killed (a CTest time-out) only until the harness dies.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _start(args, **kwargs):
    return subprocess.Popen(args, preexec_fn=_die_with_parent, **kwargs)


def _end(process, grace=5.0):
    """Ends a process we started: SIGTERM, then SIGKILL after the grace time. Returns its code."""
    if process is None:
        return None
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


class Screenshot:
    """One window's pixels, RGB, from `import -window ID ppm:-`."""

    def __init__(self, data):
        match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        check(match is not None, "the screenshot is not a PPM picture")
        self.width, self.height, maximum = (int(g) for g in match.groups())
        check(maximum == 255, f"unexpected PPM depth {maximum}")
        self.data = data
        self.pixels = data[match.end():]
        check(len(self.pixels) >= self.width * self.height * 3, "the screenshot is cut short")

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self.pixels[offset:offset + 3])

    def area(self, rect):
        left, top, width, height = rect
        return [self.pixel(x, y) for y in range(top, top + height)
                for x in range(left, left + width)]

    def share(self, rect, predicate):
        pixels = self.area(rect)
        return sum(1 for p in pixels if predicate(p)) / len(pixels)

    def same_area(self, other, rect):
        return self.area(rect) == other.area(rect)


def is_red(p):
    return p[0] > 200 and p[1] < 60 and p[2] < 60


def is_white(p):
    return min(p) > 200


def has_drawing(shot, rect):
    """Whether something (text, a picture) is drawn on the red background of that area."""
    return shot.share(rect, lambda p: not is_red(p)) > 0.01


class XEvents:
    """X events of one window as xev reports them, each stamped with time.monotonic() when its
    first line is read: for latencies finer than polling with xdotool can tell. A window's own
    events come with `masks` such as "keyboard"; the root window's "substructure" events tell
    when a top-level window is mapped (`window` None)."""

    SYNC_PROPERTY = "_KARVEX_E2E_SYNC"

    def __init__(self, session, window, masks):
        self.session = session
        self.window = window
        self.events = []  # [monotonic time, kind, text of the event's lines]
        self.changed = threading.Condition()
        args = ["xev", "-event", "property"]
        for mask in masks:
            args += ["-event", mask]
        args += ["-root"] if window is None else ["-id", window]
        self.process = _start(args, env={**os.environ, "DISPLAY": session.display},
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              errors="replace", bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        self._wait_selected()

    def _read(self):
        header = re.compile(r"^(\w+) event, serial ")
        for line in self.process.stdout:
            match = header.match(line)
            with self.changed:
                if match:
                    self.events.append([time.monotonic(), match.group(1), line])
                elif self.events and line.strip():
                    self.events[-1][2] += line
                self.changed.notify_all()

    def _wait_selected(self):
        # xev gives no sign that it listens: change a property of the window until it reports it.
        target = ["-root"] if self.window is None else ["-id", self.window]
        deadline = time.monotonic() + 5 * SLOW
        for attempt in range(1000):
            mark = self.mark()
            self.session.xprop(*target, "-f", self.SYNC_PROPERTY, "32c", "-set",
                               self.SYNC_PROPERTY, str(attempt))
            try:
                self.wait("PropertyNotify", self.SYNC_PROPERTY, 0.2, since=mark)
                return
            except ScenarioFailure:
                check(time.monotonic() < deadline, "xev did not start listening")

    def mark(self):
        with self.changed:
            return len(self.events)

    def wait(self, kind, pattern, timeout, since=0):
        """Waits for an event of that kind whose lines match pattern, from event `since` on.
        Returns (time, match)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout * SLOW
        with self.changed:
            while True:
                for at, event_kind, text in self.events[since:]:
                    match = regex.search(text) if event_kind == kind else None
                    if match:
                        return at, match
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ScenarioFailure(f"no X event {kind} /{pattern}/ within "
                                          f"{timeout * SLOW:.1f} s")
                self.changed.wait(left)

    def close(self):
        _end(self.process)


class OtherWindow(XEvents):
    """A window of another program: xev with a window of its own, top left, reporting the keys it
    gets. Stands for the program the user types in while a popup comes up."""

    def __init__(self, session, name):
        self.session = session
        self.events = []
        self.changed = threading.Condition()
        self.process = _start(["xev", "-name", name, "-geometry", "300x200+0+0",
                               "-event", "keyboard", "-event", "property", "-event", "focus"],
                              env={**os.environ, "DISPLAY": session.display},
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              errors="replace", bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        found = session.xdotool("search", "--sync", "--onlyvisible", "--name", f"^{name}$")
        self.window = found.split()[0]
        self._wait_selected()


class Session:
    """Temporary folders, Xvfb, the simulator and the client of one scenario."""

    def __init__(self, client_program, sim_program, machine=None, keep=False):
        self.client_program = client_program
        self.sim_program = sim_program
        self.keep = keep
        self.root = tempfile.mkdtemp(prefix="karvex-e2e-")
        self.data = os.path.join(self.root, "data")
        self.ini = os.path.join(self.data, "ini")
        self.machine_file = os.path.join(self.ini, "karvexclient.ini")
        self.config_home = os.path.join(self.root, "config")
        self.user_file = os.path.join(self.config_home, "karvex", "ini", "karvexclient.ini")
        self.log_file = os.path.join(self.data, "log", LOG_NAME)
        self.xvfb = None
        self.display = None
        self.sim = None
        self.sim_lines = []  # (monotonic time, line)
        self.sim_changed = threading.Condition()
        self.sim_errors = []
        self.clients = []
        self.watchers = []
        self.shots = 0
        # Set by a scenario before it starts the client, e.g. a scale or a session bus.
        self.extra_environment = {}
        for folder in ("config", "xdgdata", "runtime", "home", "data/ini"):
            os.makedirs(os.path.join(self.root, folder), mode=0o700, exist_ok=True)
        self.pre_shared_key = os.urandom(16).hex().upper()
        self.greeting = os.urandom(8).hex().upper()
        self.write_machine_file(machine or {})
        with open(os.path.join(self.ini, "logging.ini"), "w") as f:
            f.write("[debug]\nDebug Logging Enabled=1\n")

    # -- set-up -----------------------------------------------------------------------------

    def write_machine_file(self, general):
        lines = ["[connection]", "server address=127.0.0.1",
                 f"pre-shared key={self.pre_shared_key}", f"greeting={self.greeting}",
                 "[general]", "language=en"]
        lines += [f"{key}={value}" for key, value in general.items()]
        with open(self.machine_file, "w") as f:
            f.write("\n".join(lines) + "\n")

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS",
                            "XAUTHORITY", "SESSION_MANAGER", "QT_SCALE_FACTOR", "LANGUAGE")}
        env.update({
            "DISPLAY": self.display or "",
            "QT_QPA_PLATFORM": "xcb",
            "KarvexDataPath": self.data,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_DATA_HOME": os.path.join(self.root, "xdgdata"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "HOME": os.path.join(self.root, "home"),
            "LC_ALL": "C.UTF-8",
            "LANG": "C.UTF-8",
        })
        env.update(self.extra_environment)
        return env

    def start_display(self):
        read_end, write_end = os.pipe()
        self.xvfb = _start(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                            f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24", "-nolisten", "tcp",
                            "-noreset"],
                           pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                           stderr=open(os.path.join(self.root, "xvfb.log"), "w"))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        check(number.isdigit(), "Xvfb did not start (see xvfb.log)")
        self.display = ":" + number

    def start_sim(self, wait_listening=True):
        self.sim_lines.clear()
        self.sim = _start([self.sim_program, "--machine-file", self.machine_file,
                           "--show-tag-passwords"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, bufsize=1, cwd=self.root)
        threading.Thread(target=self._read_sim, args=(self.sim.stdout, False),
                         daemon=True).start()
        threading.Thread(target=self._read_sim, args=(self.sim.stderr, True),
                         daemon=True).start()
        if wait_listening:
            self.wait_sim(rf"^listening on 127\.0\.0\.1:{SERVER_PORT}$", 5,
                          why="the simulator to listen (is port 10049 taken?)")

    def _read_sim(self, stream, is_error):
        for line in stream:
            with self.sim_changed:
                target = self.sim_errors if is_error else self.sim_lines
                target.append((time.monotonic(), line.rstrip("\n")))
                self.sim_changed.notify_all()

    def stop_sim(self):
        """Ends the simulator the way an operator does (quit), and waits for it."""
        self.sim_request("quit")
        try:
            self.sim.wait(timeout=5 * SLOW)
        finally:
            _end(self.sim)

    def start_client(self, *args, wait_login=True):
        out = open(os.path.join(self.root, f"client{len(self.clients) + 1}.out"), "w")
        client = _start([self.client_program, *args], env=self.environment(),
                        stdout=out, stderr=subprocess.STDOUT, cwd=self.root)
        self.clients.append(client)
        if wait_login:
            self.wait_sim(r"^client \d+ received 7 GetCustomization$", 10,
                          why="the client to log in and ask for its customization")
        return client

    def close(self):
        for watcher in self.watchers:
            watcher.close()
        for helper in reversed(getattr(self, "helpers", [])):
            _end(helper)
        for client in self.clients:
            _end(client)
        if self.sim is not None:
            if self.sim.poll() is None:
                try:
                    self.sim.stdin.write("quit\n")
                    self.sim.stdin.flush()
                    self.sim.wait(timeout=3)
                except (OSError, subprocess.TimeoutExpired):
                    pass
            _end(self.sim)
        for bus in getattr(self, "buses", []):
            _end(bus)
        _end(self.xvfb)
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    # -- desktop services (tray hosts, notification daemons, a private session bus) -----------

    def start_helper(self, name, *args, env=None):
        """Starts a desktop program on the display (and the private bus, if any), logging into
        NAME.log in the temporary folder; ended with the session."""
        log = open(os.path.join(self.root, f"{name}.log"), "w")
        helper = _start(list(args), env={**self.environment(), **(env or {})}, stdout=log,
                        stderr=subprocess.STDOUT, cwd=self.root)
        self.helpers = getattr(self, "helpers", []) + [helper]
        return helper

    def start_trayer(self):
        """An XEmbed tray host (trayer) at the bottom right; waits for its panel."""
        self.start_helper("trayer", "trayer", "--edge", "bottom", "--align", "right",
                          "--widthtype", "request", "--height", "32", "--transparent", "false",
                          "--tint", "0x303030", "--SetDockType", "true")
        deadline = time.monotonic() + 10 * SLOW
        while not [w for w in self.window_tree() if w[1] == "panel"]:
            check(time.monotonic() < deadline, "trayer did not show its panel")
            time.sleep(0.1)

    def gdbus(self, *args, check_result=True):
        """gdbus on the private session bus; returns its output ("" on a failure not checked:
        a service may own its name a moment before it exports its objects)."""
        result = subprocess.run(["gdbus", *args], env=self.environment(), capture_output=True,
                                text=True, timeout=10 * SLOW)
        if result.returncode != 0 and not check_result:
            return ""
        if result.returncode != 0:
            raise ScenarioFailure(f"gdbus {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def window_tree(self):
        """Every window as (id, name, width, height, absolute x, absolute y), from xwininfo."""
        result = subprocess.run(["xwininfo", "-root", "-tree"],
                                env={**os.environ, "DISPLAY": self.display},
                                capture_output=True, text=True, timeout=10 * SLOW)
        windows = []
        for line in result.stdout.splitlines():
            match = re.match(r'\s*(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)).*?'
                             r'(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)', line)
            if match:
                windows.append((str(int(match[1], 16)), match[2] or "", int(match[3]),
                                int(match[4]), int(match[5]), int(match[6])))
        return windows

    def window_types(self, window):
        """The window's _NET_WM_WINDOW_TYPE atoms, e.g. ["_NET_WM_WINDOW_TYPE_TOOLTIP"]."""
        return re.findall(r"_NET_WM_WINDOW_TYPE_\w+", self.xprop("-id", window,
                                                               "_NET_WM_WINDOW_TYPE"))

    def wait_window_of(self, pid, kind, timeout=5.0):
        """Waits for a visible window of the process with the window type KIND (e.g. "TOOLTIP",
        "POPUP_MENU", "DIALOG"); returns its id."""
        deadline = time.monotonic() + timeout * SLOW
        while True:
            out = self.xdotool("search", "--onlyvisible", "--pid", str(pid), check_result=False)
            for window in out.split():
                if f"_NET_WM_WINDOW_TYPE_{kind}" in self.window_types(window):
                    return window
            check(time.monotonic() < deadline,
                  f"no {kind} window of the client within {timeout * SLOW:.1f} s")
            time.sleep(0.05)

    def wait_window_gone(self, pid, window, what, timeout=5.0):
        """Waits until that window of the process is no longer visible."""
        deadline = time.monotonic() + timeout * SLOW
        while window in self.xdotool("search", "--onlyvisible", "--pid", str(pid),
                                     check_result=False).split():
            check(time.monotonic() < deadline, f"{what} did not close")
            time.sleep(0.05)

    def grab_area(self, rect, keep_as=None):
        """A Screenshot of a screen area (x, y, width, height); also written to keep_as (PNG)."""
        x, y, width, height = rect
        env = {**os.environ, "DISPLAY": self.display}
        result = subprocess.run(["import", "-window", "root", "-crop",
                                 f"{width}x{height}+{x}+{y}", "-depth", "8", "ppm:-"],
                                env=env, capture_output=True, timeout=10 * SLOW)
        check(result.returncode == 0, f"import failed: {result.stderr.decode().strip()}")
        if keep_as:
            subprocess.run(["convert", "ppm:-", keep_as], input=result.stdout, check=True)
        return Screenshot(result.stdout)

    # -- the simulator ----------------------------------------------------------------------

    def sim_request(self, line):
        self.sim.stdin.write(line + "\n")
        self.sim.stdin.flush()

    def sim_mark(self):
        with self.sim_changed:
            return len(self.sim_lines)

    def wait_sim(self, pattern, timeout, since=0, why=None):
        """Waits for a simulator output line matching pattern from line `since` on.
        Returns (time, match)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout * SLOW
        with self.sim_changed:
            while True:
                for at, line in self.sim_lines[since:]:
                    match = regex.search(line)
                    if match:
                        return at, match
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ScenarioFailure(
                        f"no simulator line /{pattern}/ within {timeout * SLOW:.1f} s"
                        + (f" (waiting for {why})" if why else ""))
                self.sim_changed.wait(left)

    def sim_lines_since(self, since):
        with self.sim_changed:
            return [line for _, line in self.sim_lines[since:]]

    # -- the client's log -------------------------------------------------------------------

    def log_text(self):
        try:
            with open(self.log_file, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, timeout, since=0):
        """Waits for a log line matching pattern past character offset `since` (the writer
        thread flushes about once a second). Returns the match."""
        regex = re.compile(pattern, re.MULTILINE)
        deadline = time.monotonic() + timeout * SLOW
        while True:
            match = regex.search(self.log_text(), since)
            if match:
                return match
            check(time.monotonic() < deadline,
                  f"no log line /{pattern}/ within {timeout * SLOW:.1f} s")
            time.sleep(0.1)

    # -- the X display ----------------------------------------------------------------------

    def xdotool(self, *args, check_result=True):
        result = subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display},
                                capture_output=True, text=True, timeout=10 * SLOW)
        if check_result and result.returncode != 0:
            raise ScenarioFailure(f"xdotool {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def xprop(self, *args):
        result = subprocess.run(["xprop", *args], env={**os.environ, "DISPLAY": self.display},
                                capture_output=True, text=True, timeout=10 * SLOW)
        if result.returncode != 0:
            raise ScenarioFailure(f"xprop {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def watch(self, window=None, masks=("substructure",)):
        """Starts an XEvents watcher of a window (None: the root window's top-level windows)."""
        watcher = XEvents(self, window, masks)
        self.watchers.append(watcher)
        return watcher

    def other_window(self, name="karvex-e2e-other"):
        """Starts another program's window (OtherWindow); ended with the session."""
        window = OtherWindow(self, name)
        self.watchers.append(window)
        return window

    def focused_window(self):
        """The X window that has the keyboard focus, as a decimal id."""
        return self.xdotool("getwindowfocus", "-f").strip()

    def focus(self, window):
        self.xdotool("windowfocus", "--sync", window)

    def wait_focus(self, window, timeout=3.0):
        deadline = time.monotonic() + timeout * SLOW
        while self.focused_window() != window:
            check(time.monotonic() < deadline,
                  f"window {window} did not get the keyboard within {timeout * SLOW:.1f} s "
                  f"(it is at {self.focused_window()})")
            time.sleep(0.01)

    def visible_popups(self):
        out = self.xdotool("search", "--onlyvisible", "--name", f"^{WINDOW_NAME}$",
                           check_result=False)
        return [line for line in out.split() if line.isdigit()]

    def wait_popup(self, timeout=3.0, since=None):
        """Waits until the popup is mapped; returns (window id, monotonic time first seen)."""
        deadline = time.monotonic() + timeout * SLOW
        while True:
            windows = self.visible_popups()
            seen = time.monotonic()
            if windows:
                check(len(windows) == 1, f"more than one popup on screen: {windows}")
                return windows[0], seen
            check(seen < deadline, f"no popup within {timeout * SLOW:.1f} s")
            time.sleep(0.005)

    def wait_popup_gone(self, timeout=2.0):
        deadline = time.monotonic() + timeout * SLOW
        while self.visible_popups():
            check(time.monotonic() < deadline,
                  f"the popup is still on screen after {timeout * SLOW:.1f} s")
            time.sleep(0.02)

    def geometry(self, window):
        values = dict(line.split("=", 1) for line in
                      self.xdotool("getwindowgeometry", "--shell", window).split())
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def click(self, window, point):
        self.xdotool("mousemove", "--window", window, str(point[0]), str(point[1]),
                     "click", "1")

    def type_into(self, window, point, text):
        self.click(window, point)
        self.xdotool("type", "--delay", "15", text)

    def key(self, name):
        self.xdotool("key", name)

    # Points at the popup's left and right edges where nothing is ever drawn on the red.
    BACKGROUND_POINTS = ((2, 130), (313, 130))

    def start_session_bus(self):
        """A private D-Bus session bus for this scenario's client (and the accessibility bus
        it starts on demand); its address is also set in this process. Returns the address."""
        read_end, write_end = os.pipe()
        bus = _start(["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
                     pass_fds=(write_end,), env={**os.environ, "DISPLAY": self.display or ""},
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.buses = getattr(self, "buses", []) + [bus]
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            address = pipe.readline().strip()
        check(address, "dbus-daemon did not start")
        self.extra_environment["DBUS_SESSION_BUS_ADDRESS"] = address
        self.bus_address = address
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ["DISPLAY"] = self.display
        return address

    def grab_scaled(self, window, scale, timeout=3.0):
        """The popup's pixels at a scale (its size is FORM_SIZE * scale device pixels), once
        two grabs in a row agree and its background is red."""
        deadline = time.monotonic() + timeout * SLOW
        previous = None
        while True:
            result = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"],
                                    env={**os.environ, "DISPLAY": self.display},
                                    capture_output=True, timeout=10 * SLOW)
            check(result.returncode == 0, f"import failed: {result.stderr.decode().strip()}")
            shot = Screenshot(result.stdout)
            painted = all(is_red(shot.pixel(x * scale, y * scale))
                          for x, y in self.BACKGROUND_POINTS)
            if painted and previous is not None and previous.pixels == shot.pixels:
                return shot
            check(time.monotonic() < deadline, "the popup was not painted in time")
            previous = shot if painted else None
            time.sleep(0.03)

    def screenshot(self, window, timeout=3.0):
        """The popup's pixels once it is painted: a window is mapped before the client has drawn
        it, so grabs are repeated until the background is red and two grabs in a row agree."""
        deadline = time.monotonic() + timeout * SLOW
        previous = None
        while True:
            shot = self._grab(window)
            painted = all(is_red(shot.pixel(x, y)) for x, y in self.BACKGROUND_POINTS)
            if painted and previous is not None and previous.pixels == shot.pixels:
                break
            if time.monotonic() >= deadline:
                break  # the checks that follow tell what is wrong with it
            previous = shot if painted else None
            time.sleep(0.03)
        if self.keep:
            self.shots += 1
            with open(os.path.join(self.root, f"shot{self.shots}.ppm"), "wb") as f:
                f.write(shot.data)
        return shot

    def _grab(self, window):
        result = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"],
                                env={**os.environ, "DISPLAY": self.display},
                                capture_output=True, timeout=10 * SLOW)
        check(result.returncode == 0, f"import failed: {result.stderr.decode().strip()}")
        shot = Screenshot(result.stdout)
        check((shot.width, shot.height) == (FORM_SIZE, FORM_SIZE),
              f"the screenshot is {shot.width}x{shot.height}, not the popup")
        return shot

    # -- popups as a user sees them ---------------------------------------------------------

    def expect_popup_in_place(self, window):
        expected = (SCREEN_WIDTH - FORM_SIZE, SCREEN_HEIGHT - FORM_SIZE, FORM_SIZE, FORM_SIZE)
        check(self.geometry(window) == expected,
              f"popup at {self.geometry(window)}, expected bottom right {expected}")

    def send_and_show(self, request, sent_pattern):
        """Sends a request and waits for its popup; returns (window, latency in seconds from the
        simulator reporting the command written to the popup being mapped)."""
        mark = self.sim_mark()
        self.sim_request(request)
        sent_at, _ = self.wait_sim(sent_pattern, 3, since=mark, why=request)
        window, seen_at = self.wait_popup()
        return window, seen_at - sent_at


def print_latencies(name, latencies):
    values = sorted(latencies)
    print(f"{name}: {len(values)} popups, median {statistics.median(values) * 1000:.0f} ms, "
          f"max {values[-1] * 1000:.0f} ms "
          f"({', '.join(f'{v * 1000:.0f}' for v in latencies)} ms)")


def _bring_loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(sock, SIOCGIFFLAGS, request)[:18])[1]
        fcntl.ioctl(sock, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


def _in_own_network():
    """Runs this scenario again in a network namespace of its own, where 127.0.0.1:10049 is
    ours alone: a simulator or server that someone else runs on this machine neither blocks the
    port nor meets our client. Returns the exit code, or None where namespaces are not allowed
    (the scenario then runs here, on the machine's loopback)."""
    if os.environ.get(NETNS_MARK) or shutil.which("unshare") is None:
        return None
    namespace = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    probe = subprocess.run(namespace + ["true"], capture_output=True)
    if probe.returncode != 0:
        return None
    return _start(namespace + [sys.executable, *sys.argv],
                  env={**os.environ, NETNS_MARK: "1"}).wait()


def _hold_machine_port():
    """Without a network namespace the scenarios share the machine's port 10049: each waits for
    the others here, for its whole run (the lock goes with the process)."""
    lock = open(os.path.join(tempfile.gettempdir(), f"karvex-e2e-port-{SERVER_PORT}.lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def run_scenario(scenario, machine=None, deadline=30, add_arguments=None):
    """Command line of every scenario script: --client PROGRAM --sim PROGRAM [--keep], and what
    add_arguments(parser) adds; the scenario finds the parsed options in session.options."""
    parser = argparse.ArgumentParser(description=scenario.__doc__)
    parser.add_argument("--client", required=True, help="the KarvexMiniClient program")
    parser.add_argument("--sim", required=True, help="the karvex-sim-server program")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    if add_arguments is not None:
        add_arguments(parser)
    options = parser.parse_args()
    code = _in_own_network()
    if code is not None:
        return code
    if os.environ.get(NETNS_MARK):
        _bring_loopback_up()
    else:
        port_lock = _hold_machine_port()  # noqa: F841 (held until the process ends)
    for tool in ("Xvfb", "xdotool", "xprop", "xev", "import"):
        if shutil.which(tool) is None:
            print(f"FAIL: {tool} is missing (scripts/setup-deps installs it)")
            return 1

    def on_alarm(*_):
        raise ScenarioFailure(f"the scenario ran longer than {deadline * SLOW:.0f} s")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    session = Session(os.path.abspath(options.client), os.path.abspath(options.sim), machine,
                      options.keep)
    session.options = options
    started = time.monotonic()
    try:
        signal.alarm(int(deadline * SLOW))
        session.start_display()
        session.start_sim()
        scenario(session)
        signal.alarm(0)
        print(f"PASS ({time.monotonic() - started:.1f} s)")
        return 0
    except Exception as failure:  # every failure gets the diagnostics
        signal.alarm(0)
        kind = "" if isinstance(failure, ScenarioFailure) else type(failure).__name__ + ": "
        print(f"FAIL: {kind}{failure}")
        print("--- simulator output ---")
        for _, line in session.sim_lines:
            print("  " + line)
        for _, line in session.sim_errors:
            print("  stderr: " + line)
        print("--- client log ---")
        print(session.log_text())
        if options.keep:
            print(f"--- kept {session.root} ---")
        return 1
    finally:
        signal.alarm(0)
        session.close()
