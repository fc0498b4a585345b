# IPv6 on the NE2000 PCI card with the host frame peer (tools/netpeer.py,
# at fd00:6e64::2 and at its link-local address) as the other host:
# duplicate-address detection of the card's addresses and against the peer
# claiming one, busybox ping6 to both peer addresses, path MTU from the
# peer's "packet too big", bad neighbour discovery and ICMPv6 from the wire
# dropped and counted, never believed, and the peer as the link's router:
# crafted advertisements, a redirect and an MLD query. IPv4 carries the peer's text
# commands (/bin/inetwire cmd). Run after inetpeerapplets.sh:
#   run=/bin/busybox,sh,/tests/inet6peerapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "inet6peerapplets: ok $1"
    else
        echo "inet6peerapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }
snmp6() { awk -v n="$1" '$1 == n { print $2 }' /proc/net/snmp6; }
# The waits below end on the event; their bounds only guard against a hang.
until_true() {
    for i in $(seq 600); do "$@" && return 0; usleep 50000; done
    return 1
}
# The flags of an address (32 hex digits) in /proc/net/if_inet6.
flags() { awk -v a="$1" '$1 == a { print $5 }' /proc/net/if_inet6; }
flag_set() { f=$(flags "$1"); [ -n "$f" ] && [ $((0x$f & $2)) != 0 ]; }
flag_clear() { f=$(flags "$1"); [ -n "$f" ] && [ $((0x$f & $2)) = 0 ]; }
TENTATIVE=64 DADFAILED=8
peer=fd00:6e64::2 me=fd00:6e64::15 dup=fd00:6e64::99 peer_ll=fe80::ff:fe00:1
me_hex=fd006e64000000000000000000000015 dup_hex=fd006e64000000000000000000000099

modprobe ne2k_pci
eth=
for d in /sys/class/net/*; do [ "$(cat $d/address)" = 52:54:00:12:34:56 ] && eth=${d##*/}; done
check card "$(yes_if [ -n "$eth" ])" "$(ls /sys/class/net)"
ip link set $eth up
ip addr add 10.0.2.15/24 dev $eth
lo_was=$(cat /sys/class/net/lo/operstate)
ip link set lo up

# The link-local address from the card's MAC passes detection by itself.
ll_hex=fe80000000000000505400fffe123456
check link-local "$(yes_if until_true flag_clear $ll_hex $TENTATIVE)" "$(cat /proc/net/if_inet6)"
ip -6 addr add $me/64 dev $eth
check address "$(yes_if until_true flag_clear $me_hex $TENTATIVE)" "$(cat /proc/net/if_inet6)"

# Echo both ways of naming the peer; its entry is learned.
out=$(ping6 -c 3 $peer 2>&1)
check ping6 "$(yes_if has "$out" "3 packets transmitted, 3 packets received")" "$out"
out=$(ping6 -c 2 -I $eth $peer_ll 2>&1)
check ping6-link-local "$(yes_if has "$out" "2 packets transmitted, 2 packets received")" "$out"
out=$(ip -6 neigh show dev $eth)
check neighbour "$(yes_if has "$out" "$peer lladdr 02:00:00:00:00:01")" "$out"

# A peer that claims the address: detection fails, the address stays
# unusable and the message names it.
/bin/inetwire cmd claim6 $dup > /dev/null
ip -6 addr add $dup/64 dev $eth
check dad-claimed "$(yes_if until_true flag_set $dup_hex $DADFAILED)" "$(cat /proc/net/if_inet6)"
out=$(dmesg | grep "IPv6: $eth: IPv6 duplicate address $dup detected!")
check dad-message "$(yes_if [ -n "$out" ])" "$(dmesg | tail -5)"
/bin/inetwire cmd claim6 - > /dev/null
ip -6 addr del $dup/64 dev $eth

# Path MTU: the peer answers a 1400-byte echo with "packet too big" 1280;
# the peer's route gets a clone that carries the lower MTU.
/bin/inetwire cmd mtu6 1280 > /dev/null
toobig=$(snmp6 Icmp6InPktTooBigs)
ping6 -c 1 -s 1400 $peer > /dev/null 2>&1
out=$(ip -6 route get $peer 2>&1)
check pmtu "$(yes_if eval '[ $(snmp6 Icmp6InPktTooBigs) = $((toobig + 1)) ] && has "$out" "cache"')" \
    "$toobig $(snmp6 Icmp6InPktTooBigs) $out"
