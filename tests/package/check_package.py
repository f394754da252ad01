#!/usr/bin/env python3
"""Builds the Debian packages from a build folder with CPack, unpacks them with dpkg-deb and checks
what an installation gets: the client package (program, desktop and autostart entries, icons,
metainfo, manual page, the settings under /etc/karvex as conffiles, debconf questions, copyright
and changelog), the simulator's own package, the hardening of both programs as hardening-check
would report it, and what the maintainer scripts make of /var/lib/Karvex."""

import argparse
import gzip
import glob
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

APP_ID = "com.karvex.PravonaMiniClient"
PACKAGE = "karvex-mini-client"
SIM_PACKAGE = "karvex-sim-server"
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


def build_packages(build_dir, out_dir):
    """Both packages, by name, or None."""
    config = os.path.join(build_dir, "CPackConfig.cmake")
    if not check(os.path.exists(config),
                 f"{config} is missing: the packaging rules are not in this build"):
        return None
    result = run(["cpack", "-G", "DEB", "--config", config, "-B", out_dir])
    if not check(result.returncode == 0, "cpack failed:\n" + result.stdout + result.stderr):
        return None
    packages = {}
    for deb in glob.glob(os.path.join(out_dir, "*.deb")):
        packages[run(["dpkg-deb", "--field", deb, "Package"]).stdout.strip()] = deb
    if not check(set(packages) == {PACKAGE, SIM_PACKAGE},
                 f"expected the packages {PACKAGE} and {SIM_PACKAGE}, got {sorted(packages)}"):
        return None
    return packages


def check_control(deb, name, depends, not_depends=()):
    fields = {}
    for field in ("Package", "Version", "Architecture", "Depends", "Maintainer"):
        fields[field] = run(["dpkg-deb", "--field", deb, field]).stdout.strip()
    check(re.fullmatch(r"\d+\.\d+\.\d+\.\d+", fields["Version"]) is not None,
          f"{name}: version {fields['Version']!r}")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check(fields["Architecture"] == arch, f"{name}: architecture {fields['Architecture']!r}")
    # dpkg-shlibdeps found the libraries the programs link.
    for library in depends:
        check(library in fields["Depends"], f"{name}: {library} missing from {fields['Depends']}")
    for library in not_depends:
        check(library not in fields["Depends"], f"{name} depends on {library}")

    contents = run(["dpkg-deb", "--contents", deb]).stdout.splitlines()
    owners = {line.split()[1] for line in contents}
    check(owners == {"root/root"}, f"{name}: files not owned by root: {owners}")
    files = {line.split()[-1].lstrip(".") for line in contents if not line.startswith("d")}
    return fields["Version"], files


def check_file_list(name, files, expected):
    check(files == expected, f"{name}: unexpected files {sorted(files - expected)}, "
                             f"missing {sorted(expected - files)}")


def gunzip_debian_way(path):
    """The text of a file compressed as Debian wants it (gzip -9n: no name, no time stamp)."""
    with open(path, "rb") as f:
        head = f.read(10)
    check(head[:3] == b"\x1f\x8b\x08" and not head[3] & 0x08 and head[4:8] == b"\0\0\0\0",
          f"{path} is not compressed with gzip -n (name or time stamp in its header)")
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return f.read()


def check_docs(root, package, version):
    doc = os.path.join(root, "usr/share/doc", package)
    with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
        copyright_text = f.read()
    check(copyright_text.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
        f"{package}: the copyright file is not in the machine-readable format")
    check(re.search(r"^Files: \*\nCopyright: .+\nLicense: \S+", copyright_text, re.M) is not None,
          f"{package}: the copyright file has no Files: * paragraph")

    changelog = gunzip_debian_way(os.path.join(doc, "changelog.gz"))
    first = changelog.splitlines()[0] if changelog else ""
    check(re.fullmatch(rf"{PACKAGE} \({re.escape(version)}\) \S+; urgency=\w+", first) is not None,
          f"{package}: the changelog's first entry {first!r} is not version {version}")
    check(re.search(r"^ -- .+ <.+@.+>  \w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}$",
                    changelog, re.M) is not None,
          f"{package}: the changelog has no trailer line")


