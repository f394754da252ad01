#!/usr/bin/env bash
# Resident memory and CPU use of the idle client once its connection is up, under Xvfb against
# the server simulator on 127.0.0.1:10049. Usage: bench/client/idle-client.sh [SECONDS]
# (default 60). Needs a build (scripts/build); BUILD_DIR picks another build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
bin=${BUILD_DIR:-build}/bin
work=$(mktemp -d)
pids=()
cleanup() {
    # The client first, the display last.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data/ini" "$work/config" "$work/share" "$work/run"
chmod 700 "$work/run"
key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
printf '[connection]\nserver address=127.0.0.1\npre-shared key=%s\n' "$key" \
    >"$work/data/ini/karvexclient.ini"

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(cat "$work/display")"

"$bin/karvex-sim-server" --machine-file "$work/data/ini/karvexclient.ini" </dev/null \
    >"$work/sim.out" 2>&1 &
pids+=($!)
sleep 0.5

DISPLAY=$display KarvexDataPath=$work/data XDG_CONFIG_HOME=$work/config \
    XDG_DATA_HOME=$work/share XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=xcb \
    "$bin/KarvexMiniClient" &
client=$!
pids+=("$client")

log="$work/data/log/KarvexMiniClient.log"
for _ in $(seq 100); do
    grep -q "is successfully established" "$log" 2>/dev/null && break
    sleep 0.1
done
grep -q "is successfully established" "$log" || { echo "the client did not connect" >&2; exit 1; }

ticks() { awk '{print $14 + $15}' "/proc/$client/stat"; }
hz=$(getconf CLK_TCK)
sleep 2
before=$(ticks)
sleep "$seconds"
after=$(ticks)
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$client/status")

cpu_seconds=$(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')
cpu_percent=$(awk -v c="$cpu_seconds" -v s="$seconds" 'BEGIN {printf "%.3f", 100 * c / s}')
echo "resident memory: $((rss_kb / 1024)) MiB ($rss_kb kB)"
echo "CPU over $seconds idle seconds: $cpu_seconds s ($cpu_percent % of one core)"
