#!/usr/bin/env bash
# Runs a test command against a server simulator of its own:
#
#   with-simulator.sh SIM-BINARY [SIM-OPTION...] -- COMMAND [ARGUMENT...]
#
# Starts SIM-BINARY (karvex-sim-server) on a free port of 127.0.0.1 with a pre-shared key and a
# greeting drawn at random for this run, waits for its "listening on HOST:PORT" line and runs
# COMMAND with these in its environment:
#
#   KARVEX_SIM_PEER             HOST:PORT the simulator listens on
#   KARVEX_SIM_PRE_SHARED_KEY   the pre-shared key, 32 hexadecimal digits
#   KARVEX_SIM_GREETING         the greeting, 16 hexadecimal digits
#
# Then it stops the simulator, writes the simulator's output to standard error and exits with
# COMMAND's status; a simulator that does not end cleanly fails the run as well. The key reaches
# the simulator through a machine file in a private temporary folder, not its command line.
#
# No simulator outlives the script: its standard input is a pipe that only this script holds open,
# and --exit-at-eof ends it when that pipe closes, which also happens when the script is killed.
# Waits are bounded: KARVEX_SIM_START_TIMEOUT seconds for the port (default 30),
# KARVEX_SIM_TEST_TIMEOUT seconds for COMMAND (default 240).
set -uo pipefail

usage() {
    echo "usage: $0 SIM-BINARY [SIM-OPTION...] -- COMMAND [ARGUMENT...]" >&2
    exit 2
}

[ $# -ge 1 ] || usage
sim=$1
shift
sim_options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    sim_options+=("$1")
    shift
done
[ $# -ge 2 ] || usage
shift

start_timeout=${KARVEX_SIM_START_TIMEOUT:-30}
test_timeout=${KARVEX_SIM_TEST_TIMEOUT:-240}

work=$(mktemp -d "${TMPDIR:-/tmp}/karvex-sim.XXXXXX") || exit 1
hold=""
sim_pid=""
test_pid=""
sim_clean=1

running() {
    [ -n "$1" ] && kill -0 "$1" 2>/dev/null
}

# Waits up to $2 seconds for process $1 to end; false when it is still there.
ended_within() {
    local deadline=$((SECONDS + $2))
    while running "$1"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
    return 0
}

stop_simulator() {
    [ -n "$sim_pid" ] || return 0
    # End of input: the simulator closes its connections and ends by itself.
    if [ -n "$hold" ]; then
        exec {hold}>&-
        hold=""
    fi
    if ! ended_within "$sim_pid" 10; then
        echo "with-simulator: the simulator did not end at the end of its input; terminating it" >&2
        sim_clean=0
        kill -TERM "$sim_pid" 2>/dev/null
        if ! ended_within "$sim_pid" 5; then
            kill -KILL "$sim_pid" 2>/dev/null
        fi
    fi
    wait "$sim_pid"
    local status=$?
    if [ "$status" -ne 0 ]; then
        echo "with-simulator: the simulator ended with status $status" >&2
        sim_clean=0
    fi
    sim_pid=""
    echo "--- simulator output ---" >&2
    cat "$work/output" >&2
    echo "--- end of simulator output ---" >&2
}

cleanup() {
    if running "$test_pid"; then
        kill -TERM "$test_pid" 2>/dev/null
        ended_within "$test_pid" 10 || kill -KILL "$test_pid" 2>/dev/null
    fi
    stop_simulator
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

random_hex() {
    od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'
}
key=$(random_hex 16)
greeting=$(random_hex 8)
if [ ${#key} -ne 32 ] || [ ${#greeting} -ne 16 ]; then
    echo "with-simulator: cannot draw random bytes" >&2
    exit 1
fi
(
    umask 077
    printf '[connection]\npre-shared key=%s\ngreeting=%s\n' "$key" "$greeting" >"$work/machine.ini"
) || exit 1

: >"$work/output" && mkfifo -m 600 "$work/input" || exit 1
# Opened for reading and writing, so that the open does not wait for the reader.
exec {hold}<>"$work/input"
"$sim" --host 127.0.0.1 --port 0 --machine-file "$work/machine.ini" --exit-at-eof \
    "${sim_options[@]}" <"$work/input" >"$work/output" 2>&1 {hold}>&- &
sim_pid=$!

address=""
deadline=$((SECONDS + start_timeout))
while [ -z "$address" ]; do
    # A whole first line only: the simulator writes it in one piece, but it may not be there yet.
    line=""
    IFS= read -r line <"$work/output" || line=""
    case "$line" in
        "listening on "*) address=${line#listening on } ;;
        *)
            if ! running "$sim_pid"; then
                echo "with-simulator: the simulator ended before it listened" >&2
                exit 1
            fi
            if [ "$SECONDS" -ge "$deadline" ]; then
                echo "with-simulator: no \"listening on\" line from the simulator in" \
                     "${start_timeout} s" >&2
                exit 1
            fi
            sleep 0.05
            ;;
    esac
done
if ! [[ "$address" =~ ^[^[:space:]]+:[0-9]+$ ]]; then
    echo "with-simulator: cannot read the address in \"$line\"" >&2
    exit 1
fi

KARVEX_SIM_PEER=$address KARVEX_SIM_PRE_SHARED_KEY=$key KARVEX_SIM_GREETING=$greeting \
    timeout --kill-after=10 "$test_timeout" "$@" {hold}>&- &
test_pid=$!
wait "$test_pid"
status=$?
test_pid=""
if [ "$status" -eq 124 ]; then
    echo "with-simulator: the test did not end within ${test_timeout} s" >&2
fi

stop_simulator
if [ "$status" -eq 0 ] && [ "$sim_clean" -ne 1 ]; then
    status=1
fi
exit "$status"
