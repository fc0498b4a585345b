# IPv6 routes through busybox's ip over routing netlink: routes of the
# rejecting types in the main table and in a table of their own, listed by
# `ip -6 route show` and in /proc/net/ipv6_route, deleted; routes on a
# dummy interface, directly and through a link-local gateway; policy rules
# added, listed and deleted. (busybox's ip filters IPv6 listings only by the
# main and local tables, and its route needs IPv6 datagram sockets: the
# table of their own and the route ioctls are judged by the in-kernel
# suite.) Refusals change nothing: a route that exists,
# a delete of a route that is not there, a request without privilege.
# Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/route6applets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "route6applets: ok $1"
    else
        echo "route6applets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
nobody() { su -s /bin/sh nobody -c "$1" 2>&1; }

out=$(ip -6 route add unreachable 2001:db8:9::/48 2>&1 && ip -6 route add prohibit 2001:db8:a::/48 metric 7 2>&1 &&
      ip -6 route add blackhole 2001:db8:b::/48 table 100 2>&1)
check added "$(yes_if [ $? = 0 ])" "$out"
main=$(ip -6 route show 2>&1)
check listed "$(yes_if eval 'has "$main" "^unreachable 2001:db8:9::/48" && has "$main" "^prohibit 2001:db8:a::/48 .*metric 7"')" "$main"
check listed-blackhole "$(yes_if has "$main" "^blackhole 2001:db8:b::/48")" "$main"

# /proc/net/ipv6_route: destination and length in hexadecimal, the metric,
# the reject flags, the loopback device; the null route closes each table.
check proc-route "$(yes_if awk '$1 == "20010db8000900000000000000000000" && $2 == "30" && $6 == "00000400" && $9 == "00200200" && $10 == "lo" { f = 1 } END { exit !f }' /proc/net/ipv6_route)" "$(cat /proc/net/ipv6_route)"
check proc-null-route "$(yes_if awk '$1 == "00000000000000000000000000000000" && $2 == "00" && $6 == "ffffffff" && $9 == "00200200" { n++ } END { exit n < 3 }' /proc/net/ipv6_route)" "$(cat /proc/net/ipv6_route)"

before=$(ip -6 route show)
out=$(ip -6 route add unreachable 2001:db8:9::/48 2>&1)
check exists "$(yes_if eval '[ $? != 0 ] && has "$out" "exists"')" "$out"
out=$(ip -6 route del unreachable 2001:db8:c::/48 2>&1)
check del-missing "$(yes_if eval '[ $? != 0 ] && has "$out" "No such process"')" "$out"
out=$(nobody "ip -6 route add unreachable 2001:db8:d::/48")
check unprivileged "$(yes_if has "$out" "Operation not permitted")" "$out"
after=$(ip -6 route show)
check unchanged "$(yes_if [ "$before" = "$after" ])" "$before -> $after"

# Routes on an interface: on-link, and through a link-local gateway there.
modprobe dummy numdummies=0
out=$(ip link add name r6d0 type dummy 2>&1 && ip link set r6d0 up 2>&1 &&
      ip -6 route add 2001:db8:20::/64 dev r6d0 2>&1 && ip -6 route add 2001:db8:30::/48 via fe80::1 dev r6d0 2>&1)
check device-routes "$(yes_if [ $? = 0 ])" "$out"
main=$(ip -6 route show 2>&1)
check device-listed "$(yes_if eval 'has "$main" "^2001:db8:20::/64 dev r6d0" && has "$main" "^2001:db8:30::/48 via fe80::1 dev r6d0"')" "$main"
out=$(ip -6 route add 2001:db8:40::/48 via 2001:db8:99::1 dev r6d0 2>&1)
check gateway-unreachable "$(yes_if eval '[ $? != 0 ] && has "$out" "No route to host"')" "$out"
# The interface going away takes its routes.
ip link del r6d0
rmmod dummy
main=$(ip -6 route show 2>&1)
check device-routes-gone "$(yes_if eval '! has "$main" "2001:db8:(20|30)::"')" "$main"

out=$(ip -6 rule add from 2001:db8:1::/48 table 100 pref 500 2>&1)
check rule-added "$(yes_if [ $? = 0 ])" "$out"
rules=$(ip -6 rule show 2>&1)
check rules-listed "$(yes_if eval 'has "$rules" "^0:.*lookup local" && has "$rules" "^500:.*from 2001:db8:1::/48 lookup 100" && has "$rules" "^32766:.*lookup main"')" "$rules"
out=$(ip -6 rule del pref 500 2>&1)
check rule-deleted "$(yes_if eval '[ $? = 0 ] && ! ip -6 rule show | grep -q "^500:"')" "$out"

out=$(ip -6 route del unreachable 2001:db8:9::/48 2>&1 && ip -6 route del prohibit 2001:db8:a::/48 metric 7 2>&1 &&
      ip -6 route del blackhole 2001:db8:b::/48 table 100 2>&1)
check deleted "$(yes_if [ $? = 0 ])" "$out"
left=$(ip -6 route show)
check gone "$(yes_if eval '! has "$left" "2001:db8:(9|a|b)::"')" "$left"

if [ $fail = 0 ]; then
    echo "route6applets: all passed"
fi
exit $fail
