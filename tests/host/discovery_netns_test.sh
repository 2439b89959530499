#!/usr/bin/env bash
# Two discovery services in two network namespaces joined by a veth pair: the announcer's real
# broadcast to 255.255.255.255:45889 reaches the listener, the way it does on an office LAN.
set -euo pipefail
probe="$1"
if [[ $(id -u) -ne 0 ]] || ! command -v ip >/dev/null; then
    echo "needs root and iproute2 to make network namespaces"
    exit 77
fi
tag="ond$$"
a="${tag}a"; b="${tag}b"
cleanup() {
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
ip link add "v${tag}a" type veth peer name "v${tag}b"
ip link set "v${tag}a" netns "$a"
ip link set "v${tag}b" netns "$b"
ip -n "$a" addr add 10.213.0.1/24 broadcast 10.213.0.255 dev "v${tag}a"
ip -n "$b" addr add 10.213.0.2/24 broadcast 10.213.0.255 dev "v${tag}b"
for ns in "$a" "$b"; do
    ip -n "$ns" link set lo up
done
ip -n "$a" link set "v${tag}a" up
ip -n "$b" link set "v${tag}b" up
ip -n "$a" route add 255.255.255.255/32 dev "v${tag}a"

PROBE_IP=10.213.0.1 ip netns exec "$a" "$probe" announce 321654987 "sala-3" 8 &
announcer=$!
out=$(ip netns exec "$b" "$probe" find 111222333 321654987 6) || {
    kill "$announcer" 2>/dev/null || true
    echo "listener in the other namespace never heard the announcement"
    exit 1
}
kill "$announcer" 2>/dev/null || true
wait "$announcer" 2>/dev/null || true
echo "$out"
[[ "$out" == "found 10.213.0.1 45888 sala-3" ]]
