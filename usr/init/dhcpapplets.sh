# The network that init brings up before the named programs (as the run
# script's --net gives it): the NE2000 PCI card's driver loaded by its alias,
# and the user-mode network's lease applied by udhcpc: the address
# 10.0.2.15/24 on eth0, the default route via 10.0.2.2, the name server
# 10.0.2.3; then the gateway answers a ping. Run by the normal image's init
# on the runner's --user-net:
#   run=/bin/busybox,sh,/tests/dhcpapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "dhcpapplets: ok $1"
    else
        echo "dhcpapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
check driver "$(yes_if test -e /sys/class/net/eth0/device/driver)" "eth0 has no driver"
addr=$(ip -4 addr show dev eth0 2>&1)
check address "$(yes_if has "$addr" 'inet 10\.0\.2\.15/24')" "$addr"
route=$(ip route show 2>&1)
check route "$(yes_if has "$route" '^default via 10\.0\.2\.2 dev eth0')" "$route"
dns=$(cat /etc/resolv.conf 2>&1)
check nameserver "$(yes_if has "$dns" '^nameserver 10\.0\.2\.3')" "$dns"
ping=$(ping -c 1 -W 30 10.0.2.2 2>&1)
check ping "$(yes_if has "$ping" '1 packets received')" "$ping"
if [ $fail = 0 ]; then
    echo "dhcpapplets: all passed"
else
    echo "dhcpapplets: some failed"
fi
exit $fail
