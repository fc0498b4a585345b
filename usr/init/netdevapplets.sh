# Network interfaces through busybox's ip: `ip link` lists them over routing
# netlink, `ip link set` changes a device (up, down, MTU, queue length,
# promiscuous mode, name, address) through the interface ioctls of a packet
# socket, `ip link add/del` make and remove a dummy device over routing
# netlink; /proc/net/dev and /sys/class/net follow, and the counters move
# with frames sent on lo and on the NE2000 card (/bin/packet send). Refusals
# change nothing: MTUs outside the card's bounds, a multicast address, an
# unknown device or link kind, requests without privilege, garbage written
# to a sysfs attribute. Run after netdrvapplets.sh (modprobe
# finds the modules; the machine has the NE2000 PCI card):
#   run=/bin/busybox,sh,/tests/netdevapplets.sh
# busybox's ifconfig on IPv4 addresses is in ipaddrapplets.sh.
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "netdevapplets: ok $1"
    else
        echo "netdevapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
absent() { ! [ -e "$1" ]; }
attr() { cat /sys/class/net/$1/$2 2>&1; }      # attr DEVICE FILE
# counters DEVICE: received bytes and packets, sent bytes and packets, from /proc/net/dev
counters() { sed 's/:/ /' /proc/net/dev | awk -v d=$1 '$1 == d { print $2, $3, $10, $11 }'; }
nobody() { su -s /bin/sh nobody -c "$1" 2>&1; }

# lo: listed, its attributes, up, and its counters moving with frames.
out=$(ip link 2>&1)
check list-lo "$(yes_if has "$out" '^1: lo: <LOOPBACK')" "$out"
check sysfs-lo "$(yes_if [ "$(attr lo type) $(attr lo addr_len) $(attr lo mtu) $(attr lo ifindex)" = "772 6 65536 1" ])" \
    "$(attr lo type) $(attr lo addr_len) $(attr lo mtu) $(attr lo ifindex)"
ip link set lo up
out=$(ip link show lo 2>&1)
check lo-up "$(yes_if eval 'has "$out" "<LOOPBACK,UP,LOWER_UP>" && [ $(($(attr lo flags) & 1)) = 1 ]')" "$out $(attr lo flags)"
before=$(counters lo)
# lo counts what follows the link-layer header: 86 bytes of each frame.
/bin/packet send lo 5 100
after=$(counters lo)
set -- $before $after
check lo-counters "$(yes_if [ "$(($5 - $1)) $(($6 - $2)) $(($7 - $3)) $(($8 - $4))" = "430 5 430 5" ])" \
    "$before -> $after"
check lo-sysfs-counters "$(yes_if [ "$(attr lo statistics/rx_packets) $(attr lo statistics/tx_bytes)" = "$6 $7" ])" \
    "$(attr lo statistics/rx_packets) $(attr lo statistics/tx_bytes) / $after"

# A dummy device made over routing netlink.
modprobe dummy numdummies=0
out=$(ip link add name bbdummy0 type dummy 2>&1)
check add-dummy "$(yes_if eval '[ -d /sys/class/net/bbdummy0 ] && grep -q "bbdummy0:" /proc/net/dev')" \
    "$out $(ls /sys/class/net)"
idx=$(attr bbdummy0 ifindex)
out=$(ip link show bbdummy0 2>&1)
check dummy-shown "$(yes_if eval 'has "$out" "^$idx: bbdummy0: <BROADCAST,NOARP> mtu 1500" &&
    [ "$(attr bbdummy0 type) $(attr bbdummy0 operstate)" = "1 down" ]')" "$out $(attr bbdummy0 type)"

ip link set bbdummy0 up
out=$(ip link show bbdummy0 2>&1)
check up "$(yes_if eval 'has "$out" "<BROADCAST,NOARP,UP,LOWER_UP>" && [ $(($(attr bbdummy0 flags) & 1)) = 1 ] &&
    [ "$(attr bbdummy0 operstate)" = unknown ]')" "$out $(attr bbdummy0 flags) $(attr bbdummy0 operstate)"
ip link set bbdummy0 mtu 1400
check mtu "$(yes_if eval '[ "$(attr bbdummy0 mtu)" = 1400 ] && has "$(ip link show bbdummy0)" "mtu 1400"')" \
    "$(attr bbdummy0 mtu)"
ip link set bbdummy0 qlen 500
check qlen "$(yes_if [ "$(attr bbdummy0 tx_queue_len)" = 500 ])" "$(attr bbdummy0 tx_queue_len)"
ip link set bbdummy0 promisc on
# Busybox shows the flags it has no name for in hexadecimal.
check promisc-on "$(yes_if eval 'has "$(ip link show bbdummy0)" "LOWER_UP100>" && [ $(($(attr bbdummy0 flags) & 0x100)) = 256 ]')" \
    "$(ip link show bbdummy0) $(attr bbdummy0 flags)"
ip link set bbdummy0 promisc off
check promisc-off "$(yes_if eval 'has "$(ip link show bbdummy0)" "LOWER_UP>" && [ $(($(attr bbdummy0 flags) & 0x100)) = 0 ]')" \
    "$(ip link show bbdummy0) $(attr bbdummy0 flags)"
