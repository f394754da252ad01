#!/usr/bin/env python3
"""The real KarvexMiniClient without a display: --help, --version, --provision, --check,
--status and the switches that write the settings work over a remote shell (DISPLAY and
QT_QPA_PLATFORM unset), unknown options are errors, and every client run that gets as far as its
log writes STARTED first and STOPPED last. --check and --status meet the real simulator, on a
loopback address of their own (127.x.y.z) at the client's port, so they never meet another test's
simulator."""

import argparse
import os
import queue
import random
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True

CLIENT = None
VERSION = None
SIM = None
PORT = 10049
HELP_TEXT = ("available switches: -language <languagecode>, -allowdetailsstorage, "
             "-server <serveraddress>\n")
KEY = "00112233445566778899AABBCCDDEEFF"


class EntryTest(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="karvex-entry-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.data = os.path.join(self.root, "data")
        self.machine_file = os.path.join(self.data, "ini", "karvexclient.ini")
        self.log_file = os.path.join(self.data, "log", "KarvexMiniClient.log")
        for folder in ("config", "xdgdata", "runtime", "home"):
            os.makedirs(os.path.join(self.root, folder), mode=0o700)

    def environment(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE")}
        env.update({
            "KarvexDataPath": self.data,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DATA_HOME": os.path.join(self.root, "xdgdata"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "HOME": os.path.join(self.root, "home"),
        })
        env.update(extra)
        return env

    def run_client(self, *args, timeout=30, preexec_fn=None, **extra):
        return subprocess.run([CLIENT, *args], env=self.environment(**extra),
                              capture_output=True, text=True, timeout=timeout,
                              preexec_fn=preexec_fn)

    def write_machine(self, text):
        os.makedirs(os.path.dirname(self.machine_file), exist_ok=True)
        with open(self.machine_file, "w") as f:
            f.write(text)

    # -- the simulator on a loopback address of its own ------------------------------------

    def free_loopback(self):
        """A loopback address nothing listens on at the client's port."""
        while True:
            address = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
            with socket.socket() as probe:
                probe.settimeout(1)
                if probe.connect_ex((address, PORT)) != 0:
                    return address

    def start_sim(self, machine_file, *options):
        """The simulator at a fresh loopback address and the client's port; (process, address)."""
        for _ in range(5):
            address = self.free_loopback()
            sim = subprocess.Popen([SIM, "--host", address, "--port", str(PORT), "--machine-file",
                                    machine_file, *options],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, bufsize=1)
            line = sim.stdout.readline()
            if line == f"listening on {address}:{PORT}\n":
                self.addCleanup(self.stop_sim, sim)
                # Read on a thread of its own, so that a wait for a line has a deadline.
                sim.lines = queue.Queue()
                threading.Thread(target=self.read_lines, args=(sim,), daemon=True).start()
                return sim, address
            sim.kill()
            sim.wait()
        self.fail("the simulator did not start")

    @staticmethod
    def read_lines(sim):
        try:
            for line in sim.stdout:
                sim.lines.put(line)
        except ValueError:  # closed by stop_sim
            pass

    @staticmethod
    def stop_sim(sim):
        if sim.poll() is None:
            try:
                sim.stdin.write("quit\n")
                sim.stdin.flush()
            except OSError:
                pass
            try:
                sim.wait(timeout=10)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait()
        for stream in (sim.stdin, sim.stdout, sim.stderr):
            stream.close()

    @staticmethod
    def wait_line(sim, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = sim.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"the simulator never said {pattern!r}") from None
            if re.search(pattern, line):
                return line

    def machine(self):
        with open(self.machine_file, encoding="utf-8") as f:
            return f.read()

    def log_lines(self):
        """The log's records (the writer's own file header aside)."""
        with open(self.log_file, encoding="utf-8", newline="") as f:
            text = f.read()
        self.assertTrue(text.endswith("\r\n"), repr(text[-40:]))
        return [line for line in text.split("\r\n") if "|" in line]

    def test_help_and_version_need_no_display(self):
        for args in (["--help"], ["-h"], ["-server", "x", "--help"]):
            with self.subTest(args=args):
                result = self.run_client(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("--provision", result.stdout)
                self.assertIn("-server <serveraddress>", result.stdout)
                self.assertEqual(result.stderr, "")
        for args in (["--version"], ["-V"]):
            with self.subTest(args=args):
                result = self.run_client(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, f"KarvexMiniClient {VERSION}\n", ""))
        self.assertFalse(os.path.exists(self.data), "help and version touch no file")

    def test_provisioning_good_and_bad_values(self):
        os.makedirs(os.path.dirname(self.machine_file))
        kept = "; by hand\n[general]\ndetails popup timeout (ms)=900\n"
        key_file = os.path.join(self.root, "psk")
        with open(key_file, "w") as f:
            f.write(f"\n {KEY.lower()} \n")
        os.chmod(key_file, 0o600)
        cases = [
            (["--server", "print.example.org", "--pre-shared-key-file", key_file,
              "--greeting", "0102030405060708", "--language", "de",
              "--allow-details-storage", "0"], 0),
            (["--server", "2001:db8::10"], 0),
            (["--server", "10.0.0.300"], 2),
            (["--server", "$(reboot)"], 2),
            (["--greeting", "xyz"], 2),
            (["--language", "de;x"], 2),
            (["--allow-details-storage", "2"], 2),
            (["--pre-shared-key-file", os.path.join(self.root, "none")], 2),
            ([], 2),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                with open(self.machine_file, "w") as f:
                    f.write(kept)
                result = self.run_client("--provision", *args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertNotIn(KEY.lower(), result.stdout + result.stderr)
                if code == 0:
                    self.assertEqual(result.stderr, "")
                    self.assertTrue(self.machine().startswith(kept), self.machine())
                    for value in args[1::2]:
                        if value != key_file:
                            self.assertIn(value, result.stdout)
                            self.assertIn("=" + value + "\n", self.machine())
                else:
                    self.assertEqual(result.stdout, "")
                    self.assertTrue(result.stderr.startswith("KarvexMiniClient --provision: "),
                                    result.stderr)
                    self.assertEqual(self.machine(), kept)
        self.assertFalse(os.path.exists(self.log_file), "provisioning starts no client")

    def test_provisioning_needs_the_right_to_write(self):
        if os.geteuid() == 0 and not hasattr(os, "setuid"):
            self.skipTest("cannot drop root's rights")
        os.makedirs(os.path.dirname(self.machine_file))
        with open(self.machine_file, "w") as f:
            f.write("[connection]\nserver address=kept\n")
        os.chmod(self.root, 0o755)
        os.chmod(self.data, 0o755)
        os.chmod(os.path.dirname(self.machine_file), 0o755)
        os.chmod(self.machine_file, 0o644)
        # Root may write anything: the run takes the unprivileged user's id.
        demote = (lambda: (os.setgid(65534), os.setuid(65534))) if os.geteuid() == 0 else None
        if demote is None:
            os.chmod(os.path.dirname(self.machine_file), 0o555)
            os.chmod(self.machine_file, 0o444)
        # The program is copied where the other user can run it: the build may sit in a folder
        # only its owner enters (a clone under /root).
        client = CLIENT
        if demote is not None:
            client = os.path.join(self.root, os.path.basename(CLIENT))
            shutil.copy2(CLIENT, client)
            os.chmod(client, 0o755)
        result = subprocess.run([client, "--provision", "--server", "new.example.org"],
                                env=self.environment(), capture_output=True, text=True,
                                timeout=30, preexec_fn=demote)
        self.assertEqual(result.returncode, 2)
        self.assertRegex(result.stderr, r"^KarvexMiniClient --provision: cannot write "
                         + re.escape(self.machine_file) + r": .*Permission denied")
        self.assertEqual(self.machine(), "[connection]\nserver address=kept\n")

    def test_switches_that_write_save_then_say_there_is_no_display(self):
        cases = [
            ({}, "no display is available to start the client"),
            ({"QT_QPA_PLATFORM": "offscreen"}, "the client does not start without a display"),
        ]
        for extra, reason in cases:
            with self.subTest(platform=extra.get("QT_QPA_PLATFORM", "(unset)")):
                shutil.rmtree(self.data, ignore_errors=True)
                result = self.run_client("-server", "host1", "/LANGUAGE:nl", **extra)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"KarvexMiniClient: settings saved; {reason}\n")
                self.assertIn("server address=host1\n", self.machine())
                self.assertIn("language=nl\n", self.machine())
                lines = self.log_lines()
                self.assertRegex(lines[0], r"MSG.*STARTED KarvexMiniClient " + re.escape(VERSION))
                self.assertRegex(lines[-1], r"MSG.*STOPPED KarvexMiniClient " + re.escape(VERSION))

    def test_help_switch_prints_without_a_visible_display(self):
        for extra in ({}, {"QT_QPA_PLATFORM": "offscreen"}):
            with self.subTest(platform=extra.get("QT_QPA_PLATFORM", "(unset)")):
                shutil.rmtree(self.data, ignore_errors=True)
                result = self.run_client("-?", "-server", "host2", **extra)
                self.assertEqual((result.returncode, result.stdout), (0, HELP_TEXT), result.stderr)
                self.assertIn("server address=host2\n", self.machine())

    def test_no_display_and_no_switch_ends_with_a_message(self):
        result = self.run_client()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         "KarvexMiniClient: no display is available to start the client\n")
        lines = self.log_lines()
        self.assertRegex(lines[0], r"\| STARTED KarvexMiniClient ")
        self.assertRegex(lines[-1], r"\| STOPPED KarvexMiniClient ")

    def test_a_switch_that_cannot_save_fails_clearly(self):
        # A folder where the machine file should be: no one can write it.
        os.makedirs(self.machine_file)
        result = self.run_client("-allowdetailsstorage")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, "")
        # A folder is not a settings file: it is neither read nor written.
        self.assertTrue(result.stderr.startswith("KarvexMiniClient: cannot read "
                                                 + self.machine_file + ": not a regular file"),
                        result.stderr)
        lines = self.log_lines()
        self.assertRegex(lines[0], r"\| STARTED KarvexMiniClient ")
        self.assertRegex(lines[-2], r"ERR.*The command line's settings could not be saved")
        self.assertRegex(lines[-1], r"\| STOPPED KarvexMiniClient ")

    # -- provisioning takes only sane input ---------------------------------------------------

    def test_provisioning_makes_a_missing_machine_file(self):
        self.assertFalse(os.path.exists(self.data))
        old_mask = os.umask(0o077)
        try:
            result = self.run_client("--provision", "--server", "print.example.org")
        finally:
            os.umask(old_mask)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.machine(), "[connection]\nserver address=print.example.org\n")
        for path, mode in ((self.data, 0o755), (os.path.dirname(self.machine_file), 0o755),
                           (self.machine_file, 0o644)):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, path)

    def test_a_key_file_must_be_a_small_regular_file(self):
        """A FIFO made dpkg --configure wait forever, /dev/zero was read until memory ran out:
        each is refused at once, within a bounded address space."""
        self.write_machine("[connection]\nserver address=kept\n")
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo, 0o600)
        large = os.path.join(self.root, "large")
        with open(large, "w") as f:
            f.write(KEY + " " * 4096)
        folder = os.path.join(self.root, "folder")
        os.mkdir(folder)
        cases = [
            (fifo, "not a regular file"),
            ("/dev/zero", "not a regular file"),
            (folder, "not a regular file"),
            (large, "larger than 4096 bytes"),
            (os.path.join(self.root, "missing"), "No such file or directory"),
        ]
        limit = 1 << 30

        def bounded():
            # AddressSanitizer reserves far more address space than any limit that would catch
            # a runaway read: an instrumented program runs unbounded (the sanitizer still ends
            # one that reads until memory runs out).
            with open(CLIENT, "rb") as program:
                if b"__asan_init" in program.read():
                    return
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        for key_file, reason in cases:
            with self.subTest(key_file=key_file):
                try:
                    result = self.run_client("--provision", "--pre-shared-key-file", key_file,
                                             timeout=20, preexec_fn=bounded)
                except subprocess.TimeoutExpired:
                    self.fail("the key file was waited on")
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr,
                                 f'KarvexMiniClient --provision: cannot read the pre-shared key '
                                 f'file "{key_file}": {reason}\n')
                self.assertEqual(self.machine(), "[connection]\nserver address=kept\n")

    # -- unknown options ----------------------------------------------------------------------

    def test_unknown_options_and_switches_are_errors(self):
        cases = [
            (["--stauts"], 'unknown option "--stauts"'),
            (["-sever", "host1"], 'unknown switch "-sever"'),
            (["-server", "host1", "/tmp/file"], 'unknown switch "/tmp/file"'),
            (["--check", "--status"], "--check and --status are given together"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                result = self.run_client(*args, QT_QPA_PLATFORM="offscreen")
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith(f"KarvexMiniClient: {error}\n\nUsage: "),
                                result.stderr)
                self.assertIn("--status", result.stderr)
                self.assertFalse(os.path.exists(self.data), "no client started, nothing saved")

    # -- --check ------------------------------------------------------------------------------

    def check(self, *args):
        result = self.run_client("--check", *args, timeout=60)
        self.assertEqual(result.stderr, "")
        self.assertNotIn(KEY, result.stdout)
        return result.returncode, result.stdout

    def test_check_against_the_simulator(self):
        sim_file = os.path.join(self.root, "sim.ini")
        with open(sim_file, "w") as f:
            f.write(f"[connection]\npre-shared key={KEY}\n")
        sim, address = self.start_sim(sim_file)
        _, account_address = self.start_sim(sim_file, "--demo-account")
        wrong_key = "F" * 32
        cases = [
            ("right key", address, KEY, None, 0,
             [f"resolved: {address} -> {address}",
              f"connect: {address} port {PORT}: connected in ",
              "handshake: greeting answered with a session key",
              "login: accepted: the server kept the connection open for 2 s",
              "result: the client can log in"]),
            ("right key, a server that answers", account_address, KEY, None, 0,
             ["login: accepted: the server answered with command 1012"]),
            ("wrong key", address, wrong_key, None, 7,
             ["handshake: greeting answered with a session key",
              "login: the server closed the connection after the login",
              "the pre-shared key differs from the server's",
              "result: the client cannot log in"]),
            ("wrong greeting", address, KEY, "0102030405060708", 7,
             ["handshake: the server closed the connection after the greeting",
              "the greeting differs from the server's"]),
            ("no key", address, "", None, 3,
             ["pre-shared key: missing: the client does not connect without one"]),
        ]
        for name, host, key, greeting, code, lines in cases:
            with self.subTest(name):
                machine = f"[connection]\nserver address={host}\npre-shared key={key}\n"
                if greeting:
                    machine += f"greeting={greeting}\n"
                self.write_machine(machine)
                returncode, out = self.check()
                self.assertEqual(returncode, code, out)
                for line in lines:
                    self.assertIn(line, out)
                if key:
                    self.assertNotIn(key, out)
                self.assertEqual(self.machine(), machine, "--check writes nothing")
        self.wait_line(sim, r"closed: wrong greeting proof")
        self.wait_line(sim, r"closed: wrong greeting$")
        self.assertFalse(os.path.exists(os.path.join(self.data, "log")), "and starts no log")

    def test_check_names_the_cause_when_there_is_no_server(self):
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent_address = self.free_loopback()
        silent.bind((silent_address, PORT))
        silent.listen(8)
        cases = [
            ("nothing listens", self.free_loopback(), 5, "refused"),
            ("a server that says nothing", silent_address, 8,
             "handshake: no answer to the greeting within 0.5 s"),
            ("an unknown name", "no-such-host.invalid", 4, "resolved: no-such-host.invalid: not found"),
        ]
        for name, host, code, text in cases:
            with self.subTest(name):
                self.write_machine(f"[connection]\nserver address={host}\npre-shared key={KEY}\n")
                returncode, out = self.check("--timeout", "0.5")
                self.assertEqual(returncode, code, out)
                self.assertIn(text, out)

    # -- --status -----------------------------------------------------------------------------

    def status(self):
        result = self.run_client("--status")
        self.assertEqual(result.stderr, "")
        return result.returncode, result.stdout

    def wait_status(self, code, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            returncode, out = self.status()
            if returncode == code or time.monotonic() > deadline:
                return returncode, out
            time.sleep(0.1)

    def test_status_with_and_without_a_running_client(self):
        self.assertEqual(self.status(), (3, "client: not running\n"))

        sim_file = os.path.join(self.root, "sim.ini")
        with open(sim_file, "w") as f:
            f.write(f"[connection]\npre-shared key={KEY}\n")
        sim, address = self.start_sim(sim_file)
        self.write_machine(f"[connection]\nserver address={address}\npre-shared key={KEY}\n")
        client = subprocess.Popen([CLIENT], env=self.environment(QT_QPA_PLATFORM="offscreen"),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: client.poll() is not None or (client.kill(), client.wait()))
        self.wait_line(sim, r"^client \d+ login ")

        returncode, out = self.wait_status(0)
        self.assertEqual(returncode, 0, out)
        self.assertRegex(out, rf"^client: running \(process {client.pid}\)\n"
                              rf"connection: connected to {re.escape(address)} since "
                              r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n$")
        state_file = os.path.join(self.root, "runtime", "KarvexPravonaClient Is Running.state")
        self.assertEqual(stat.S_IMODE(os.stat(state_file).st_mode), 0o600)
        with open(state_file) as f:
            self.assertNotIn(KEY, f.read())

        # The process is found by its whole name.
        with open(f"/proc/{client.pid}/comm") as f:
            self.assertEqual(f.read(), "KarvexClient\n")
        if shutil.which("pgrep"):
            found = subprocess.run(["pgrep", "-x", "KarvexClient"], capture_output=True,
                                   text=True).stdout.split()
            self.assertIn(str(client.pid), found)

        self.stop_sim(sim)
        returncode, out = self.wait_status(1)
        self.assertEqual(returncode, 1, out)
        self.assertIn("connection: not connected, server " + address, out)

        client.send_signal(signal.SIGTERM)
        self.assertEqual(client.wait(timeout=20), 0)
        self.assertEqual(self.status(), (3, "client: not running\n"))
        self.assertFalse(os.path.exists(state_file), "the state file goes with the client")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--sim", required=True)
    options, rest = parser.parse_known_args()
    CLIENT, VERSION, SIM = options.client, options.version, options.sim
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
