# Sourced by the namespace tests: a small internet on one machine. An "internet" bridge in its
# own namespace joins the relay, hosts with public addresses and the outside of home routers; a
# home router does what a plain Linux router does (masquerade, a stateful forward rule, no port
# forwarding) for one host behind it. Namespace and link names carry the test's process id, so
# tests of several checkouts can run at once.
#
#   topo_begin                     creates the bridge namespace (returns 77 where none can be made)
#   topo_public NAME IP            a host on the bridge with a public address
#   topo_home NAME ROUTER_IP N     a router on the bridge at ROUTER_IP and a host 192.168.N.2 behind it
#   topo_firewall NAME             a stateful firewall on a host: only answers to what it sent come in
#   topo_ns NAME                   prints the namespace of a host or router (router: NAME-gw)
#   topo_end                       removes everything (also run on exit)
topo_id=$$
topo_made=()
topo_bridge=djt-inet-$topo_id

topo_ns() { echo "djt-$1-$topo_id"; }

topo_end() {
  local ns
  for ns in "${topo_made[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  topo_made=()
}

topo_new_ns() {
  ip netns add "$1" || return 1
  topo_made+=("$1")
  ip -n "$1" link set lo up
}

topo_begin() {
  local err
  if ! err=$(ip netns add "$topo_bridge" 2>&1); then
    echo "SKIP: cannot create network namespaces here ($err)"
    return 77
  fi
  topo_made+=("$topo_bridge")
  if ! command -v iptables >/dev/null; then
    echo "SKIP: iptables is not installed"
    return 77
  fi
  ip -n "$topo_bridge" link add br0 type bridge
  ip -n "$topo_bridge" link set br0 up
  topo_links=0
}

# Plugs namespace $1 into the bridge with address $2/24 on interface "wan".
topo_plug() {
  local ns=$1 ip=$2 outer
  topo_links=$((topo_links + 1))
  outer=d$topo_links-$topo_id
  ip link add "$outer" type veth peer name "w$topo_links-$topo_id"
  ip link set "w$topo_links-$topo_id" netns "$ns"
  ip -n "$ns" link set "w$topo_links-$topo_id" name wan
  ip link set "$outer" netns "$topo_bridge"
  ip -n "$topo_bridge" link set "$outer" master br0 up
  ip -n "$ns" addr add "$ip/24" dev wan
  ip -n "$ns" link set wan up
}

topo_public() {
  local ns
  ns=$(topo_ns "$1")
  topo_new_ns "$ns" || return 1
  topo_plug "$ns" "$2"
}

topo_home() {
  local name=$1 wan_ip=$2 n=$3 gw host
  gw=$(topo_ns "$name-gw")
  host=$(topo_ns "$name")
  topo_new_ns "$gw" || return 1
  topo_new_ns "$host" || return 1
  topo_plug "$gw" "$wan_ip"
  ip link add "l$n-$topo_id" type veth peer name "h$n-$topo_id"
  ip link set "l$n-$topo_id" netns "$gw"
  ip link set "h$n-$topo_id" netns "$host"
  ip -n "$gw" link set "l$n-$topo_id" name lan
  ip -n "$host" link set "h$n-$topo_id" name eth0
  ip -n "$gw" addr add "192.168.$n.1/24" dev lan
  ip -n "$host" addr add "192.168.$n.2/24" dev eth0
  ip -n "$gw" link set lan up
  ip -n "$host" link set eth0 up
  ip -n "$host" route add default via "192.168.$n.1"
  ip netns exec "$gw" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$gw" iptables -t nat -A POSTROUTING -o wan -j MASQUERADE
  ip netns exec "$gw" iptables -P FORWARD DROP
  ip netns exec "$gw" iptables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  ip netns exec "$gw" iptables -A FORWARD -i lan -o wan -j ACCEPT
}

# Router of $1 (made by topo_home) also drops what arrives unasked for on its outside, as home
# routers do. Without this, the other member's first punch is taken in by the router itself and
# its flow takes the outside port that this member's own punch then needs.
topo_router_closed() {
  local gw
  gw=$(topo_ns "$1-gw")
  ip netns exec "$gw" iptables -A INPUT -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  ip netns exec "$gw" iptables -A INPUT -i wan -j DROP
}

topo_firewall() {
  local ns
  ns=$(topo_ns "$1")
  ip netns exec "$ns" iptables -A INPUT -i lo -j ACCEPT
  ip netns exec "$ns" iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  ip netns exec "$ns" iptables -P INPUT DROP
}