/bin/inetwire cmd mtu6 0 > /dev/null

# Bad neighbour discovery and errors from the wire: each counted as an
# input error, none answered, no entry believed.
errors=$(snmp6 Icmp6InErrors)
for kind in ns-len0 ns-past-end ns-hop254 redirect-offlink error-truncated; do
    /bin/inetwire cmd bad6 $kind $me > /dev/null
done
/bin/inetwire cmd bad6 na-unsolicited $me > /dev/null
/bin/inetwire cmd bad6 redirect-nonrouter $me > /dev/null
counted() { [ $(snmp6 Icmp6InErrors) = $((errors + 5)) ]; }
check bad-counted "$(yes_if until_true counted)" "$errors $(snmp6 Icmp6InErrors)"
out=$(ip -6 neigh show)
check bad-not-believed "$(yes_if eval '! has "$out" "fd00:6e64::77"')" "$out"
out=$(ip -6 route get fd00:6e64::2)
check bad-no-redirect "$(yes_if eval '! has "$out" "via"')" "$out"

# The peer as the link's router. Its advertisements make it the default
# router and withdraw it, set the link's MTU (never below 1280), add a
# route from a route information option and addresses from prefixes (no
# more than the address limit); its redirect moves a destination to
# another first hop; its MLD query gets the current state. A card takes
# advertisements in order: one that shows proves those before it read.
conf=/proc/sys/net/ipv6/conf/$eth
nd6() { /bin/inetwire cmd nd6 "$1" $me $2 > /dev/null; }
default_via() { ip -6 route show default dev $eth | grep -q "via $peer_ll"; }
nd6 ra-router
check ra-router "$(yes_if until_true default_via)" "$(ip -6 route)"
nd6 redirect
redirected() { ip -6 route get fd00:9999::1 2>&1 | grep -q "via fe80::ff:fe00:77"; }
check redirect "$(yes_if until_true redirected)" "$(ip -6 route get fd00:9999::1 2>&1)"
nd6 ra-lifetime0
check ra-lifetime0 "$(yes_if until_true eval '! default_via')" "$(ip -6 route)"
mtu_is() { [ "$(cat $conf/mtu)" = "$1" ]; }
nd6 ra-mtu 1400
check ra-mtu "$(yes_if until_true mtu_is 1400)" "$(cat $conf/mtu)"
echo 64 > $conf/accept_ra_rt_info_max_plen
nd6 ra-mtu 1000
nd6 ra-route
route_info() { ip -6 route show dev $eth | grep -q "fd00:7272::/48 via $peer_ll"; }
check ra-route "$(yes_if until_true route_info)" "$(ip -6 route show dev $eth)"
check ra-mtu-below-1280 "$(yes_if mtu_is 1400)" "$(cat $conf/mtu)"
nd6 ra-prefixes 20
nd6 ra-mtu 1450
until_true mtu_is 1450
addrs() { awk -v d=$eth '$6 == d' /proc/net/if_inet6 | wc -l; }
from_prefixes() { awk -v d=$eth '$6 == d && $1 ~ /^fd008/' /proc/net/if_inet6 | wc -l; }
check ra-prefixes "$(yes_if eval '[ $(from_prefixes) -gt 0 ] && [ $(addrs) -le $(cat $conf/max_addresses) ]')" \
    "$(from_prefixes) $(addrs) $(cat /proc/net/if_inet6)"
/bin/inetwire cmd clear > /dev/null
nd6 mld-query
answered() { /bin/inetwire cmd records | grep -q -E "^icmp6 mld2 [12]( [12])*$"; }
check mld-query "$(yes_if until_true answered)" "$(/bin/inetwire cmd records)"
echo 0 > $conf/accept_ra_rt_info_max_plen
echo 1500 > $conf/mtu

tally=$(/bin/inetwire cmd tally)
check peer-tally "$(yes_if has "$tally" "bad 0 ")" "$tally"
ip -6 addr del $me/64 dev $eth
ip addr del 10.0.2.15/24 dev $eth
ip link set $eth down
[ "$lo_was" = down ] && ip link set lo down
out=$(rmmod ne2k_pci ringnic 2>&1)
check unloaded "$(yes_if eval '! grep -q "^ne2k_pci " /proc/modules')" "$out"

[ $fail = 0 ] && echo "inet6peerapplets: all passed"
exit $fail
