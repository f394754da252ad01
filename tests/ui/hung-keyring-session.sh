#!/bin/sh
# Runs a test program on a private session bus on which a Secret Service owns its name and never
# answers (a keyring daemon that hangs), in a throw-away home: the user's own bus and keyring are
# never touched.
#   hung-keyring-session.sh HUNG_SERVICE_SCRIPT PROGRAM [ARGUMENTS...]
set -eu

home=$(mktemp -d "${TMPDIR:-/tmp}/karvex-hung-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/data" "$home/config" "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/run" KARVEX_HUNG_KEYRING=1
unset DBUS_SESSION_BUS_ADDRESS

status=0
# The service and the bus end with the session.
dbus-run-session -- sh -c '
    service=$1
    shift
    python3 "$service" org.freedesktop.secrets >"$HOME/hung.out" 2>&1 &
    tries=0
    until grep -q "^owned" "$HOME/hung.out"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            echo "the hung Secret Service did not start:" >&2
            cat "$HOME/hung.out" >&2
            exit 1
        fi
        sleep 0.1
    done
    "$@"
    status=$?
    kill $! 2>/dev/null || true
    exit $status' hung-keyring-session "$@" || status=$?
exit "$status"
