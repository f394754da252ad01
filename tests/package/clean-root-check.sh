#!/usr/bin/env bash
# Installs the Debian packages into a clean Debian 12 root with apt, the way an administrator
# would, and checks what a machine and a user get:
#   1. apt installs both packages (with the debconf answers preseeded);
#   2. the data folder's ini/ links to /etc/karvex, whose files are the package's conffiles;
#   3. the preseeded server and key reached the site file karvexclient.ini.d/50-site.ini
#      (post-install provisioning), and the shipped karvexclient.ini is as shipped;
#   4. KarvexMiniClient --provision, run as root, sets the values and prints no key;
#   5. a new user's client (offscreen, a few seconds) logs into the user's own folder, and nothing
#      is written to /var/lib/Karvex or /etc/karvex;
#   6. the administrator edits the site file by hand and removes the key file; a non-interactive
#      apt-get upgrade to a version whose shipped karvexclient.ini changed ends with rc 0, the
#      package configured, the new shipped file in place, the edit kept and no provisioning
#      message; a reinstallation keeps the edit too; debconf answers given anew are applied;
#   7. purging removes /etc/karvex and /var/lib/Karvex.
#
#   tests/package/clean-root-check.sh [FOLDER WITH THE .deb FILES]   (default build-package/)
#
# KARVEX_CLEAN_ROOT_VERBOSE=1 shows the output of the steps that pass too.
#
# Needs root, debootstrap (installed when missing) and a Debian mirror ($DEBIAN_MIRROR). The clean
# root is made once and kept as a tarball in $KARVEX_CLEAN_ROOT_CACHE (default
# ~/.cache/karvex/bookworm-minbase.tar); each run unpacks a fresh copy. Not part of scripts/test:
# it downloads packages and takes minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."

debs=$(realpath "${1:-build-package}")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${KARVEX_CLEAN_ROOT_CACHE:-$HOME/.cache/karvex/bookworm-minbase.tar}
server=printserver.example.com
greeting=0102030405060708

