# IPv6 interface addresses through busybox's ip over routing netlink and
# its ifconfig over the address ioctls: the loopback device's ::1, the
# link-local address a device gets when it comes up, addresses added,
# listed (ip and /proc/net/if_inet6), given their prefix routes and
# deleted, the settings directory of the device with disable_ipv6 taking
# the addresses away and bringing them back. Refusals change nothing: an
# address already there, a delete of one that is not, a request without
# privilege. Needs the dummy module (modprobe finds it):
#   run=/bin/busybox,sh,/tests/addr6applets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "addr6applets: ok $1"
    else
        echo "addr6applets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
nobody() { su -s /bin/sh nobody -c "$1" 2>&1; }
conf=/proc/sys/net/ipv6/conf

ip link set lo up
out=$(ip -6 addr show dev lo 2>&1)
check lo-address "$(yes_if has "$out" 'inet6 ::1/128 scope host')" "$out"
check lo-proc "$(yes_if grep -q -E '^0{31}1 0*1 80 10 80 +lo$' /proc/net/if_inet6)" "$(cat /proc/net/if_inet6)"

modprobe dummy numdummies=0
ip link add name a6d0 type dummy
ip link set a6d0 address 00:11:22:33:44:55
check conf-dir "$(yes_if eval '[ -d $conf/a6d0 ] && [ "$(cat $conf/a6d0/hop_limit)" = 64 ] &&
    [ "$(cat $conf/a6d0/accept_dad)" = -1 ]')" "$(ls $conf)"
ip link set a6d0 up
out=$(ip -6 addr show dev a6d0 2>&1)
check link-local "$(yes_if has "$out" 'inet6 fe80::211:22ff:fe33:4455/64 scope link')" "$out"

out=$(ip -6 addr add 2001:db8:61::5/64 dev a6d0 2>&1 && ip -6 addr add 2001:db8:62::5/64 dev a6d0 2>&1)
check added "$(yes_if [ $? = 0 ])" "$out"
out=$(ip -6 addr show dev a6d0 2>&1)
check listed "$(yes_if eval 'has "$out" "inet6 2001:db8:61::5/64 scope global" &&
    has "$out" "inet6 2001:db8:62::5/64 scope global"')" "$out"
check proc-listed "$(yes_if grep -q -E '^20010db8006100000000000000000005 [0-9a-f]{2} 40 00 80 +a6d0$' /proc/net/if_inet6)" \
    "$(cat /proc/net/if_inet6)"
routes=$(ip -6 route show 2>&1)
check prefix-route "$(yes_if has "$routes" '^2001:db8:61::/64 dev a6d0')" "$routes"

before=$(ip -6 addr show dev a6d0)
out=$(ip -6 addr add 2001:db8:61::5/64 dev a6d0 2>&1)
check exists "$(yes_if eval '[ $? != 0 ] && has "$out" "exists"')" "$out"
out=$(ip -6 addr del 2001:db8:63::5/64 dev a6d0 2>&1)
check del-missing "$(yes_if eval '[ $? != 0 ] && has "$out" "Cannot assign requested address"')" "$out"
out=$(nobody "ip -6 addr add 2001:db8:64::5/64 dev a6d0")
check unprivileged "$(yes_if has "$out" "Operation not permitted")" "$out"
after=$(ip -6 addr show dev a6d0)
check unchanged "$(yes_if [ "$before" = "$after" ])" "$before -> $after"

out=$(ip -6 addr del 2001:db8:61::5/64 dev a6d0 2>&1)
check deleted "$(yes_if [ $? = 0 ])" "$out"
out=$(ip -6 addr show dev a6d0 2>&1)
routes=$(ip -6 route show 2>&1)
check gone "$(yes_if eval '! has "$out" "2001:db8:61::" && ! has "$routes" "2001:db8:61::"')" "$out $routes"

# disable_ipv6 empties the device; enabling brings the link-local address back.
echo 1 > $conf/a6d0/disable_ipv6
out=$(ip -6 addr show dev a6d0 2>&1)
check disabled "$(yes_if eval '! has "$out" "inet6"')" "$out"
echo 0 > $conf/a6d0/disable_ipv6
out=$(ip -6 addr show dev a6d0 2>&1)
check enabled "$(yes_if has "$out" 'inet6 fe80::211:22ff:fe33:4455/64 scope link')" "$out"

# The address ioctls of an IPv6 datagram socket.
out=$(ifconfig a6d0 add 2001:db8:65::7/64 2>&1)
check ifconfig-add "$(yes_if eval '[ $? = 0 ] && ip -6 addr show dev a6d0 | grep -q "inet6 2001:db8:65::7/64"')" "$out"
out=$(ifconfig a6d0 del 2001:db8:65::7/64 2>&1)
check ifconfig-del "$(yes_if eval '[ $? = 0 ] && ! ip -6 addr show dev a6d0 | grep -q "2001:db8:65::7"')" "$out"

# The device going away takes its addresses.
ip link del a6d0
rmmod dummy
check device-gone "$(yes_if eval '! grep -q "a6d0" /proc/net/if_inet6')" "$(cat /proc/net/if_inet6)"

if [ $fail = 0 ]; then
    echo "addr6applets: all passed"
fi
exit $fail