echo 1300 > /sys/class/net/bbdummy0/mtu
check sysfs-mtu "$(yes_if [ "$(attr bbdummy0 mtu)" = 1300 ])" "$(attr bbdummy0 mtu)"
out=$( (echo garbage > /sys/class/net/bbdummy0/mtu) 2>&1)
check sysfs-garbage-refused "$(yes_if [ "$(attr bbdummy0 mtu)" = 1300 ])" "$out $(attr bbdummy0 mtu)"
ip link set bbdummy0 down
check down "$(yes_if eval '[ "$(attr bbdummy0 operstate)" = down ] && ! has "$(ip link show bbdummy0)" "UP"')" \
    "$(ip link show bbdummy0 2>&1)"

ip link set bbdummy0 address 02:00:00:00:00:42
check address "$(yes_if eval '[ "$(attr bbdummy0 address)" = 02:00:00:00:00:42 ] &&
    has "$(ip link show bbdummy0)" "link/ether 02:00:00:00:00:42"')" "$(attr bbdummy0 address)"
out=$(ip link set bbdummy0 address 03:00:00:00:00:42 2>&1)
check multicast-address-refused "$(yes_if eval '[ $? != 0 ] && [ "$(attr bbdummy0 address)" = 02:00:00:00:00:42 ]')" \
    "$out $(attr bbdummy0 address)"

ip link set bbdummy0 name bbrenamed0
check rename "$(yes_if eval '[ "$(attr bbrenamed0 ifindex)" = $idx ] && absent /sys/class/net/bbdummy0 &&
    grep -q "bbrenamed0:" /proc/net/dev && ! grep -q "bbdummy0:" /proc/net/dev')" "$(ls /sys/class/net) $(cat /proc/net/dev)"

# Refusals that change nothing.
list=$(ip link)
out=$(ip link set nosuch0 up 2>&1)
check unknown-device-refused "$(yes_if eval 'has "$out" "No such device" && [ "$(ip link)" = "$list" ]')" "$out"
out=$(ip link add name bbbad0 type nosuchkind 2>&1)
check unknown-kind-refused "$(yes_if eval 'absent /sys/class/net/bbbad0 && [ "$(ip link)" = "$list" ]')" "$out"
out=$(nobody "ip link")
check unprivileged-list "$(yes_if [ "$out" = "$list" ])" "$out"
out=$(nobody "ip link set bbrenamed0 mtu 1000")
check unprivileged-mtu-refused "$(yes_if [ "$(attr bbrenamed0 mtu)" = 1300 ])" "$out $(attr bbrenamed0 mtu)"
out=$(nobody "ip link del bbrenamed0")
check unprivileged-del-refused "$(yes_if eval 'has "$out" "Operation not permitted" && [ -d /sys/class/net/bbrenamed0 ]')" "$out"
out=$(nobody "ip link add name bbnobody0 type dummy")
check unprivileged-add-refused "$(yes_if eval 'has "$out" "Operation not permitted" && [ "$(ip link)" = "$list" ]')" "$out"
out=$(nobody "echo 1000 > /sys/class/net/bbrenamed0/mtu")
check unprivileged-sysfs-refused "$(yes_if [ "$(attr bbrenamed0 mtu)" = 1300 ])" "$out"

ip link del bbrenamed0
check del "$(yes_if eval 'absent /sys/class/net/bbrenamed0 && ! grep -q "bbrenamed0:" /proc/net/dev')" \
    "$(ls /sys/class/net)"

# The NE2000 card: Ethernet's MTU bounds, and its counters with frames sent.
modprobe ne2k_pci
eth=
for d in /sys/class/net/*; do
    [ "$(cat $d/address)" = 52:54:00:12:34:56 ] && eth=${d##*/}
done
check card "$(yes_if [ -n "$eth" ])" "$(ls /sys/class/net)"
ip link set $eth up
for mtu in 1501 67; do
    out=$(ip link set $eth mtu $mtu 2>&1)
    check mtu-$mtu-refused "$(yes_if eval 'has "$out" "Invalid argument" && [ "$(attr $eth mtu)" = 1500 ]')" \
        "$out $(attr $eth mtu)"
done
ip link set $eth mtu 68
check mtu-68 "$(yes_if [ "$(attr $eth mtu)" = 68 ])" "$(attr $eth mtu)"
ip link set $eth mtu 1500
before=$(counters $eth)
/bin/packet send $eth 3 60
after=$(counters $eth)
set -- $before $after
check card-counters "$(yes_if [ "$(($7 - $3)) $(($8 - $4))" = "180 3" ])" "$before -> $after"
ip link set $eth down
check card-down "$(yes_if [ "$(attr $eth operstate)" = down ])" "$(attr $eth operstate)"
rmmod ne2k_pci ringnic dummy
check unloaded "$(yes_if eval '[ -z "$(cat /proc/modules)" ] && absent /sys/class/net/$eth')" "$(cat /proc/modules)"

if [ $fail = 0 ]; then
    echo "netdevapplets: all passed"
fi
exit $fail
