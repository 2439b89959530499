#!/bin/sh
# Installs, upgrades and removes the built Debian packages on this computer, the way an
# administrator would, and checks what their maintainer scripts and the update helper leave
# behind. For contributors, after packaging/build-packages.sh; run it as root on a throw-away
# machine or container, never on a computer that uses Ondalume:
#
#   packaging/check-packages.sh [PACKAGE_FOLDER]      (default build/packages)
#
# Relay: install (service account, /etc/ondalume-relay 0750 root:ondalume-relay), upgrade to a
# newer version with an edited configuration (the edit is kept), removal (configuration kept),
# purge. Application: install of the client package, switch to the technician package, an
# update and a rollback through the installed update helper (apt-get, as the application runs
# it after the administrator prompt), removal and purge.
#
# Exit status: 0 all checks passed, 1 a check failed, 77 skipped (not root, no packages, or an
# Ondalume package is already installed here). Steps that need a running service manager are
# skipped with a message when there is none.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH DEBIAN_FRONTEND=noninteractive

source_dir=$(cd "$(dirname "$0")/.." && pwd)
packages=${1:-"$source_dir/build/packages"}
helper=/usr/libexec/ondalume/ondalume-install-update
policy=/usr/share/polkit-1/actions/br.com.pedravale.ondalume.update.policy

skip() {
    echo "check-packages: skipped: $*" >&2
    exit 77
}
fail() {
    echo "check-packages: FAILED: $*" >&2
    exit 1
}
pass() {
    echo "check-packages: ok: $*"
}
# "<status> <version>" of a package dpkg knows, else nothing.
installed_version() {
    line=$(dpkg-query --show --showformat='${db:Status-Status} ${Version}' "$1" 2>/dev/null || true)
    case "$line" in not-installed*) line="" ;; esac
    echo "$line"
}
expect_equal() { # what actual expected
    [ "$2" = "$3" ] || fail "$1: \"$2\", expected \"$3\""
    pass "$1: $3"
}
only_package() { # name
    set -- "$packages"/"$1"_*.deb
    [ "$#" -eq 1 ] && [ -f "$1" ] || skip "no single $(basename "$1") in $packages"
    echo "$1"
}
# A copy of a package with a higher version, as the next release would be.
newer_copy() { # package.deb suffix output.deb
    tree="$work/tree-$2"
    rm -rf "$tree"
    dpkg-deb --raw-extract "$1" "$tree"
    sed -i "s/^Version: \(.*\)$/Version: \1+$2/" "$tree/DEBIAN/control"
    dpkg-deb --root-owner-group --build "$tree" "$3" >/dev/null
}

[ "$(id -u)" -eq 0 ] || skip "needs root to install packages with dpkg"
[ -d "$packages" ] || skip "no package folder $packages (run packaging/build-packages.sh first)"
for name in ondalume-relay ondalume-client ondalume-technician; do
    case "$(installed_version "$name")" in
        installed* | config-files* | half* | unpacked*)
            skip "$name is already on this computer; use a throw-away machine" ;;
    esac
done
if [ -d /run/systemd/system ]; then service_manager=yes; else service_manager=no; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# ---- relay ----
relay=$(only_package ondalume-relay)
dpkg --install "$relay" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "installing $relay"; }
version=$(dpkg-deb --field "$relay" Version)
expect_equal "relay installed" "$(installed_version ondalume-relay)" "installed $version"
getent passwd ondalume-relay >/dev/null || fail "no ondalume-relay service account"
pass "service account ondalume-relay"
expect_equal "/etc/ondalume-relay owner and mode" \
    "$(stat -c '%U:%G %a' /etc/ondalume-relay)" "root:ondalume-relay 750"
[ -f /etc/ondalume-relay/relay.json ] || fail "no /etc/ondalume-relay/relay.json"
if [ "$service_manager" = yes ]; then
    systemctl cat ondalume-relay.service >/dev/null || fail "systemd does not know ondalume-relay.service"
    pass "systemd knows ondalume-relay.service"
else
    echo "check-packages: skipped: no running systemd; the unit is not checked"
fi

