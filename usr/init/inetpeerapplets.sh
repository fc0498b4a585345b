# IPv4 on the NE2000 PCI card with the host frame peer (the runner's --nic;
# tools/netpeer.py at 10.0.2.2) as the other host: busybox ping through
# raw and ping sockets, UDP echo, fragmentation both ways, path MTU from
# the peer's "fragmentation needed", the ARP cache's states and timeouts,
# IGMP reports, leaves and answers to queries, and bad input from the wire
# dropped and counted with nothing leaked. /bin/inetwire talks to the
# peer. Run after netdrvapplets.sh (the driver is a module):
#   run=/bin/busybox,sh,/tests/inetpeerapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "inetpeerapplets: ok $1"
    else
        echo "inetpeerapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
# mib FILE GROUP NAME: a counter of /proc/net/snmp or /proc/net/netstat.
mib() {
    awk -v g="$2:" -v n="$3" '$1 == g { if (!c) { for (i = 2; i <= NF; i++) if ($i == n) c = i }
                                         else { print $c; exit } }' $1
}
snmp() { mib /proc/net/snmp "$@"; }
ext() { mib /proc/net/netstat "$@"; }
# The waits below end on the event; their bounds only guard against a hang.
until_true() {  # until_true COMMAND...: COMMAND succeeds within the bound
    for i in $(seq 600); do "$@" && return 0; usleep 50000; done
    return 1
}
peer=10.0.2.2 me=10.0.2.15 nobody=10.0.2.99

# Short ARP times, in the defaults before the card's device is made (its
# reachable time is drawn from them then).
nd=net.ipv4.neigh.default
sysctl -w $nd.base_reachable_time_ms=200 $nd.retrans_time_ms=100 $nd.delay_first_probe_time=1 > /dev/null
modprobe ne2k_pci
eth=
for d in /sys/class/net/*; do [ "$(cat $d/address)" = 52:54:00:12:34:56 ] && eth=${d##*/}; done
check card "$(yes_if [ -n "$eth" ])" "$(ls /sys/class/net)"
ip link set $eth up
ip addr add $me/24 dev $eth
# Errors about our own packets come back to us over the loopback device.
lo_was=$(cat /sys/class/net/lo/operstate)
ip link set lo up

# Ping: busybox's as root, through a raw socket; through a ping socket as
# nobody, refused until the group range holds nobody's group.
# Each request is counted once among the ICMP messages sent.
echos() { echo "$(snmp Icmp OutMsgs) $(snmp Icmp OutEchos)"; }
three_more() { set -- $1; [ "$(echos)" = "$(($1 + 3)) $(($2 + 3))" ]; }
before=$(echos)
out=$(ping -c 3 -s 1000 $peer 2>&1)
check ping-raw "$(yes_if eval 'has "$out" "3 packets transmitted, 3 packets received" &&
    three_more "$before"')" "$out $before $(echos)"
out=$(/bin/inetwire ping $peer refused 2>&1)
check ping-socket-refused "$(yes_if [ $? = 0 ])" "$out"
sysctl -w net.ipv4.ping_group_range="65534 65534" > /dev/null
before=$(echos)
out=$(/bin/inetwire ping $peer allowed 2>&1)
check ping-socket "$(yes_if eval '[ $? = 0 ] && three_more "$before"')" "$out $before $(echos)"
sysctl -w net.ipv4.ping_group_range="1 0" > /dev/null

# UDP echo; then 10,000 bytes each way over the 1500-byte link: the peer
# reassembles the guest's fragments (and checks them), the guest the
# peer's, in order, reversed and mixed.
out=$(/bin/inetwire echo 200 2>&1)
check udp-echo "$(yes_if [ $? = 0 ])" "$out"
oks=$(snmp Ip ReasmOKs) creates=$(snmp Ip FragCreates)
/bin/inetwire cmd clear > /dev/null
out=$(/bin/inetwire echo 10000 2>&1)
rec=$(/bin/inetwire cmd records)
check frag-out "$(yes_if eval '[ -z "$(echo "$out" | grep FAIL)" ] && has "$rec" "^reasm 10008 7$" &&
    [ $(snmp Ip FragCreates) = $((creates + 7)) ]')" "$out $rec $creates $(snmp Ip FragCreates)"
for order in in reverse mixed; do
    out=$(/bin/inetwire expect 4100 10000 10000 udp 4100 10000 1500 $order 2>&1)
    check frag-in-$order "$(yes_if [ $? = 0 ])" "$out"
done
check frag-in-counted "$(yes_if [ $(snmp Ip ReasmOKs) = $((oks + 4)) ])" "$oks $(snmp Ip ReasmOKs)"

# Path MTU: the peer's "fragmentation needed" with MTU 1000.
out=$(/bin/inetwire pmtu 2>&1)
check pmtu "$(yes_if [ $? = 0 ])" "$out"

