#!/usr/bin/env bash
# Two devices on two private networks behind their own NAT routers, and one
# "public" network between the routers, all in network namespaces:
#
#   NAME-pub   10.S.0.1 and 10.S.0.2 (servers: relay, two STUN addresses), bridge
#   NAME-ra    wan 10.S.0.11, lan 10.S.1.1, nftables masquerade out of wan
#   NAME-rb    wan 10.S.0.12, lan 10.S.2.1, masquerade with random ports
#   NAME-a     10.S.1.2, default route via NAME-ra
#   NAME-b     10.S.2.2, default route via NAME-rb
#
# The routers know no route to each other's private network, so A and B
# cannot reach each other except through a server on the public network.
#
#   natlab.sh up NAME S     build it (S: 1..254); prints the namespace names
#   natlab.sh down NAME     remove it (ignores what is already gone)
# NAME must be short: interface names are limited to 15 characters.
set -euo pipefail

cmd=${1:-}
name=${2:-}
case "$cmd" in
  up)
    s=$3
    pub="${name}-pub"
    ip netns add "$pub"
    ip -n "$pub" link set lo up
    ip -n "$pub" link add br0 type bridge
    ip -n "$pub" link set br0 up
    ip -n "$pub" addr add "10.$s.0.1/24" dev br0
    ip -n "$pub" addr add "10.$s.0.2/24" dev br0
    for side in a b; do
      if [ "$side" = a ]; then n=1; else n=2; fi
      router="${name}-r${side}" dev="${name}-${side}"
      ip netns add "$router"
      ip netns add "$dev"
      ip -n "$router" link set lo up
      ip -n "$dev" link set lo up
      # wan: router <-> public bridge
      ip link add "${name}w${side}" netns "$router" type veth peer name "${name}W${side}" netns "$pub"
      ip -n "$router" link set "${name}w${side}" name wan
      ip -n "$router" addr add "10.$s.0.1$n/24" dev wan
      ip -n "$router" link set wan up
      ip -n "$pub" link set "${name}W${side}" master br0
      ip -n "$pub" link set "${name}W${side}" up
      # lan: router <-> device
      ip link add "${name}l${side}" netns "$router" type veth peer name "${name}d${side}" netns "$dev"
      ip -n "$router" link set "${name}l${side}" name lan
      ip -n "$router" addr add "10.$s.$n.1/24" dev lan
      ip -n "$router" link set lan up
      ip -n "$dev" link set "${name}d${side}" name eth0
      ip -n "$dev" addr add "10.$s.$n.2/24" dev eth0
      ip -n "$dev" link set eth0 up
      ip -n "$dev" route add default via "10.$s.$n.1"
      ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
      if [ "$side" = a ]; then flags=""; else flags="random,fully-random"; fi
      ip netns exec "$router" nft -f - <<NFT
table ip crvn_nat {
  chain post {
    type nat hook postrouting priority 100;
    oifname "wan" masquerade $flags
  }
  chain forward_filter {
    type filter hook forward priority 0; policy drop;
    iifname "lan" oifname "wan" accept
    iifname "wan" oifname "lan" ct state established,related accept
  }
}
NFT
      echo "$dev 10.$s.$n.2 via $router 10.$s.0.1$n"
    done
    echo "$pub 10.$s.0.1 10.$s.0.2"
    ;;
  down)
    for ns in "${name}-a" "${name}-b" "${name}-ra" "${name}-rb" "${name}-pub"; do
      ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    done
    ;;
  *)
    echo "usage: $0 up NAME S | down NAME" >&2
    exit 2
    ;;
esac