# Upgrade with an edited configuration: the administrator's edit stays.
sed -i 's/"workers": 2/"workers": 3/' /etc/ondalume-relay/relay.json
grep -q '"workers": 3' /etc/ondalume-relay/relay.json || fail "could not edit relay.json for the upgrade"
edited=$(sha256sum /etc/ondalume-relay/relay.json)
newer_copy "$relay" check1 "$work/relay-newer.deb"
dpkg --force-confold --install "$work/relay-newer.deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "upgrading the relay"; }
expect_equal "relay upgraded" "$(installed_version ondalume-relay)" "installed $version+check1"
expect_equal "edited configuration kept" "$(sha256sum /etc/ondalume-relay/relay.json)" "$edited"
expect_equal "/etc/ondalume-relay after the upgrade" \
    "$(stat -c '%U:%G %a' /etc/ondalume-relay)" "root:ondalume-relay 750"

dpkg --remove ondalume-relay >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "removing the relay"; }
expect_equal "relay removed" "$(installed_version ondalume-relay)" "config-files $version+check1"
[ ! -e /usr/bin/ondalume-relay ] || fail "/usr/bin/ondalume-relay still there after removal"
[ -f /etc/ondalume-relay/relay.json ] || fail "the configuration went with the removal"
pass "program gone, configuration kept"
dpkg --purge ondalume-relay >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "purging the relay"; }
[ ! -e /etc/ondalume-relay/relay.json ] || fail "the configuration survived the purge"
getent passwd ondalume-relay >/dev/null || fail "the service account went with the purge"
pass "purged; the service account stays for a reinstall"

# ---- application ----
client=$(only_package ondalume-client)
technician=$(only_package ondalume-technician)
apt-get install --yes --no-install-recommends "$client" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "installing $client"; }
version=$(dpkg-deb --field "$client" Version)
expect_equal "client installed" "$(installed_version ondalume-client)" "installed $version"
expect_equal "role marker" "$(cat /usr/share/ondalume/build_role)" "client"
expect_equal "update helper owner and mode" "$(stat -c '%U %a' "$helper")" "root 755"
grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$helper</annotate>" "$policy" ||
    fail "$policy does not let pkexec start $helper"
pass "polkit action names the helper"

apt-get install --yes --no-install-recommends "$technician" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "switching to the technician package"; }
expect_equal "technician replaces client" "$(installed_version ondalume-client)" ""
expect_equal "role marker" "$(cat /usr/share/ondalume/build_role)" "technician"

# An update and a rollback exactly as the application hands them to pkexec.
newer_copy "$technician" check1 "$work/technician-newer.deb"
"$helper" install "$work/technician-newer.deb" \
    "$(sha256sum "$work/technician-newer.deb" | cut -d ' ' -f 1)" >"$work/helper.log" 2>&1 ||
    { cat "$work/helper.log" >&2; fail "update through the helper"; }
expect_equal "updated through the helper" "$(installed_version ondalume-technician)" \
    "installed $version+check1"
if "$helper" install "$work/technician-newer.deb" "$(printf '0%.0s' $(seq 64))" >/dev/null 2>&1; then
    fail "the helper installed a package whose digest does not match"
fi
pass "the helper refuses a digest that does not match"
cp "$technician" "$work/technician-previous.deb"
"$helper" rollback "$work/technician-previous.deb" \
    "$(sha256sum "$work/technician-previous.deb" | cut -d ' ' -f 1)" >"$work/helper.log" 2>&1 ||
    { cat "$work/helper.log" >&2; fail "rollback through the helper"; }
expect_equal "rolled back through the helper" "$(installed_version ondalume-technician)" \
    "installed $version"

dpkg --remove ondalume-technician >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "removing the technician package"; }
[ ! -e /usr/bin/ondalume ] && [ ! -e "$helper" ] && [ ! -e "$policy" ] ||
    fail "files of the technician package left after removal"
pass "application removed with its helper and polkit action"
dpkg --purge ondalume-technician >/dev/null 2>&1 || fail "purging the technician package"
expect_equal "technician purged" "$(installed_version ondalume-technician)" ""

echo "check-packages: all checks passed"
