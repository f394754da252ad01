#!/usr/bin/env python3
"""Builds the Debian package from a build folder with CPack, unpacks it with dpkg-deb and checks
what an installation gets: the programs, the desktop and autostart entries, the icons, the
metainfo, the maintainer scripts, and what the post-install step makes of /var/lib/Karvex."""

import argparse
import glob
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time

APP_ID = "com.karvex.PravonaMiniClient"
PACKAGE = "karvex-mini-client"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def desktop_entry(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                values[key] = value
    return values


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def build_package(build_dir, out_dir):
    config = os.path.join(build_dir, "CPackConfig.cmake")
    if not check(os.path.exists(config),
                 f"{config} is missing: the packaging rules are not in this build"):
        return None
    result = run(["cpack", "-G", "DEB", "--config", config, "-B", out_dir])
    if not check(result.returncode == 0, "cpack failed:\n" + result.stdout + result.stderr):
        return None
    packages = glob.glob(os.path.join(out_dir, "*.deb"))
    check(len(packages) == 1, f"expected one package, got {packages}")
    return packages[0] if packages else None


def check_control(deb):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Maintainer", "Recommends"):
        result = run(["dpkg-deb", "--field", deb, name])
        fields[name] = result.stdout.strip()
    check(fields["Package"] == PACKAGE, f"package name {fields['Package']!r}")
    check(re.fullmatch(r"\d+\.\d+\.\d+\.\d+", fields["Version"]) is not None,
          f"version {fields['Version']!r}")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check(fields["Architecture"] == arch, f"architecture {fields['Architecture']!r}")
    # dpkg-shlibdeps found the libraries the programs link.
    for library in ("libqt6widgets6", "libssl3", "libc6"):
        check(library in fields["Depends"], f"{library} missing from Depends: {fields['Depends']}")
    check("logrotate" in fields["Recommends"], "logrotate is not recommended")

    contents = run(["dpkg-deb", "--contents", deb]).stdout.splitlines()
    owners = {line.split()[1] for line in contents}
    check(owners == {"root/root"}, f"files not owned by root: {owners}")
    return contents


def check_files(root, contents):
    bindir = os.path.join(root, "usr", "bin")
    for program in ("KarvexMiniClient", "karvex-sim-server"):
        path = os.path.join(bindir, program)
        check(os.path.isfile(path) and os.access(path, os.X_OK), f"/usr/bin/{program} missing")
        with open(path, "rb") as f:
            check(f.read(4) == b"\x7fELF", f"/usr/bin/{program} is not a program")
    # The packaged simulator runs with the libraries the system provides.
    result = run([os.path.join(bindir, "karvex-sim-server"), "--help"])
    check(result.returncode == 0 and "karvex-sim-server" in result.stdout,
          f"the packaged simulator does not run: {result.stderr}")

    expected = {
        "/usr/bin/KarvexMiniClient",
        "/usr/bin/karvex-sim-server",
        f"/usr/share/applications/{APP_ID}.desktop",
        f"/etc/xdg/autostart/{APP_ID}.desktop",
        f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
        f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
        f"/usr/share/icons/hicolor/symbolic/apps/{APP_ID}-symbolic.svg",
        f"/etc/logrotate.d/{PACKAGE}",
        f"/usr/share/doc/{PACKAGE}/karvex-sim-server.md",
    } | {f"/usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES}
    files = set()
    for line in contents:
        name = line.split()[-1].lstrip(".")
        if not line.startswith("d"):
            files.add(name)
    check(files == expected, f"unexpected files {sorted(files - expected)}, "
                             f"missing {sorted(expected - files)}")

    for size in ICON_SIZES:
        png = os.path.join(root, f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png")
        check(png_size(png) == (size, size), f"{png} is not a {size}x{size} PNG")

    menu = os.path.join(root, f"usr/share/applications/{APP_ID}.desktop")
    autostart = os.path.join(root, f"etc/xdg/autostart/{APP_ID}.desktop")
    for entry in (menu, autostart):
        result = run(["desktop-file-validate", entry])
        check(result.returncode == 0 and not result.stdout.strip(),
              f"desktop-file-validate {entry}: {result.stdout}{result.stderr}")
        values = desktop_entry(entry)
        check(values.get("Exec") == "/usr/bin/KarvexMiniClient",
              f"{entry} starts {values.get('Exec')!r}, not /usr/bin/KarvexMiniClient")
        check(values.get("Icon") == APP_ID, f"{entry} has the icon {values.get('Icon')!r}")
    check(desktop_entry(autostart).get("NoDisplay") == "true",
          "the autostart entry would show in menus")

    metainfo = os.path.join(root, f"usr/share/metainfo/{APP_ID}.metainfo.xml")
    result = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
    check(result.returncode == 0, f"appstreamcli validate: {result.stdout}{result.stderr}")
    with open(metainfo, encoding="utf-8") as f:
        text = f.read()
    check(f"<id>{APP_ID}</id>" in text and
          f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>' in text,
          "the metainfo does not name the application id and its desktop entry")


def check_maintainer_scripts(deb, work):
    control = os.path.join(work, "control")
    subprocess.run(["dpkg-deb", "--control", deb, control], check=True)
    conffiles = open(os.path.join(control, "conffiles")).read().split()
    check(sorted(conffiles) == sorted([f"/etc/xdg/autostart/{APP_ID}.desktop",
                                       f"/etc/logrotate.d/{PACKAGE}"]),
          f"conffiles: {conffiles}")
    postinst = os.path.join(control, "postinst")
    postrm = os.path.join(control, "postrm")
    for script in (postinst, postrm):
        check(os.access(script, os.X_OK), f"{script} is not executable")
        check(run(["sh", "-n", script]).returncode == 0, f"{script} is not valid sh")

    if os.geteuid() != 0:
        print("note: not root, the post-install step is not run")
        return
    # dpkg --root runs maintainer scripts with DPKG_ROOT: the same here, into a scratch root.
    target = os.path.join(work, "target")
    os.mkdir(target)
    env = {**os.environ, "DPKG_ROOT": target}
    result = run([postinst, "configure"], env=env)
    if not check(result.returncode == 0, f"postinst failed: {result.stdout}{result.stderr}"):
        return
    data = os.path.join(target, "var/lib/Karvex")
    adm = run(["getent", "group", "adm"]).stdout.split(":")
    log_gid = int(adm[2]) if len(adm) > 2 else 0

    def expect(path, kind, mode, gid=0):
        info = os.lstat(os.path.join(data, path))
        check(kind(info.st_mode) and stat.S_IMODE(info.st_mode) == mode and
              info.st_uid == 0 and info.st_gid == gid,
              f"{path or '.'}: mode {oct(info.st_mode)} owner {info.st_uid}:{info.st_gid}, "
              f"expected {oct(mode)} owner 0:{gid}")

    expect("", stat.S_ISDIR, 0o755)
    expect("ini", stat.S_ISDIR, 0o755)
    expect("log", stat.S_ISDIR, 0o755)
    expect("ini/karvexclient.ini", stat.S_ISREG, 0o644)
    expect("ini/logging.ini", stat.S_ISREG, 0o644)
    expect("log/KarvexMiniClient.log", stat.S_ISREG, 0o662, log_gid)
    expect("log/KarvexMiniClient_ERROR.log", stat.S_ISREG, 0o662, log_gid)
    machine = open(os.path.join(data, "ini/karvexclient.ini")).read()
    for key in ("server address=", "pre-shared key=\n", "greeting=4B56585052563031",
                "allow user to store tag details=0", "details popup timeout (ms)=3000",
                "language="):
        check(key in machine, f"the machine file lacks {key.strip()!r}")

    check_users_share_the_log(os.path.join(work, "root/usr/bin/KarvexMiniClient"), data, work)

    # An administrator's values survive a reinstallation; purge removes the folder.
    with open(os.path.join(data, "ini/karvexclient.ini"), "a") as f:
        f.write("; provisioned\n")
    check(run([postinst, "configure"], env=env).returncode == 0, "a second postinst failed")
    check("; provisioned" in open(os.path.join(data, "ini/karvexclient.ini")).read(),
          "postinst replaced the administrator's machine file")
    check(run([postrm, "remove"], env=env).returncode == 0 and os.path.isdir(data),
          "remove (without purge) took the data folder")
    check(run([postrm, "purge"], env=env).returncode == 0 and not os.path.exists(data),
          "purge left the data folder")


def check_users_share_the_log(client, data, work):
    """Two users' clients, neither of them root, read the machine file and append to the one
    shared log. Without a pre-shared key each logs one error line at start."""
    os.chmod(work, 0o755)
    log = os.path.join(data, "log/KarvexMiniClient.log")
    for uid in (65534, 65533):
        home = os.path.join(work, f"home{uid}")
        for folder in ("", "run"):
            os.makedirs(os.path.join(home, folder), mode=0o700, exist_ok=True)
            os.chown(os.path.join(home, folder), uid, uid)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "KarvexDataPath": data, "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "XDG_DATA_HOME": os.path.join(home, "share"),
               "XDG_RUNTIME_DIR": os.path.join(home, "run"), "QT_QPA_PLATFORM": "offscreen"}
        before = open(log, encoding="utf-8").read().count("No connection to the BusinessServer")
        client_run = subprocess.Popen(
            ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", client], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 10
        while (open(log, encoding="utf-8").read().count("No connection to the BusinessServer")
               == before and time.monotonic() < deadline and client_run.poll() is None):
            time.sleep(0.1)
        if client_run.poll() is None:
            client_run.terminate()
        output = client_run.communicate(timeout=15)[0]
        text = open(log, encoding="utf-8").read()
        check(text.count("No connection to the BusinessServer") == before + 1,
              f"the client of user {uid} did not append to the shared log:\n{text}\n{output}")
    check(os.path.getsize(os.path.join(data, "log/KarvexMiniClient_ERROR.log")) == 0,
          "lines went to the error file")
    check(text.count("STOPPED KarvexMiniClient") == 2, f"not both clients stopped:\n{text}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    options = parser.parse_args()
    for tool in ("cpack", "dpkg-deb", "desktop-file-validate", "appstreamcli"):
        if shutil.which(tool) is None:
            print(f"FAIL: {tool} is missing (scripts/setup-deps installs it)")
            return 1

    work = tempfile.mkdtemp(prefix="karvex-package-")
    try:
        deb = build_package(os.path.abspath(options.build_dir), os.path.join(work, "out"))
        if deb:
            print(f"built {os.path.basename(deb)}")
            contents = check_control(deb)
            root = os.path.join(work, "root")
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
            check_files(root, contents)
            check_maintainer_scripts(deb, work)
    finally:
        if options.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("the package is complete")
    return 0


if __name__ == "__main__":
    sys.exit(main())