def check_client_files(root, files):
    expected = {
        "/usr/bin/KarvexMiniClient",
        f"/usr/share/applications/{APP_ID}.desktop",
        f"/etc/xdg/autostart/{APP_ID}.desktop",
        f"/usr/lib/systemd/user/{PACKAGE}.service",
        f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
        f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
        f"/usr/share/icons/hicolor/symbolic/apps/{APP_ID}-symbolic.svg",
        "/usr/share/man/man1/KarvexMiniClient.1.gz",
        "/etc/karvex/karvexclient.ini",
        "/etc/karvex/logging.ini",
        f"/usr/share/doc/{PACKAGE}/copyright",
        f"/usr/share/doc/{PACKAGE}/changelog.gz",
        f"/usr/share/lintian/overrides/{PACKAGE}",
    } | {f"/usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES}
    check_file_list(PACKAGE, files, expected)
    with open(os.path.join(root, "usr/bin/KarvexMiniClient"), "rb") as f:
        check(f.read(4) == b"\x7fELF", "/usr/bin/KarvexMiniClient is not a program")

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
        # TryExec: an autostart entry left behind by a removal (a conffile stays) starts nothing.
        for key in ("TryExec", "Exec"):
            check(values.get(key) == "/usr/bin/KarvexMiniClient",
                  f"{entry}: {key} is {values.get(key)!r}, not /usr/bin/KarvexMiniClient")
        check(values.get("Icon") == APP_ID, f"{entry} has the icon {values.get('Icon')!r}")
    check(desktop_entry(autostart).get("NoDisplay") == "true",
          "the autostart entry would show in menus")

    # The optional user unit: restarted when it fails, started by nothing until enabled.
    unit = os.path.join(root, f"usr/lib/systemd/user/{PACKAGE}.service")
    with open(unit, encoding="utf-8") as f:
        lines = set(f.read().splitlines())
    for line in ("ExecStart=/usr/bin/KarvexMiniClient", "Restart=on-failure",
                 "WantedBy=graphical-session.target"):
        check(line in lines, f"{unit} lacks {line}")
    enabled = [path for path in files if path.startswith("/etc/systemd/")]
    check(not enabled, f"the package enables the user unit: {enabled}")

    metainfo = os.path.join(root, f"usr/share/metainfo/{APP_ID}.metainfo.xml")
    result = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
    check(result.returncode == 0, f"appstreamcli validate: {result.stdout}{result.stderr}")
    with open(metainfo, encoding="utf-8") as f:
        text = f.read()
    check(f"<id>{APP_ID}</id>" in text and
          f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>' in text,
          "the metainfo does not name the application id and its desktop entry")

    check_settings(root)
    check_manual(root)


def ini_values(path):
    values, section = {}, ""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1].lower()
            elif "=" in line and not line.startswith(";"):
                key, value = line.split("=", 1)
                values[(section, key.lower())] = value
    return values


def check_settings(root):
    """Every key present, so a client run by a user (who may not write /etc/karvex) adds none."""
    machine = ini_values(os.path.join(root, "etc/karvex/karvexclient.ini"))
    check(machine == {
        ("connection", "server address"): "127.0.0.1",
        ("connection", "pre-shared key"): "",
        ("connection", "greeting"): "4B56585052563031",
        ("general", "allow user to store tag details"): "0",
        ("general", "details popup timeout (ms)"): "3000",
        ("general", "language"): "",
    }, f"the packaged machine file: {machine}")
    logging_ini = ini_values(os.path.join(root, "etc/karvex/logging.ini"))
    check(logging_ini == {
        ("general", "logging maxfilesize"): "10000000",
        ("general", "logging enabled"): "1",
        ("general", "logging path"): "$XDG_STATE_HOME/karvex/log/",
        ("general", "months to keep history"): "3",
        ("general", "logging maxhistorysize"): "100000000",
        ("debug", "debug logging enabled"): "0",
        ("debug", "logging network traffic"): "0",
    }, f"the packaged logging.ini: {logging_ini}")


def check_manual(root, page_name="KarvexMiniClient.1.gz",
                 mentions=("-server", "-language", "-allowdetailsstorage", "-help", "--provision",
                           "--pre-shared-key-file", "--greeting", "--allow-details-storage",
                           "--version", "/etc/karvex/karvexclient.ini", "KarvexDataPath")):
    page = os.path.join(root, "usr/share/man/man1", page_name)
    gunzip_debian_way(page)
    env = {**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"}
    result = run(["man", "--warnings", "-l", page], env=env)
    check(result.returncode == 0 and not result.stderr.strip(),
          f"man -l {page}: {result.stderr}")
    text = result.stdout.replace("\u2010", "-").replace("\u2212", "-")
    for switch in mentions:
        check(switch in text, f"the manual page {page_name} does not mention {switch}")


def check_sim_files(root, files):
    check_file_list(SIM_PACKAGE, files, {
        "/usr/bin/karvex-sim-server",
        f"/usr/share/doc/{SIM_PACKAGE}/karvex-sim-server.md",
        f"/usr/share/doc/{SIM_PACKAGE}/copyright",
        f"/usr/share/doc/{SIM_PACKAGE}/changelog.gz",
        "/usr/share/man/man1/karvex-sim-server.1.gz",
    })
    # The packaged simulator runs with the libraries the system provides.
    result = run([os.path.join(root, "usr/bin/karvex-sim-server"), "--help"])
    check(result.returncode == 0 and "karvex-sim-server" in result.stdout,
          f"the packaged simulator does not run: {result.stderr}")
    # Every option of the program (its help lists them before the requests) is in its manual.
    options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]+", result.stdout.split("\nRequests")[0]))
    check_manual(root, "karvex-sim-server.1.gz", sorted(options | {"--help", "--machine-file"}))