[ "$(id -u)" -eq 0 ] || { echo "clean-root-check: run as root" >&2; exit 2; }
shopt -s nullglob
packages=("$debs"/karvex-mini-client_*.deb "$debs"/karvex-sim-server_*.deb)
[ ${#packages[@]} -eq 2 ] || { echo "clean-root-check: no packages in $debs" >&2; exit 2; }

if [ ! -s "$cache" ]; then
    command -v debootstrap > /dev/null ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
    bootstrap=$(mktemp -d)
    echo "== Making a clean Debian 12 root (once; kept in $cache)"
    debootstrap --variant=minbase bookworm "$bootstrap" "$mirror" > "$bootstrap.log" 2>&1 ||
        { tail -20 "$bootstrap.log"; exit 1; }
    mkdir -p "$(dirname "$cache")"
    tar -C "$bootstrap" -cf "$cache.new" . && mv "$cache.new" "$cache"
    rm -rf "$bootstrap" "$bootstrap.log"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/karvex-clean-root.XXXXXX")
root=$work/root
mounted=()
cleanup() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" || true; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$root"
tar -C "$root" -xf "$cache"
chmod 0755 "$root" # the root folder of the system: every user passes through it
for fs in proc sys dev; do
    mount --rbind "/$fs" "$root/$fs"
    mount --make-rslave "$root/$fs"
    mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

passed=()
failed=()
step() { # NAME, then a command; records whether it passed
    local name=$1
    shift
    # A subshell outside any condition, so that set -e ends the step at its first failure.
    set +e
    (set -e; "$@") > "$work/step.log" 2>&1
    local status=$?
    set -e
    if [ "$status" -eq 0 ]; then
        passed+=("$name")
        echo "PASS  $name"
        if [ -n "${KARVEX_CLEAN_ROOT_VERBOSE:-}" ]; then sed 's/^/      /' "$work/step.log"; fi
    else
        failed+=("$name")
        echo "FAIL  $name"
        sed 's/^/      /' "$work/step.log" | tail -25
    fi
}

# The key the administrator hands over, in a file only root reads.
key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n' | tr a-f A-F)
install -m 0600 /dev/null "$root/root/karvex.key"
echo "$key" > "$root/root/karvex.key"
mkdir -p "$root/tmp/debs"
cp "${packages[@]}" "$root/tmp/debs/"

install_packages() {
    in_root debconf-set-selections <<EOF
karvex-mini-client karvex-mini-client/server-address string $server
karvex-mini-client karvex-mini-client/pre-shared-key-file string /root/karvex.key
EOF
    in_root apt-get update -q
    local in_root_debs=()
    for deb in "${packages[@]}"; do in_root_debs+=("/tmp/debs/$(basename "$deb")"); done
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${in_root_debs[@]}"
    in_root dpkg-query --show karvex-mini-client karvex-sim-server
}
step "apt installs both packages" install_packages

layout() {
    [ "$(readlink "$root/var/lib/Karvex/ini")" = /etc/karvex ]
    in_root dpkg-query --showformat='${Conffiles}\n' --show karvex-mini-client |
        grep -q '/etc/karvex/karvexclient.ini'
    [ -x "$root/usr/bin/karvex-sim-server" ]
    ! in_root dpkg -L karvex-mini-client | grep -q karvex-sim-server
}
step "/var/lib/Karvex/ini links to the conffiles in /etc/karvex" layout

site_file=$root/etc/karvex/karvexclient.ini.d/50-site.ini
# The shipped karvexclient.ini as dpkg recorded it: never written by the package's steps.
shipped_unchanged() {
    local recorded
    recorded=$(in_root dpkg-query --showformat='${Conffiles}\n' --show karvex-mini-client |
        awk '$1 == "/etc/karvex/karvexclient.ini" { print $2 }')
    [ "$(md5sum < "$root/etc/karvex/karvexclient.ini" | cut -d ' ' -f 1)" = "$recorded" ]
}
machine_has() { # SERVER KEY
    grep -qx "server address=$1" "$site_file" && grep -qix "pre-shared key=$2" "$site_file" &&
        shipped_unchanged
}
step "the preseeded server and key reach the site file" machine_has "$server" "$key"

provision() {
    local output
    output=$(in_root /usr/bin/KarvexMiniClient --provision --server provisioned.example.com \
        --pre-shared-key-file /root/karvex.key --greeting "$greeting")
    echo "$output"
    ! grep -qi "$key" <<< "$output"
    machine_has provisioned.example.com "$key"
    grep -qix "greeting=$greeting" "$site_file"
}
step "KarvexMiniClient --provision sets the values as root, no key printed" provision

user_log() {
    in_root useradd -m alice
    before=$(cd "$root" && find etc/karvex var/lib/Karvex -newer "$root/root/karvex.key" | sort)
    install -d -o "$(in_root id -u alice)" -g "$(in_root id -g alice)" -m 0700 \
        "$root/run/user-alice"
    chroot --userspec=alice:alice "$root" env -i PATH=/usr/bin:/bin HOME=/home/alice \
        USER=alice LANG=C.UTF-8 XDG_RUNTIME_DIR=/run/user-alice QT_QPA_PLATFORM=offscreen \
        /usr/bin/KarvexMiniClient &
    local client=$! log=$root/home/alice/.local/state/karvex/log/KarvexMiniClient.log
    for _ in $(seq 100); do
        grep -q "STARTED KarvexMiniClient" "$log" 2> /dev/null && break
        sleep 0.1
    done
    kill "$client" 2> /dev/null
    wait "$client" || true
    ls -la "$root/home/alice/.local/state/karvex/log/" || true
    cat "$log"
    grep -q "STOPPED KarvexMiniClient" "$log"
    # By number: the root's user names are not the host's.
    [ "$(stat -c %u "$log")" = "$(in_root id -u alice)" ]
    after=$(cd "$root" && find etc/karvex var/lib/Karvex -newer "$root/root/karvex.key" | sort)
    [ "$before" = "$after" ]
}
step "a new user's client logs into ~/.local/state/karvex/log/" user_log

# The next version, made from this one: its shipped karvexclient.ini changed.
next_version() {
    local unpacked=$work/next deb version
    deb=$(ls "$root"/tmp/debs/karvex-mini-client_*.deb)
    version=$(dpkg-deb --field "$deb" Version)
    rm -rf "$unpacked"
    dpkg-deb -R "$deb" "$unpacked"
    echo "; a comment of the next version" >> "$unpacked/etc/karvex/karvexclient.ini"
    sed -i "s/^Version: .*/Version: $version+next1/" "$unpacked/DEBIAN/control"
    (cd "$unpacked" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
        xargs -0 md5sum > DEBIAN/md5sums)
    dpkg-deb -b "$unpacked" "$root/tmp/debs/next.deb" > /dev/null
}

upgrade_keeps_edit() {
    next_version
    sed -i 's/^server address=.*/server address=edited-by-hand.example.com/' "$site_file"
    # The key file handed over at the installation is gone by now.
    rm "$root/root/karvex.key"
    local rc=0
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        /tmp/debs/next.deb < /dev/null > "$work/upgrade.log" 2>&1 || rc=$?
    cat "$work/upgrade.log"
    echo "apt-get upgrade rc=$rc"
    [ "$rc" -eq 0 ]
    in_root dpkg-query --showformat='${Version} ${Status}\n' --show karvex-mini-client |
        grep -q '+next1 install ok installed$'
    grep -q 'a comment of the next version' "$root/etc/karvex/karvexclient.ini"
    machine_has edited-by-hand.example.com "$key"
    if grep -i 'provision' "$work/upgrade.log"; then return 1; fi

    rc=0
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall \
        /tmp/debs/next.deb < /dev/null > "$work/reinstall.log" 2>&1 || rc=$?
    cat "$work/reinstall.log"
    echo "apt-get reinstall rc=$rc"
    [ "$rc" -eq 0 ]
    machine_has edited-by-hand.example.com "$key"
    if grep -i 'provision' "$work/reinstall.log"; then return 1; fi
    grep -v "^pre-shared key" "$site_file" # the key stays out of the output
}
step "an upgrade with a changed shipped file and a reinstallation keep a hand edit" \
    upgrade_keeps_edit

new_answers_applied() {
    echo "$key" > "$root/root/karvex.key"
    in_root debconf-set-selections <<EOF
karvex-mini-client karvex-mini-client/server-address string answered-anew.example.com
EOF
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall \
        /tmp/debs/next.deb < /dev/null
    machine_has answered-anew.example.com "$key"
}
step "debconf answers given anew are applied" new_answers_applied

purge() {
    in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q karvex-mini-client \
        karvex-sim-server
    [ ! -e "$root/etc/karvex" ] && [ ! -e "$root/var/lib/Karvex" ] &&
        [ ! -e "$root/etc/xdg/autostart/com.karvex.PravonaMiniClient.desktop" ]
}
step "purging removes /etc/karvex and /var/lib/Karvex" purge

echo
echo "${#passed[@]} step(s) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
