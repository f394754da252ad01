#!/bin/sh
# Runs a test program inside a private session bus with a gnome-keyring of its own, unlocked with
# a throw-away password, in a throw-away home: the user's own bus and keyring are never touched.
# Without the tools, the program runs anyway and its keyring tests skip with the reason.
#   keyring-session.sh PROGRAM [ARGUMENTS...]
set -eu

for tool in dbus-run-session gnome-keyring-daemon secret-tool dbus-send; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        KARVEX_KEYRING_TEST_SKIP="$tool is not installed (scripts/setup-deps installs it)" \
            exec "$@"
    fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/karvex-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/data" "$home/config" "$home/cache" "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
# No display: an unlock prompt cannot open a window here, it fails at once.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

status=0
# The daemon leaves with the bus when the session ends.
dbus-run-session -- sh -c '
    printf %s throw-away | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' keyring-session "$@" || status=$?
exit "$status"