# Functions glibc can check when a program is built with _FORTIFY_SOURCE (a selection of the
# common ones); a program that calls some of them but no __*_chk variant was built without it.
FORTIFIABLE = {"memcpy", "memmove", "memset", "strcpy", "strncpy", "strcat", "strncat", "sprintf",
               "snprintf", "vsprintf", "vsnprintf", "read", "fgets", "realpath", "getcwd",
               "fprintf", "printf", "vfprintf"}


def check_hardening(program):
    """What hardening-check reports: PIE, stack protector, fortified functions, RELRO, BIND_NOW."""
    name = os.path.basename(program)
    header = run(["readelf", "-hW", program]).stdout
    dynamic = run(["readelf", "-dW", program]).stdout
    segments = run(["readelf", "-lW", program]).stdout
    symbols = set()
    for line in run(["readelf", "--dyn-syms", "-W", program]).stdout.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[0].endswith(":"):
            symbols.add(fields[7].split("@")[0])
    check(re.search(r"Type:\s+DYN", header) is not None and
          re.search(r"FLAGS_1.*\bPIE\b", dynamic) is not None,
          f"{name} is not a position-independent executable")
    check("__stack_chk_fail" in symbols, f"{name} is not built with the stack protector")
    fortified = {s for s in symbols if s.startswith("__") and s.endswith("_chk")} - {
        "__stack_chk_fail"}
    check(bool(fortified) or not symbols & FORTIFIABLE,
          f"{name} calls {sorted(symbols & FORTIFIABLE)} unfortified (no _FORTIFY_SOURCE)")
    check("GNU_RELRO" in segments, f"{name} has no read-only relocations (RELRO)")
    check(re.search(r"\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b", dynamic)
          is not None, f"{name} does not bind immediately (BIND_NOW)")


def check_lintian(debs, root):
    """lintian reports no error and no warning; what is overridden says why."""
    # The verdict is ours (E: and W: lines); lintian fails only when it cannot check.
    result = run(["lintian", "--fail-on", "none", "--show-overrides", *debs])
    lines = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:", "O:")]
    print("lintian:\n  " + "\n  ".join(lines or ["(nothing to report)"]))
    check(result.returncode == 0 and not any(line[:2] in ("E:", "W:") for line in lines),
          f"lintian reports errors or warnings:\n{result.stdout}{result.stderr}")
    overrides = os.path.join(root, f"usr/share/lintian/overrides/{PACKAGE}")
    with open(overrides, encoding="utf-8") as f:
        previous = ""
        for line in f.read().splitlines():
            if line.strip() and not line.startswith("#"):
                check(previous.startswith("#"), f"the override {line!r} gives no reason")
            previous = line


