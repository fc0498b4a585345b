# Namespaces through busybox's unshare and nsenter: a host name apart, a
# shell as PID 1 of a new PID namespace, entering a running process's UTS
# and user namespaces, and a user namespace's uid map written from
# outside. Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/nsapplets.sh
# Processes meet on FIFOs: every wait ends on an event.
fail() {
    echo "nsapplets: FAIL $*"
    exit 1
}
ok() {
    echo "nsapplets: ok $*"
}
outer=$(hostname)

# UTS: the new name is seen inside only.
inner=$(unshare -u sh -c 'hostname apart; hostname')
[ "$inner" = apart ] || fail "hostname inside a new UTS namespace: '$inner'"
[ "$(hostname)" = "$outer" ] || fail "the outer hostname changed to $(hostname)"
ok "hostname apart"

# PID: the forked shell is PID 1, with its own /proc.
pid=$(unshare -p -f sh -c 'echo $$')
[ "$pid" = 1 ] || fail "a new PID namespace's shell is PID '$pid'"
seen=$(unshare -p -f --mount-proc sh -c 'echo /proc/[0-9]*')
[ "$seen" = /proc/1 ] || fail "its own /proc lists $seen, not the shell alone"
ok "PID 1 in a new PID namespace"

rm -f /tmp/ns-go /tmp/ns-ready
mkfifo /tmp/ns-go /tmp/ns-ready

# nsenter: a holder renames its own UTS namespace and waits.
unshare -u sh -c 'hostname held; echo ready > /tmp/ns-ready; read x < /tmp/ns-go' &
holder=$!
read x < /tmp/ns-ready
[ "$(nsenter -t $holder -u hostname)" = held ] || fail "nsenter -u does not see the holder's name"
[ "$(hostname)" = "$outer" ] || fail "nsenter changed the caller's hostname"
echo go > /tmp/ns-go
wait $holder || fail "the UTS holder failed"
ok "nsenter into a UTS namespace"

# User namespace: unmapped until root outside writes the map, once.
unshare -U sh -c 'id -u > /tmp/ns-before; echo ready > /tmp/ns-ready; read x < /tmp/ns-go; id -u > /tmp/ns-after; echo ready > /tmp/ns-ready; read x < /tmp/ns-go' &
holder=$!
read x < /tmp/ns-ready
[ "$(cat /tmp/ns-before)" = 65534 ] || fail "unmapped uid inside: $(cat /tmp/ns-before)"
echo "0 0 1" > /proc/$holder/uid_map || fail "root could not write the uid map"
echo "0 0 1" > /proc/$holder/gid_map || fail "root could not write the gid map"
if echo "1 1 1" > /proc/$holder/uid_map; then fail "a second uid map write was taken"; fi
grep -q "^ *0 *0 *1\$" /proc/$holder/uid_map || fail "uid map reads $(cat /proc/$holder/uid_map)"
echo go > /tmp/ns-go
read x < /tmp/ns-ready
[ "$(cat /tmp/ns-after)" = 0 ] || fail "mapped uid inside: $(cat /tmp/ns-after)"
[ "$(nsenter -t $holder -U --preserve-credentials id -u)" = 0 ] || fail "nsenter -U"
echo go > /tmp/ns-go
wait $holder || fail "the user namespace holder failed"
ok "uid map written from outside"

rm -f /tmp/ns-go /tmp/ns-ready /tmp/ns-before /tmp/ns-after
echo "nsapplets: all passed"
