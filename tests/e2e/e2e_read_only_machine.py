#!/usr/bin/env python3
"""A user's client meets the administrator's machine file read-only and short of keys: it starts
without a box, logs one line naming the file and the missing keys, and logs in to the server."""

import os
import re
import shutil
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

NOBODY = 65534
LOGGING = ("[general]\nLogging MaxFileSize=10000000\nLogging Enabled=1\nLogging Path=\n"
           "Months to keep history=3\n[debug]\nDebug Logging Enabled=1\n"
           "Logging Network Traffic=0\n")


def as_user():
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    # After the change of user, which clears the parent-death signal.
    e2e._die_with_parent()


def scenario(s):
    with open(s.machine_file, "w") as f:
        f.write(f"; written by hand\n[connection]\nserver address=127.0.0.1\n"
                f"pre-shared key={s.pre_shared_key}\ngreeting={s.greeting}\n")
    with open(os.path.join(s.ini, "logging.ini"), "w") as f:
        f.write(LOGGING)
    before = open(s.machine_file).read()
    os.makedirs(os.path.dirname(s.log_file), exist_ok=True)
    # The package's layout: the ini folder and its files are root's and readable by all; as
    # root the client runs as an unprivileged user, otherwise the modes alone keep it out.
    for folder in (s.root, s.data):
        os.chmod(folder, 0o755)
    if os.geteuid() == 0:
        os.chmod(s.ini, 0o755)
        for name in ("config", "xdgdata", "runtime", "home", "data/log"):
            for top, folders, files in os.walk(os.path.join(s.root, name)):
                for entry in [top] + [os.path.join(top, x) for x in folders + files]:
                    os.chown(entry, NOBODY, NOBODY)
    else:
        os.chmod(s.ini, 0o555)
    for name in ("karvexclient.ini", "logging.ini"):
        os.chmod(os.path.join(s.ini, name), 0o444 if os.geteuid() else 0o644)

    program = s.client_program
    if os.geteuid() == 0:
        # Where the other user can run it: the build may sit in a folder only its owner enters
        # (a clone under /root).
        program = os.path.join(s.root, os.path.basename(s.client_program))
        shutil.copy2(s.client_program, program)
        os.chmod(program, 0o755)
    out = open(os.path.join(s.root, "client.out"), "w")
    client = subprocess.Popen([program], env=s.environment(), stdout=out,
                              stderr=subprocess.STDOUT, cwd="/", preexec_fn=as_user)
    s.clients.append(client)
    s.wait_sim(r"^client \d+ received 7 GetCustomization$", 10,
               why="the client to log in although its machine file is read-only")
    e2e.check(not s.visible_popups(), "a box is on screen")
    notice = s.wait_log(r"cannot write .*karvexclient\.ini: the keys (.*) are missing", 5)
    e2e.check(notice.group(1) == '"allow user to store tag details", '
              '"details popup timeout (ms)", "language"', f"named keys: {notice.group(1)}")
    e2e.check(open(s.machine_file).read() == before, "the machine file changed")

    client.send_signal(signal.SIGTERM)
    code = client.wait(timeout=10 * e2e.SLOW)
    e2e.check(code == 0, f"exit code {code}")
    lines = [line for line in s.log_text().splitlines() if "|" in line]
    e2e.check("STARTED" in lines[0] and "STOPPED" in lines[-1], f"log: {lines[:1]} {lines[-1:]}")
    e2e.check(len(re.findall("cannot write", s.log_text())) == 1, "more than one notice")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario))
