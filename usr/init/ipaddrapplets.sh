# IPv4 interface addresses through busybox's ip over routing netlink (and
# its ifconfig over the address ioctls): lo's
# 127.0.0.1 when it comes up, addresses added, listed, labelled and deleted
# on a dummy device, a second address of a prefix shown as secondary and
# deleted with its primary or promoted in its place, the configuration
# directory of the device and its files. Refusals change nothing: an
# address already there, a prefix over 32, an unknown device, a request
# without privilege. Needs the dummy module (modprobe finds it):
#   run=/bin/busybox,sh,/tests/ipaddrapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "ipaddrapplets: ok $1"
    else
        echo "ipaddrapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
nobody() { su -s /bin/sh nobody -c "$1" 2>&1; }
conf=/proc/sys/net/ipv4/conf

ip link set lo up
out=$(ip addr show lo 2>&1)
check lo-address "$(yes_if has "$out" 'inet 127\.0\.0\.1/8 scope host lo')" "$out"

modprobe dummy numdummies=0
ip link add name bbip0 type dummy
ip link set bbip0 up
check conf-dir "$(yes_if eval '[ -d $conf/bbip0 ] && [ "$(cat $conf/bbip0/accept_redirects)" = 1 ]')" \
    "$(ls $conf)"

ip addr add 10.7.0.1/24 brd + dev bbip0
ip addr add 10.7.0.2/24 dev bbip0
ip addr add 10.8.0.1/16 dev bbip0 label bbip0:x
out=$(ip addr show dev bbip0 2>&1)
check listed "$(yes_if eval 'has "$out" "inet 10\.7\.0\.1/24 brd 10\.7\.0\.255 scope global bbip0\$" &&
    has "$out" "inet 10\.7\.0\.2/24 scope global secondary bbip0\$" &&
    has "$out" "inet 10\.8\.0\.1/16 scope global bbip0:x\$"')" "$out"

# Refusals.
before=$(ip addr show dev bbip0 2>&1)
out=$(ip addr add 10.7.0.1/24 dev bbip0 2>&1)
check exists-refused "$(yes_if has "$out" 'File exists')" "$out"
out=$(ip addr add 10.7.0.9/33 dev bbip0 2>&1)
check prefix-33-refused "$(yes_if [ -n "$out" ])" "$out"
out=$(ip addr add 10.7.0.9/24 dev nosuchdev0 2>&1)
check unknown-device-refused "$(yes_if [ -n "$out" ])" "$out"
out=$(nobody "ip addr add 10.9.0.1/24 dev bbip0")
check unprivileged-refused "$(yes_if has "$out" 'Operation not permitted')" "$out"
out=$(nobody "ip addr del 10.7.0.1/24 dev bbip0")
check unprivileged-delete-refused "$(yes_if has "$out" 'Operation not permitted')" "$out"
after=$(ip addr show dev bbip0 2>&1)
check refusals-change-nothing "$(yes_if [ "$before" = "$after" ])" "$after"

# Without promotion the secondary goes with its primary; with it, it stays.
ip addr del 10.7.0.1/24 dev bbip0
out=$(ip addr show dev bbip0 2>&1)
check secondary-gone "$(yes_if eval '! has "$out" "10\.7\.0\." && has "$out" "10\.8\.0\.1/16"')" "$out"
echo 1 > $conf/bbip0/promote_secondaries
ip addr add 10.7.0.1/24 dev bbip0
ip addr add 10.7.0.2/24 dev bbip0
ip addr del 10.7.0.1/24 dev bbip0
out=$(ip addr show dev bbip0 2>&1)
check promoted "$(yes_if eval 'has "$out" "inet 10\.7\.0\.2/24 scope global bbip0\$" &&
    ! has "$out" "10\.7\.0\.1/"')" "$out"

# An address given by hand fixes the device's settings: "default" no longer
# reaches it.
echo 1 > $conf/default/log_martians
check default-stops "$(yes_if [ "$(cat $conf/bbip0/log_martians)" = 0 ])" "$(cat $conf/bbip0/log_martians)"
echo 0 > $conf/default/log_martians
out=$(echo 2x > $conf/bbip0/rp_filter 2>&1)
check garbage-refused "$(yes_if [ "$(cat $conf/bbip0/rp_filter)" = 0 ])" "$out $(cat $conf/bbip0/rp_filter)"

ip addr flush dev bbip0
out=$(ip addr show dev bbip0 2>&1)
check flushed "$(yes_if eval '! has "$out" "inet "')" "$out"

# The same through busybox's ifconfig (the address ioctls of an IPv4
# socket): a classful address and its broadcast, a new mask that the
# broadcast follows, an alias deleted by taking it down, refusals.
ifconfig bbip0 10.11.2.3
out=$(ifconfig bbip0 2>&1)
check ifconfig-classful "$(yes_if has "$out" 'inet addr:10\.11\.2\.3 +Bcast:10\.255\.255\.255 +Mask:255\.0\.0\.0')" "$out"
ifconfig bbip0 netmask 255.255.0.0
out=$(ifconfig bbip0 2>&1)
check ifconfig-netmask "$(yes_if has "$out" 'Bcast:10\.11\.255\.255 +Mask:255\.255\.0\.0')" "$out"
ifconfig bbip0:1 192.168.9.1
out=$(ip addr show dev bbip0 2>&1)
check ifconfig-alias "$(yes_if has "$out" 'inet 192\.168\.9\.1/24 brd 192\.168\.9\.255 scope global bbip0:1')" "$out"
ifconfig bbip0:1 down
out=$(ip addr show dev bbip0 2>&1)
check ifconfig-alias-down "$(yes_if eval '! has "$out" "192\.168\.9\." && has "$out" "10\.11\.2\.3/16"')" "$out"
before=$(ip addr show dev bbip0 2>&1)
out=$(ifconfig bbip0 224.0.0.9 2>&1)
check ifconfig-class-d-refused "$(yes_if has "$out" 'Invalid argument')" "$out"
out=$(ifconfig bbip0 netmask 255.0.255.0 2>&1)
check ifconfig-holey-mask-refused "$(yes_if has "$out" 'Invalid argument')" "$out"
out=$(nobody "ifconfig bbip0 10.12.0.1")
check ifconfig-unprivileged-refused "$(yes_if has "$out" 'Operation not permitted')" "$out"
after=$(ip addr show dev bbip0 2>&1)
check ifconfig-refusals-change-nothing "$(yes_if [ "$before" = "$after" ])" "$after"
ip link del bbip0
check conf-dir-gone "$(yes_if [ ! -d $conf/bbip0 ])" "$(ls $conf)"
rmmod dummy

if [ $fail = 0 ]; then
    echo "ipaddrapplets: all passed"
fi
exit $fail
