# Busybox's mdev as a daemon on the uevent netlink socket: once its socket
# is bound (its line in /proc/net/netlink), an "add" written to a device's
# uevent file reaches it and it runs the command of its configuration with
# the event's ACTION. Only an event from the socket carries ACTION=add (the
# start-up scan has none). Run by the normal image's init after the /proc
# and disk applets.
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "netlinkapplets: ok $1"
    else
        echo "netlinkapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }

dev=
for d in /sys/class/mem/zero /sys/class/mem/null /sys/class/tty/tty /sys/class/mem/full; do
    if [ -e $d/uevent ]; then dev=$d; break; fi
done
check device "$(yes_if [ -n "$dev" ])" "$(ls /sys/class 2>&1)"
name=${dev##*/}
rm -f /tmp/mdev.log
echo "$name 0:0 666 @echo \$ACTION \$MDEV >> /tmp/mdev.log" > /etc/mdev.conf
mdev -d
check started "$(yes_if [ $? = 0 ])" "mdev -d failed"

# The daemon's socket: protocol 15, a port of its own. A generous bound
# guards a hang; the loop ends as soon as the socket is there.
bound=no
i=0
while [ $i -lt 200 ]; do
    if awk '$2 == 15 && $3 != 0 { found = 1 } END { exit !found }' /proc/net/netlink; then
        bound=yes
        break
    fi
    sleep 0.1
    i=$((i + 1))
done
check socket-bound "$bound" "$(cat /proc/net/netlink)"

echo add > $dev/uevent
heard=no
i=0
while [ $i -lt 200 ]; do
    if grep -q "^add $name\$" /tmp/mdev.log 2>/dev/null; then
        heard=yes
        break
    fi
    sleep 0.1
    i=$((i + 1))
done
check add-event-heard "$heard" "$(cat /tmp/mdev.log 2>&1)"
check node-present "$(yes_if [ -c /dev/$name ])" "$(ls -l /dev/$name 2>&1)"
killall mdev 2>/dev/null

if [ $fail = 0 ]; then
    echo "netlinkapplets: all passed"
else
    echo "netlinkapplets: failed"
fi
