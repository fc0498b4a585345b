# IPv6 with a real host on the NE2000 PCI card: with "middlebox" the host's
# own stack in the runner's namespace behind the middle box (--middlebox
# with the "tcp" scope, so that only TCP segments are lost: fd00:6d62::1,
# the guest fd00:6d62::15, the host cutting its datagrams to the guest at
# 1280 bytes), with "usernet" QEMU's user network with IPv6 (its router
# fec0::2 stands for the host's ::1; the guest fec0::15). Checks busybox
# ping6, traceroute6 (middlebox), UDP echo with the host responders
# ("mbecho=PORT" or "hostecho=PORT"), a 10,000-byte datagram fragmented
# both ways over a 1280-byte MTU (middlebox: the user network drops
# fragments), and busybox wget over IPv6 (usernet; the middle box's TCP
# over IPv6 is tcpapplets.sh's). On the user network the card first
# configures itself from the router's advertisements and reaches the host
# that way. The address stays for the scripts after.
#   run=/bin/busybox,sh,/tests/inet6hostapplets.sh,middlebox
mode=$1
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "inet6hostapplets: ok $1"
    else
        echo "inet6hostapplets: FAIL $1: $3"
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
TENTATIVE=64
# The flags of an address (32 hex digits) in /proc/net/if_inet6.
settled() { f=$(awk -v a="$1" '$1 == a { print $5 }' /proc/net/if_inet6); [ -n "$f" ] && [ $((0x$f & TENTATIVE)) = 0 ]; }
case $mode in
middlebox)
    host=fd00:6d62::1 me=fd00:6d62::15 me_hex=fd006d62000000000000000000000015 key=mbecho ;;
usernet)
    host=fec0::2 me=fec0::15 me_hex=fec00000000000000000000000000015 key=hostecho ;;
*)
    echo "inet6hostapplets: FAIL mode: no mode $mode"
    exit 1 ;;
esac
for w in $(cat /proc/cmdline); do
    case $w in
    $key=*) echo_port=${w#$key=} ;;
    hosthttp=*) http_port=${w#hosthttp=} ;;
    esac
done
check echo-port "$(yes_if [ -n "$echo_port" ])" "$(cat /proc/cmdline)"

dir=/lib/modules/$(uname -r)/extra
loaded() { grep -q "^$1 " /proc/modules; }
loaded ne2k_pci || { insmod $dir/ringnic.ko && insmod $dir/ne2k_pci.ko; }
ip link set lo up
ip link set eth0 up

if [ $mode = usernet ]; then
    # The router's advertisements alone configure the card: the EUI-64
    # address in the advertised prefix and a temporary one (use_tempaddr 2,
    # taken when the card comes up again), and the router as default route;
    # the host is reached from them with no manual address.
    echo 2 > /proc/sys/net/ipv6/conf/eth0/use_tempaddr
    ip link set eth0 down
    ip link set eth0 up
    set -- $(ip link show eth0 | awk '/link\/ether/ { print $2 }' | tr : ' ')
    auto_hex=fec0000000000000$(printf %02x $((0x$1 ^ 2)))$2$3fffe$4$5$6
    # Usable and from an advertisement: neither tentative nor permanent.
    dynamic() { f=$(awk -v a="$1" '$1 == a { print $5 }' /proc/net/if_inet6); [ -n "$f" ] && [ $((0x$f & 0xc0)) = 0 ]; }
    temp_hex() { awk -v a="$auto_hex" '$6 == "eth0" && substr($1, 1, 16) == "fec0000000000000" && $1 != a { print $1, $5 }' /proc/net/if_inet6; }
    temporary() { set -- $(temp_hex); [ -n "$2" ] && [ $((0x$2 & 0xc1)) = 1 ]; }
    check autoconf-address "$(yes_if until_true dynamic $auto_hex)" "$(cat /proc/net/if_inet6)"
    check autoconf-temporary "$(yes_if until_true temporary)" "$(cat /proc/net/if_inet6)"
    default_route() { ip -6 route show | grep -q -E "^default via fe80::[0-9a-f:]+ dev eth0"; }
    check autoconf-route "$(yes_if until_true default_route)" "$(ip -6 route show; grep -E 'Icmp6(In|Out)(Router|Errors|Neighbor)' /proc/net/snmp6)"
    out=$(nettool echo6 $host $echo_port 1000 2>&1)
    check autoconf-udp-echo "$(yes_if [ "$out" = "echoed 1000" ])" "$out"
    out=$(wget -q -O - "http://[$host]:$http_port/big.sha256" 2>&1)
    check autoconf-wget6 "$(yes_if eval 'has "$out" "^[0-9a-f]{64}$"')" "$out"
    echo 0 > /proc/sys/net/ipv6/conf/eth0/use_tempaddr
fi

ip -6 addr add $me/64 dev eth0
check address "$(yes_if until_true settled $me_hex)" "$(cat /proc/net/if_inet6)"

out=$(ping6 -c 3 $host 2>&1)
check ping6 "$(yes_if has "$out" "3 packets transmitted, 3 packets received")" "$out"
out=$(ip -6 neigh show dev eth0)
check neighbour "$(yes_if has "$out" "^$host lladdr ")" "$out"

if [ $mode = middlebox ]; then
    # One hop, answered by the host itself with "port unreachable".
    out=$(traceroute6 -n -q 1 -m 3 $host 2>&1)
    check traceroute6 "$(yes_if eval 'has "$out" "^ 1  $host " && ! has "$out" "^ 2 "')" "$out"
fi

out=$(nettool echo6 $host $echo_port 1000 2>&1)
check udp-echo "$(yes_if [ "$out" = "echoed 1000" ])" "$out"

if [ $mode = middlebox ]; then
    # 10,008 bytes of UDP in 1,232-byte pieces: nine fragments each way.
    ip link set eth0 mtu 1280
    creates=$(snmp6 Ip6FragCreates) fragoks=$(snmp6 Ip6FragOKs)
    reqds=$(snmp6 Ip6ReasmReqds) reasmoks=$(snmp6 Ip6ReasmOKs) fails=$(snmp6 Ip6ReasmFails)
    out=$(nettool echo6 $host $echo_port 10000 2>&1)
    counts="FragCreates $creates $(snmp6 Ip6FragCreates) FragOKs $fragoks $(snmp6 Ip6FragOKs)"
    counts="$counts ReasmReqds $reqds $(snmp6 Ip6ReasmReqds) ReasmOKs $reasmoks $(snmp6 Ip6ReasmOKs)"
    check udp-fragmented "$(yes_if eval '[ "$out" = "echoed 10000" ] &&
        [ $(snmp6 Ip6FragCreates) = $((creates + 9)) -a $(snmp6 Ip6FragOKs) = $((fragoks + 1)) ] &&
        [ $(snmp6 Ip6ReasmReqds) = $((reqds + 9)) -a $(snmp6 Ip6ReasmOKs) = $((reasmoks + 1)) ] &&
        [ $(snmp6 Ip6ReasmFails) = $fails ]')" "$out; $counts; $(grep eth0 /proc/net/dev)"
    ip link set eth0 mtu 1500
else
    # TCP to the host's loopback through the user network's router.
    out=$(wget -q -O - "http://[$host]:$http_port/big.sha256" 2>&1)
    check wget6 "$(yes_if eval 'has "$out" "^[0-9a-f]{64}$"')" "$out"
fi

[ $fail = 0 ] && echo "inet6hostapplets: all passed"
exit $fail
