# IPv4 routes through busybox's ip over routing netlink: routes of the
# rejecting types added to the main table and to a table of their own,
# listed by `ip route show` and in /proc/net/route and /proc/net/fib_trie,
# deleted; a reject route added and deleted through busybox's route (the
# route ioctls); policy rules added, listed and deleted; an address's
# local, broadcast and subnet routes, a gateway reached through them. Refusals change nothing:
# a route that exists, host bits beyond the prefix, a delete of a route that
# is not there, a request without privilege. Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/routeapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "routeapplets: ok $1"
    else
        echo "routeapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
nobody() { su -s /bin/sh nobody -c "$1" 2>&1; }

out=$(ip route add unreachable 10.9.0.0/16 2>&1 && ip route add prohibit 10.10.0.0/16 metric 7 2>&1 &&
      ip route add blackhole 10.11.0.0/16 table 100 2>&1)
check added "$(yes_if [ $? = 0 ])" "$out"
main=$(ip route show 2>&1)
check listed "$(yes_if eval 'has "$main" "^unreachable 10\.9\.0\.0/16" && has "$main" "^prohibit 10\.10\.0\.0/16 +metric 7"')" "$main"
t100=$(ip route show table 100 2>&1)
check listed-table "$(yes_if has "$t100" "^blackhole 10\.11\.0\.0/16")" "$t100"
check main-not-in-table "$(yes_if eval '! has "$t100" "10\.9\.0\.0"')" "$t100"

# /proc/net/route: the main table's routes; a reject route is flagged 0201,
# its prefix and mask printed as numbers of this little-endian machine.
check proc-route "$(yes_if awk '$2 == "0000090A" && $4 == "0201" && $8 == "0000FFFF" && $7 == "0" { f = 1 } END { exit !f }' /proc/net/route)" "$(cat /proc/net/route)"
check proc-route-metric "$(yes_if awk '$2 == "00000A0A" && $7 == "7" { f = 1 } END { exit !f }' /proc/net/route)" "$(cat /proc/net/route)"
check proc-route-table "$(yes_if eval '! grep -q 00000B0A /proc/net/route')" "$(cat /proc/net/route)"
trie=$(cat /proc/net/fib_trie)
check fib-trie "$(yes_if eval 'has "$trie" "^Id 100:" && has "$trie" "/16 universe BLACKHOLE"')" "$trie"

before=$(ip route show; ip route show table 100)
out=$(ip route add unreachable 10.9.0.0/16 2>&1)
check exists "$(yes_if eval '[ $? != 0 ] && has "$out" "exists"')" "$out"
out=$(ip route add unreachable 10.12.0.1/16 2>&1)
check host-bits "$(yes_if eval '[ $? != 0 ] && has "$out" "Invalid argument"')" "$out"
out=$(ip route del unreachable 10.12.0.0/16 2>&1)
check del-missing "$(yes_if eval '[ $? != 0 ] && has "$out" "No such process"')" "$out"
out=$(nobody "ip route add unreachable 10.13.0.0/16")
check unprivileged "$(yes_if has "$out" "Operation not permitted")" "$out"
after=$(ip route show; ip route show table 100)
check unchanged "$(yes_if [ "$before" = "$after" ])" "$before -> $after"

# The route ioctls through busybox's route: a reject route in the main
# table, a mask with a hole refused.
out=$(route add -net 10.56.0.0 netmask 255.255.0.0 reject 2>&1)
check ioctl-added "$(yes_if eval '[ $? = 0 ] && ip route show | grep -q "^unreachable 10\.56\.0\.0/16"')" "$out $(ip route show)"
out=$(route add -net 10.57.0.0 netmask 255.0.255.0 reject 2>&1)
check ioctl-bad-mask "$(yes_if eval '[ $? != 0 ] && ! ip route show | grep -q "10\.57\."')" "$out"
out=$(route del -net 10.56.0.0 netmask 255.255.0.0 reject 2>&1)
check ioctl-deleted "$(yes_if eval '[ $? = 0 ] && ! ip route show | grep -q "10\.56\."')" "$out"

out=$(ip rule add to 10.11.0.0/16 table 100 pref 500 2>&1)
check rule-added "$(yes_if [ $? = 0 ])" "$out"
rules=$(ip rule show 2>&1)
check rules-listed "$(yes_if eval 'has "$rules" "^0:.*lookup local" && has "$rules" "^500:.*to 10\.11\.0\.0/16 lookup 100" && has "$rules" "^32766:.*lookup main" && has "$rules" "^32767:.*lookup default"')" "$rules"
out=$(ip rule del pref 500 2>&1)
check rule-deleted "$(yes_if eval '[ $? = 0 ] && ! ip rule show | grep -q "^500:"')" "$out"

