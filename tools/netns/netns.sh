#!/usr/bin/env bash
# Test hosts in network namespaces: two (or more) namespaces joined by veth
# pairs to one bridge namespace-free link, each with lo up. Nothing here
# touches the root namespace's own interfaces or routes.
#
#   netns.sh up NAME N SUBNET   make hosts NAME-1..NAME-N on 10.SUBNET.0.0/24
#                               (host i gets 10.SUBNET.0.i); prints the host names
#   netns.sh down NAME N        remove them (ignores what is already gone)
#   netns.sh block NAME-i PORT  drop inbound TCP to PORT on host NAME-i
#   netns.sh block-udp NAME-i PORT  drop inbound UDP to PORT on host NAME-i
#   netns.sh unblock NAME-i     remove that host's drop rules
#
# Names must be short: interface names are limited to 15 characters.
set -euo pipefail

cmd=${1:-}
case "$cmd" in
  up)
    name=$2 n=$3 subnet=$4
    [ "$n" -ge 2 ] || { echo "need at least two hosts" >&2; exit 2; }
    hub="${name}-hub"
    ip netns add "$hub"
    ip -n "$hub" link set lo up
    ip -n "$hub" link add br0 type bridge
    ip -n "$hub" link set br0 up
    for i in $(seq 1 "$n"); do
      host="${name}-${i}"
      ip netns add "$host"
      ip -n "$host" link set lo up
      ip link add "${name}v${i}" netns "$host" type veth peer name "${name}p${i}" netns "$hub"
      ip -n "$host" link set "${name}v${i}" name eth0
      ip -n "$host" addr add "10.${subnet}.0.${i}/24" brd "10.${subnet}.0.255" dev eth0
      ip -n "$host" link set eth0 up
      ip -n "$hub" link set "${name}p${i}" master br0
      ip -n "$hub" link set "${name}p${i}" up
      echo "$host 10.${subnet}.0.${i}"
    done
    ;;
  down)
    name=$2 n=$3
    for i in $(seq 1 "$n"); do
      ip netns del "${name}-${i}" 2>/dev/null || true
    done
    ip netns del "${name}-hub" 2>/dev/null || true
    ;;
  block)
    host=$2 port=$3
    ip netns exec "$host" nft add table inet crvn_test 2>/dev/null || true
    ip netns exec "$host" nft add chain inet crvn_test input '{ type filter hook input priority 0; }' 2>/dev/null || true
    ip netns exec "$host" nft add rule inet crvn_test input tcp dport "$port" drop
    ;;
  block-udp)
    host=$2 port=$3
    ip netns exec "$host" nft add table inet crvn_test 2>/dev/null || true
    ip netns exec "$host" nft add chain inet crvn_test input '{ type filter hook input priority 0; }' 2>/dev/null || true
    ip netns exec "$host" nft add rule inet crvn_test input udp dport "$port" drop
    ;;
  unblock)
    host=$2
    ip netns exec "$host" nft delete table inet crvn_test 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 up NAME N SUBNET | down NAME N | block HOST PORT | block-udp HOST PORT | unblock HOST" >&2
    exit 2
    ;;
esac
