#!/usr/bin/env python3
"""The real KarvexMiniClient without a display: --help, --version, --provision and the switches
that write the settings work over a remote shell (DISPLAY and QT_QPA_PLATFORM unset), and every
client run that gets as far as its log writes STARTED first and STOPPED last."""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

CLIENT = None
VERSION = None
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

    def run_client(self, *args, **extra):
        return subprocess.run([CLIENT, *args], env=self.environment(**extra),
                              capture_output=True, text=True, timeout=30)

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


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--version", required=True)
    options, rest = parser.parse_known_args()
    CLIENT, VERSION = options.client, options.version
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