out=$(ip route del unreachable 10.9.0.0/16 2>&1 && ip route del prohibit 10.10.0.0/16 metric 7 2>&1 &&
      ip route del blackhole 10.11.0.0/16 table 100 2>&1)
check deleted "$(yes_if [ $? = 0 ])" "$out"
left=$(ip route show; ip route show table 100)
check gone "$(yes_if eval '! has "$left" "10\.(9|10|11)\.0\.0"')" "$left"

# An address brings its routes: the local and broadcast routes in the local
# table, the subnet route in the main table; a gateway on that subnet then
# routes a network; the route query answers for the gateway, the link,
# a given source, ourselves and a received packet, and refuses what cannot
# be routed; deleting the address takes its routes.
modprobe dummy numdummies=0
out=$(ip link add name fibd0 type dummy 2>&1 && ip link set fibd0 up 2>&1 &&
      ip addr add 192.168.7.10/24 brd 192.168.7.255 dev fibd0 2>&1)
check address-added "$(yes_if [ $? = 0 ])" "$out"
local=$(ip route show table local 2>&1)
check local-routes "$(yes_if eval 'has "$local" "^local 192\.168\.7\.10 dev fibd0 .*scope host +src 192\.168\.7\.10" &&
    has "$local" "^broadcast 192\.168\.7\.255 dev fibd0" && has "$local" "^broadcast 192\.168\.7\.0 dev fibd0"')" "$local"
main=$(ip route show 2>&1)
check subnet-route "$(yes_if has "$main" "^192\.168\.7\.0/24 dev fibd0 .*scope link +src 192\.168\.7\.10")" "$main"
out=$(ip route add 10.99.0.0/16 via 192.168.7.1 2>&1)
check gateway-route "$(yes_if eval '[ $? = 0 ] && ip route show | grep -q "^10\.99\.0\.0/16 via 192\.168\.7\.1 dev fibd0"')" "$out $(ip route show)"
check proc-gateway "$(yes_if awk '$1 == "fibd0" && $2 == "0000630A" && $3 == "0107A8C0" && $4 == "0003" { f = 1 } END { exit !f }' /proc/net/route)" "$(cat /proc/net/route)"
# The route query: what one packet would take, as a cloned route.
got=$(ip route get 10.99.1.1 2>&1)
check get-gateway "$(yes_if has "$got" "^10\.99\.1\.1 via 192\.168\.7\.1 dev fibd0 +src 192\.168\.7\.10")" "$got"
got=$(ip route get 192.168.7.20 2>&1)
check get-onlink "$(yes_if eval 'has "$got" "^192\.168\.7\.20 dev fibd0 +src 192\.168\.7\.10" && ! has "$got" via')" "$got"
got=$(ip route get 192.168.7.20 from 192.168.7.10 2>&1)
check get-from "$(yes_if eval 'has "$got" "^192\.168\.7\.20 from 192\.168\.7\.10 dev fibd0" && ! has "$got" " src "')" "$got"
got=$(ip route get 192.168.7.10 2>&1)
check get-local "$(yes_if has "$got" "^local 192\.168\.7\.10 dev lo +src 192\.168\.7\.10")" "$got"
got=$(ip route get 192.168.7.10 from 192.168.7.20 iif fibd0 2>&1)
check get-input "$(yes_if has "$got" "^local 192\.168\.7\.10 from 192\.168\.7\.20 dev lo")" "$got"
got=$(ip route get 10.99.1.1 from 192.168.7.20 iif fibd0 2>&1)
check get-input-not-forwarding "$(yes_if eval '[ $? != 0 ] && has "$got" "No route to host"')" "$got"
ip route add unreachable 10.9.0.0/16
got=$(ip route get 10.9.1.1 2>&1)
check get-unreachable "$(yes_if eval '[ $? != 0 ] && has "$got" "unreachable"')" "$got"
ip route del unreachable 10.9.0.0/16
got=$(ip route get 10.99.1.1 from 192.168.7.99 2>&1)
check get-foreign-source "$(yes_if eval '[ $? != 0 ] && has "$got" "Invalid argument"')" "$got"
out=$(ip route add 10.98.0.0/16 via 192.168.9.1 2>&1)
check gateway-unreachable "$(yes_if eval '[ $? != 0 ] && has "$out" "unreachable"')" "$out"
ip addr del 192.168.7.10/24 dev fibd0
left=$(ip route show table all 2>&1)
check address-routes-gone "$(yes_if eval '! has "$left" "192\.168\.7\."')" "$left"
ip link del fibd0
rmmod dummy

if [ $fail = 0 ]; then
    echo "routeapplets: all passed"
fi
exit $fail