# ARP: with short times the peer's entry goes from REACHABLE to STALE; an
# address nobody answers goes FAILED and its sender gets EHOSTUNREACH; the
# collector takes both.
ip neigh flush dev $eth
state() { ip neigh show $1 dev $eth | awk '{ print $NF }'; }
# The entry is reachable for 100 to 300 ms: a slow or loaded machine may
# look at it after that, when it is stale already.
ping -c 1 $peer > /dev/null
out=$(ip neigh show $peer dev $eth)
check arp-reachable "$(yes_if has "$out" "lladdr 02:00:00:00:00:01 .*(REACHABLE|DELAY|STALE)$")" "$out"
check arp-proc "$(yes_if has "$(cat /proc/net/arp)" "^$peer +0x1 +0x2 +02:00:00:00:00:01 +\* +$eth")" \
    "$(cat /proc/net/arp)"
stale() { [ "$(state $peer)" = STALE ]; }
check arp-stale "$(yes_if until_true stale)" "$(ip neigh show dev $eth)"
out=$(/bin/inetwire unreach $nobody 2>&1)
check arp-unreachable "$(yes_if [ $? = 0 ])" "$out"
failed() { [ "$(state $nobody)" = FAILED ]; }
check arp-failed "$(yes_if until_true failed)" "$(ip neigh show dev $eth)"
check arp-proc-failed "$(yes_if has "$(cat /proc/net/arp)" "^$nobody +0x1 +0x0 +00:00:00:00:00:00")" \
    "$(cat /proc/net/arp)"
# Collection: with the table's lower threshold at 0 the failed entry goes at
# once and the peer's stale one stays (the pass that took the failed one
# looked at it too); with a stale time of one second it goes as well.
# The peer's entry is used afresh first: an entry unused for the stale time
# (60 s) goes too, and a slow machine may have spent that since its ping.
ping -c 1 $peer > /dev/null
sysctl -w $nd.gc_thresh1=0 > /dev/null
gone() { ! ip neigh show dev $eth | grep -q "^$1 "; }
check arp-collected-failed "$(yes_if eval 'until_true gone $nobody && ! gone $peer')" \
    "$(ip neigh show dev $eth)"
sysctl -w net.ipv4.neigh.$eth.gc_stale_time=1 > /dev/null
check arp-collected-stale "$(yes_if until_true gone $peer)" "$(ip neigh show dev $eth)"
sysctl -w $nd.gc_thresh1=128 net.ipv4.neigh.$eth.gc_stale_time=60 > /dev/null

# IGMP with the peer.
out=$(/bin/inetwire igmp $me 2>&1)
check igmp "$(yes_if [ $? = 0 ])" "$out"

# Bad input from the wire: each kind dropped and counted where it belongs
# and nowhere else; the command's own answer is one UDP datagram delivered.
# The ICMP answers (parameter problems, time exceeded) are recorded by the
# peer, whose check of their quotes fails the run on a byte not sent.
sysctl -w net.ipv4.icmp_ratelimit=0 > /dev/null
skbs() {    # packet buffers in use, the CPUs' slabs flushed first
    for c in skbuff_head_cache skbuff_fclone_cache; do echo 1 > /sys/kernel/slab/$c/shrink; done
    awk '$1 ~ /^skbuff_(head|fclone)_cache$/ { n += $2 } END { print n }' /proc/slabinfo
}
base=$(skbs)
val() { case $1 in Ip|Icmp|Udp) snmp $1 $2 ;; *) ext $1 $2 ;; esac; }
watched="Ip:InHdrErrors IpExt:InTruncatedPkts IpExt:InCsumErrors Ip:InDelivers Ip:ReasmFails Ip:ReasmOKs
    Udp:InErrors Udp:NoPorts Udp:InDatagrams Icmp:InErrors Icmp:InMsgs Icmp:InDestUnreachs"
counters() { for w in $watched; do echo -n "$(val ${w%:*} ${w#*:}) "; done; }
# counted KIND CHANGE...: the peer's bad input KIND changes each watched
# counter by what CHANGE (GROUP:NAME=DELTA) says, and the others not.
counted() {
    kind=$1
    shift
    before=$(counters)
    out=$(/bin/inetwire cmd bad $kind 4000 2>&1)
    after=$(counters)
    # The peer's answers: one for every six frames, at least one.
    case "$out" in "ok "[0-9]*) n=${out#ok } ;; *) n=0 ;; esac
    answers=$(( (n + 5) / 6 ))
    [ $answers = 0 ] && answers=1
    want=
    set -- $before
    for w in $watched; do
        delta=0
        case " $CHANGES " in *" $w="*) delta=${CHANGES#* $w=}; delta=${delta%% *} ;; esac
        case $w in Ip:InDelivers|Udp:InDatagrams) delta=$((delta + answers)) ;; esac
        want="$want$(($1 + delta)) "
        shift
    done
    check bad-$kind "$(yes_if eval '[ "$after" = "$want" ] && has "$out" "^ok "')"         "$out: $watched: $before -> $after, want $want"
}
for c in "ihl4 Ip:InHdrErrors=1" "version6 Ip:InHdrErrors=1" "total-long IpExt:InTruncatedPkts=1" \
         "total-short Ip:InHdrErrors=1" "checksum Ip:InHdrErrors=1 IpExt:InCsumErrors=1" \
         "option-past Ip:InHdrErrors=1" "srr-pointer Ip:InHdrErrors=1" "oversize Ip:ReasmFails=1" \
         "udp-length Udp:InErrors=1 Ip:InDelivers=1" \
         "icmp-truncated Icmp:InErrors=1 Icmp:InMsgs=1 Icmp:InDestUnreachs=1 Ip:InDelivers=1"; do
    set -- $c
    kind=$1
    shift
    CHANGES=" $* "
    counted $kind