def check_maintainer_scripts(deb, work):
    control = os.path.join(work, "control")
    subprocess.run(["dpkg-deb", "--control", deb, control], check=True)
    conffiles = open(os.path.join(control, "conffiles")).read().split()
    check(sorted(conffiles) == sorted([f"/etc/xdg/autostart/{APP_ID}.desktop",
                                       "/etc/karvex/karvexclient.ini",
                                       "/etc/karvex/logging.ini"]),
          f"conffiles: {conffiles}")
    scripts = {s: os.path.join(control, s) for s in ("preinst", "postinst", "postrm", "config")}
    for script in scripts.values():
        check(os.access(script, os.X_OK), f"{script} is not executable")
        check(run(["sh", "-n", script]).returncode == 0, f"{script} is not valid sh")
    with open(os.path.join(control, "templates"), encoding="utf-8") as f:
        templates = re.findall(r"^Template: (\S+)$", f.read(), re.M)
    check(templates == [f"{PACKAGE}/server-address", f"{PACKAGE}/pre-shared-key-file",
                        f"{PACKAGE}/greeting"], f"debconf templates: {templates}")

    if os.geteuid() != 0:
        print("note: not root, the maintainer scripts are not run")
        return
    # dpkg --root runs maintainer scripts with DPKG_ROOT: the same here, into scratch roots.
    def env_for(target, script):
        return {**os.environ, "DPKG_ROOT": target, "DPKG_MAINTSCRIPT_NAME": script,
                "DPKG_MAINTSCRIPT_PACKAGE": PACKAGE, "DPKG_ADMINDIR": "/var/lib/dpkg"}

    def maintainer(target, script, *args, admindir="/var/lib/dpkg"):
        result = run([scripts[script], *args],
                     env={**env_for(target, script), "DPKG_ADMINDIR": admindir})
        check(result.returncode == 0, f"{script} {' '.join(args)}: {result.stdout}{result.stderr}")

    fresh = os.path.join(work, "fresh")
    data = os.path.join(fresh, "var/lib/Karvex")
    os.makedirs(os.path.join(fresh, "etc/karvex"))
    maintainer(fresh, "postinst", "configure")
    info = os.lstat(data)
    check(stat.S_ISDIR(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o755 and
          info.st_uid == 0 and info.st_gid == 0, f"{data}: mode {oct(info.st_mode)}")
    ini = os.path.join(data, "ini")
    check(os.path.islink(ini) and os.readlink(ini) == "/etc/karvex",
          f"{ini} is no link to /etc/karvex")
    check(sorted(os.listdir(data)) == ["ini"], f"{data} holds {sorted(os.listdir(data))}")
    # The site's folder: made, not shipped, so that no upgrade touches what is in it.
    site = os.path.join(fresh, "etc/karvex/karvexclient.ini.d")
    info = os.lstat(site)
    check(stat.S_ISDIR(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o755 and
          info.st_uid == 0, f"{site}: mode {oct(info.st_mode)}")
    with open(os.path.join(site, "50-site.ini"), "w") as f:
        f.write("[connection]\nserver address=site.example.com\n")
    maintainer(fresh, "postinst", "configure", "1.0.0.1")
    check(os.readlink(ini) == "/etc/karvex", "a second configure changed the link")
    maintainer(fresh, "postrm", "remove")
    check(os.path.islink(ini), "remove (without purge) took the data folder")
    check(os.path.exists(os.path.join(site, "50-site.ini")), "remove took the site's values")
    maintainer(fresh, "postrm", "purge")
    check(not os.path.exists(data) and not os.path.exists(os.path.join(fresh, "etc/karvex")),
          "purge left the data folder or /etc/karvex")

    # An upgrade from the earlier layout: a plain ini folder and a log folder shared by all.
    earlier = os.path.join(work, "earlier")
    data = os.path.join(earlier, "var/lib/Karvex")
    os.makedirs(os.path.join(data, "ini"))
    os.makedirs(os.path.join(data, "log"))
    with open(os.path.join(data, "ini/karvexclient.ini"), "w") as f:
        f.write("[connection]\nserver address=printserver.example.com\n")
    os.chmod(os.path.join(data, "log"), 0o1777)
    shared_log = os.path.join(data, "log/KarvexMiniClient.log")
    with open(shared_log, "w") as f:
        f.write("a line\n")
    os.chmod(shared_log, 0o662)
    # Links a user may have put into the shared folder, to a file that is not theirs.
    foreign = os.path.join(work, "foreign")
    with open(foreign, "w") as f:
        f.write("not a log\n")
    os.chmod(foreign, 0o666)
    os.link(foreign, os.path.join(data, "log/hard.log"))
    os.symlink(foreign, os.path.join(data, "log/soft.log"))
    maintainer(earlier, "postinst", "configure", "1.0.0.0")
    check(stat.S_IMODE(os.stat(foreign).st_mode) == 0o666,
          f"postinst changed a file outside the log folder through a link: "
          f"{oct(os.stat(foreign).st_mode)}")
    check(stat.S_IMODE(os.stat(os.path.join(data, "log")).st_mode) & 0o022 == 0,
          "the earlier shared log folder is still writable by others")
    check(os.readlink(os.path.join(data, "ini")) == "/etc/karvex", "the ini folder is not linked")
    with open(os.path.join(data, "ini.dpkg-old/karvexclient.ini")) as f:
        check("printserver.example.com" in f.read(), "the earlier machine file is not kept")
    check(stat.S_IMODE(os.stat(shared_log).st_mode) == 0o640,
          f"the earlier shared log is still writable by others: "
          f"{oct(os.stat(shared_log).st_mode)}")

    check_moving_site_values(work, maintainer)


# The karvexclient.ini that 1.0.0.2 shipped, into which its provisioning wrote the site's values.
EARLIER_MACHINE_MD5 = "69b240f5f28348e99f271e1b0e4209af"


def check_moving_site_values(work, maintainer):
    """An upgrade from 1.0.0.2: an edited conffile moves to the site file and gets back the text
    1.0.0.2 shipped, so that dpkg replaces it without asking; an unedited one stays."""
    def md5(path):
        return run(["md5sum", path]).stdout.split()[0]

    def upgrade_root(name, machine_text, recorded_md5):
        target = os.path.join(work, name)
        os.makedirs(os.path.join(target, "etc/karvex"))
        machine = os.path.join(target, "etc/karvex/karvexclient.ini")
        if machine_text is not None:
            with open(machine, "w") as f:
                f.write(machine_text)
        # dpkg's record of the installed package, as the pre-install step reads it.
        admindir = os.path.join(target, "var/lib/dpkg")
        os.makedirs(os.path.join(admindir, "info"))
        with open(os.path.join(admindir, "status"), "w") as f:
            f.write(f"Package: {PACKAGE}\nStatus: install ok installed\nPriority: optional\n"
                    f"Section: utils\nMaintainer: m <m@example.com>\nArchitecture: all\n"
                    f"Version: 1.0.0.2\nConffiles:\n"
                    f" /etc/karvex/karvexclient.ini {recorded_md5}\n"
                    f" /etc/karvex/logging.ini 00000000000000000000000000000000\n"
                    f"Description: d\n d\n\n")
        maintainer(target, "preinst", "upgrade", "1.0.0.2", admindir=admindir)
        return machine, os.path.join(target, "etc/karvex/karvexclient.ini.d/50-site.ini")

    provisioned = ("[connection]\nserver address=by-hand.example.com\n"
                   "pre-shared key=00112233445566778899AABBCCDDEEFF\n")
    machine, site = upgrade_root("from-edited", provisioned, EARLIER_MACHINE_MD5)
    check(md5(machine) == EARLIER_MACHINE_MD5,
          "the edited karvexclient.ini did not get back the text 1.0.0.2 shipped")
    check(os.path.exists(site) and open(site).read() == provisioned,
          "the values of the edited karvexclient.ini did not move to 50-site.ini")
    check(stat.S_IMODE(os.stat(machine).st_mode) == 0o644, "the restored file's mode")
    shipped = open(machine).read()

    # Unedited, or shipped by another version than 1.0.0.2: nothing moves.
    for name, text, recorded in (("from-unedited", shipped, EARLIER_MACHINE_MD5),
                                 ("from-other", provisioned, "0" * 32)):
        machine, site = upgrade_root(name, text, recorded)
        check(open(machine).read() == text and not os.path.exists(site),
              f"{name}: the pre-install step changed karvexclient.ini or made 50-site.ini")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    options = parser.parse_args()
    for tool in ("cpack", "dpkg-deb", "desktop-file-validate", "appstreamcli", "readelf", "man",
                 "lintian"):
        if shutil.which(tool) is None:
            print(f"FAIL: {tool} is missing (scripts/setup-deps installs it)")
            return 1

    work = tempfile.mkdtemp(prefix="karvex-package-")
    try:
        packages = build_packages(os.path.abspath(options.build_dir), os.path.join(work, "out"))
        if packages:
            print("built " + ", ".join(os.path.basename(p) for p in packages.values()))
            roots = {}
            for name, deb in packages.items():
                roots[name] = os.path.join(work, name)
                subprocess.run(["dpkg-deb", "-x", deb, roots[name]], check=True)
            version, files = check_control(packages[PACKAGE], PACKAGE,
                                           ("libqt6widgets6", "libssl3", "libsecret-1-0", "libc6",
                                            "debconf"))
            check_client_files(roots[PACKAGE], files)
            check_docs(roots[PACKAGE], PACKAGE, version)
            sim_version, sim_files = check_control(packages[SIM_PACKAGE], SIM_PACKAGE,
                                                   ("libc6",), ("libqt6", "debconf"))
            check(sim_version == version, f"versions {version} and {sim_version} differ")
            check_sim_files(roots[SIM_PACKAGE], sim_files)
            check_docs(roots[SIM_PACKAGE], SIM_PACKAGE, version)
            check_hardening(os.path.join(roots[PACKAGE], "usr/bin/KarvexMiniClient"))
            check_hardening(os.path.join(roots[SIM_PACKAGE], "usr/bin/karvex-sim-server"))
            check_maintainer_scripts(packages[PACKAGE], work)
            check_lintian(sorted(packages.values()), roots[PACKAGE])
    finally:
        if options.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("the packages are complete")
    return 0


if __name__ == "__main__":
    sys.exit(main())
