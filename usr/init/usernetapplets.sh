# IPv4 end to end on QEMU's user-mode network (the runner's --user-net):
# eth0 on the NE2000 PCI card configured as 10.0.2.15/24 with the default
# route via the gateway 10.0.2.2, through busybox's ip (argument "ip") or
# through ifconfig and route (argument "ifconfig"); busybox's ping of the
# gateway through a raw socket as root and through a ping socket as nobody
# (nettool: busybox's ping knows only raw sockets) once
# net.ipv4.ping_group_range admits nobody's group, refused before;
# UDP with the host responders on the gateway's ports (an echo and a
# DNS-style query, through nettool and busybox's nslookup) and from the
# host through a forward (--user-net-fwd 7007) to a guest listener; the
# gateway in /proc/net/arp, and the /proc/net/snmp counters moved by what
# was sent; then the socket program's loopback cases ("inet loopback mcd0",
# usr/tests/inet.cpp) with a dummy device for multicast, and the IPv6
# ones ("inet6 loopback", usr/tests/inet6.cpp). The responders' ports come on the command line
# ("hostecho=PORT hostdns=PORT"). Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/usernetapplets.sh,ip
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "usernetapplets: ok $1"
    else
        echo "usernetapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
nobody() { su -s /bin/sh nobody -c "$1" 2>&1; }
# snmp GROUP FIELD: a counter of /proc/net/snmp (a line of names, then a
# line of values, for each group).
snmp() {
    awk -v g="$1:" -v f="$2" '$1 == g { if (!c) { for (i = 2; i <= NF; i++) if ($i == f) c = i }
                                         else { print $c; exit } }' /proc/net/snmp
}
mode=${1:-ip}
gw=10.0.2.2
fwd_port=7007
for w in $(cat /proc/cmdline); do
    case $w in
    hostecho=*) echo_port=${w#hostecho=} ;;
    hostdns=*) dns_port=${w#hostdns=} ;;
    esac
done
check ports "$(yes_if [ -n "$echo_port" -a -n "$dns_port" ])" "$(cat /proc/cmdline)"

dir=/lib/modules/$(uname -r)/extra
insmod $dir/ringnic.ko && insmod $dir/ne2k_pci.ko
check card "$(yes_if eval 'ip link show eth0 >/dev/null 2>&1')" "$(ip link show 2>&1)"

if [ "$mode" = ip ]; then
    out=$(ip link set lo up 2>&1 && ip link set eth0 up 2>&1 &&
          ip addr add 10.0.2.15/24 dev eth0 2>&1 && ip route add default via $gw 2>&1)
else
    out=$(ifconfig lo 127.0.0.1 up 2>&1 && ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up 2>&1 &&
          route add default gw $gw 2>&1)
fi
check configured "$(yes_if [ $? = 0 ])" "$out"
addr=$(ip addr show eth0 2>&1)
check address "$(yes_if has "$addr" "inet 10\.0\.2\.15/24 .*scope global eth0")" "$addr"
# ifconfig's view; the address ioctls derive the broadcast address from
# the netmask, the netlink request without "brd" leaves none.
ifc=$(ifconfig eth0 2>&1)
if [ "$mode" = ip ]; then bcast='0\.0\.0\.0'; else bcast='10\.0\.2\.255'; fi
check ifconfig-view "$(yes_if has "$ifc" "inet addr:10\.0\.2\.15 +Bcast:$bcast +Mask:255\.255\.255\.0")" "$ifc"
routes=$(ip route show 2>&1)
check routes "$(yes_if eval 'has "$routes" "^default via 10\.0\.2\.2 dev eth0" &&
    has "$routes" "^10\.0\.2\.0/24 dev eth0 .*src 10\.0\.2\.15"')" "$routes"
table=$(route -n 2>&1)
check route-table "$(yes_if has "$table" "^0\.0\.0\.0 +10\.0\.2\.2 +0\.0\.0\.0 +UG .* eth0$")" "$table"

# ping through a raw socket: root's.
echos=$(snmp Icmp OutEchos); reps=$(snmp Icmp InEchoReps)
out=$(ping -c 3 -W 10 $gw 2>&1)
check ping-raw "$(yes_if has "$out" "3 packets transmitted, 3 packets received, 0% packet loss")" "$out"
d_echos=$(($(snmp Icmp OutEchos) - echos)); d_reps=$(($(snmp Icmp InEchoReps) - reps))
check snmp-echos-raw "$(yes_if [ $d_echos = 3 -a $d_reps = 3 ])" "OutEchos +$d_echos InEchoReps +$d_reps"
arp=$(cat /proc/net/arp)
check arp-gateway "$(yes_if has "$arp" "^10\.0\.2\.2 +0x1 +0x2 +52:55:0a:00:02:02 +\* +eth0$")" "$arp"

# ping through a ping socket: nobody's, once its group is in the range.
check ping-range-default "$(yes_if [ "$(cat /proc/sys/net/ipv4/ping_group_range | tr -s ' \t' ' ')" = "1 0" ])" \
    "$(cat /proc/sys/net/ipv4/ping_group_range)"
out=$(nobody "ping -c 1 -W 10 $gw")
check ping-raw-unprivileged-refused "$(yes_if has "$out" "permission denied")" "$out"
out=$(nobody "nettool ping $gw 1")
check ping-socket-refused "$(yes_if [ "$out" = "socket: -13" ])" "$out"
echo "65534 65534" >/proc/sys/net/ipv4/ping_group_range
echos=$(snmp Icmp OutEchos); reps=$(snmp Icmp InEchoReps)
out=$(nobody "nettool ping $gw 3")
check ping-socket "$(yes_if [ "$out" = "3 replies" ])" "$out $(cat /proc/net/icmp)"
d_echos=$(($(snmp Icmp OutEchos) - echos)); d_reps=$(($(snmp Icmp InEchoReps) - reps))
check snmp-echos-ping-socket "$(yes_if [ $d_echos = 3 -a $d_reps = 3 ])" "OutEchos +$d_echos InEchoReps +$d_reps"
echo "1 0" >/proc/sys/net/ipv4/ping_group_range

# UDP to the host's responders and back.
udp_in=$(snmp Udp InDatagrams); udp_out=$(snmp Udp OutDatagrams)
out=$(nettool send $gw $echo_port hello-from-tovra 2>&1)
check udp-echo "$(yes_if [ "$out" = "reply: hello-from-tovra" ])" "$out"
out=$(nettool dns $gw $dns_port host.tovra.test 2>&1)
check dns-answer "$(yes_if [ "$out" = "A 192.0.2.53" ])" "$out"
out=$(nettool dns $gw $dns_port other.tovra.test 2>&1)
check dns-no-such-name "$(yes_if [ "$out" = "rcode 3" ])" "$out"
d_in=$(($(snmp Udp InDatagrams) - udp_in)); d_out=$(($(snmp Udp OutDatagrams) - udp_out))
check snmp-udp "$(yes_if [ $d_in = 3 -a $d_out = 3 ])" "InDatagrams +$d_in OutDatagrams +$d_out"
out=$(nslookup host.tovra.test $gw:$dns_port 2>&1)
check nslookup "$(yes_if has "$out" "^Address: 192\.0\.2\.53$")" "$out"

# From the host through the forward to a listener here.
nettool listen $fwd_port >/tmp/listen.out 2>&1 &
listener=$!
i=0
while ! grep -q listening /tmp/listen.out && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
udp_in=$(snmp Udp InDatagrams)
echo "KTEST HOST-UDP-SEND $fwd_port hello-from-host"
wait $listener
st=$?
out=$(cat /tmp/listen.out)
check udp-forwarded "$(yes_if eval '[ $st = 0 ] && has "$out" "^got: hello-from-host from 10\.0\.2\.2:[0-9]+$"')" "$out"
d_in=$(($(snmp Udp InDatagrams) - udp_in))
check snmp-udp-in "$(yes_if [ $d_in = 1 ])" "InDatagrams +$d_in"

# The socket program's loopback cases, with a dummy device for multicast.
insmod $dir/dummy.ko numdummies=0
out=$(ip link add name mcd0 type dummy 2>&1 && ip link set mcd0 multicast on 2>&1 &&
      ip link set mcd0 up 2>&1 && ip addr add 192.168.77.1/24 dev mcd0 2>&1)
check multicast-device "$(yes_if eval '[ $? = 0 ] && ip link show mcd0 | grep -q MULTICAST')" "$out"
out=$(inet loopback mcd0 2>&1)
check inet-loopback "$(yes_if [ $? = 0 ])" "$(echo "$out" | grep -v ': PASS$')"
# The same over ::1 and through IPv6 sockets (usr/tests/inet6.cpp).
out=$(inet6 loopback 2>&1)
check inet6-loopback "$(yes_if [ $? = 0 ])" "$(echo "$out" | grep -v ': PASS$')"
ip link del mcd0

if [ $fail = 0 ]; then
    echo "usernetapplets: all passed"
fi
exit $fail