done
recorded() { /bin/inetwire cmd records | grep -q "$1"; }
check bad-options-answered "$(yes_if eval 'until_true recorded "^icmp 12 0 0x14000000 about" &&
    until_true recorded "^icmp 12 0 0x16000000 about"')" "$(/bin/inetwire cmd records)"
# Overlapping fragments glue by the rules into a good datagram.
oks=$(snmp Ip ReasmOKs)
out=$(/bin/inetwire expect 4000 32 4000 bad overlap 4000 2>&1)
check bad-overlap "$(yes_if eval '[ $? = 0 ] && [ $(snmp Ip ReasmOKs) = $((oks + 1)) ]')" "$out"
# A datagram that never completes: freed by the timer, which answers it.
sysctl -w net.ipv4.ipfrag_time=1 > /dev/null
timeouts=$(snmp Ip ReasmTimeout)
/bin/inetwire cmd bad incomplete > /dev/null
timed_out() { [ $(snmp Ip ReasmTimeout) = $((timeouts + 1)) ]; }
check bad-incomplete "$(yes_if eval 'until_true timed_out && until_true recorded "^icmp 11 1 0x0 about"')" \
    "$(snmp Ip ReasmTimeout) $(/bin/inetwire cmd records)"
# A flood of fragments held to the memory bounds (the threshold checks
# read a counter that each CPU may lag by its batch of 130,000 bytes). The
# rounds keep each burst within what the host's socket holds for QEMU.
sysctl -w net.ipv4.ipfrag_high_thresh=65536 net.ipv4.ipfrag_low_thresh=32768 > /dev/null
fails=$(snmp Ip ReasmFails)
for i in $(seq 10); do /bin/inetwire cmd bad flood 30 > /dev/null; done
mem=$(awk '$1 == "FRAG:" { print $5 }' /proc/net/sockstat)
cpus=$(grep -c ^processor /proc/cpuinfo)
check bad-flood "$(yes_if eval '[ $mem -le $((65536 + cpus * 130000 + 4096)) ] &&
    [ $(snmp Ip ReasmFails) -gt $fails ]')" "$mem $(cat /proc/net/sockstat) $fails $(snmp Ip ReasmFails)"
drained() { [ "$(awk '$1 == "FRAG:" { print $3 $5 }' /proc/net/sockstat)" = 00 ]; }
check bad-flood-drained "$(yes_if until_true drained)" "$(cat /proc/net/sockstat)"
# ARP replies nobody asked for, gratuitous ARP for addresses never used:
# no entry made.
entries() { grep -c "^10\.0\.2\." /proc/net/arp; }
n=$(entries)
/bin/inetwire cmd bad arp-reply > /dev/null
/bin/inetwire cmd bad garp 200 > /dev/null
check bad-arp "$(yes_if eval '[ $(entries) = $n ] && ! grep -q "^10\.0\.2\.77 " /proc/net/arp')" \
    "$n $(cat /proc/net/arp)"
settled() { [ "$(skbs)" -le $base ]; }
check bad-no-leak "$(yes_if until_true settled)" "$base -> $(skbs)"
sysctl -w net.ipv4.icmp_ratelimit=1000 net.ipv4.ipfrag_time=30 > /dev/null
sysctl -w net.ipv4.ipfrag_high_thresh=4194304 net.ipv4.ipfrag_low_thresh=3145728 > /dev/null
sysctl -w $nd.base_reachable_time_ms=30000 $nd.retrans_time_ms=1000 $nd.delay_first_probe_time=5 > /dev/null

tally=$(/bin/inetwire cmd tally)
check peer-tally "$(yes_if has "$tally" "bad 0 ")" "$tally"
ip addr del $me/24 dev $eth
ip link set $eth down
[ "$lo_was" = down ] && ip link set lo down
out=$(rmmod ne2k_pci ringnic 2>&1)
check unloaded "$(yes_if eval '! grep -q "^ne2k_pci " /proc/modules')" "$out"

[ $fail = 0 ] && echo "inetpeerapplets: all passed"
exit $fail
