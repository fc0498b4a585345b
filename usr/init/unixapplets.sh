# Local sockets through busybox: syslogd reads what logger sends to the
# datagram socket /dev/log. Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/unixapplets.sh
# The waits below end on an event; their bound only guards a hang.
fail() {
    echo "unixapplets: FAIL $*"
    cat /proc/net/unix
    cat /tmp/messages
    exit 1
}
wait_for() {    # wait_for WHAT COMMAND...
    what=$1
    shift
    i=0
    until "$@"; do
        i=$((i + 1))
        [ $i -lt 3000 ] || fail "$what"
        usleep 10000
    done
}
rm -f /dev/log /tmp/messages
syslogd -n -O /tmp/messages &
pid=$!
wait_for "syslogd never bound /dev/log" test -S /dev/log
grep -q " /dev/log\$" /proc/net/unix || fail "/proc/net/unix does not list /dev/log"
echo "unixapplets: ok syslogd bound /dev/log"
logger -t unixtest "hello through /dev/log"
wait_for "logger's message never reached syslogd" grep -q "unixtest: hello through /dev/log" /tmp/messages
echo "unixapplets: ok logger to syslogd"
# Many senders at once: every message arrives.
n=0
while [ $n -lt 20 ]; do
    logger -t unixtest "burst $n" &
    n=$((n + 1))
done
bursts_are() {  # counted anew on every call
    test "$(grep -c 'unixtest: burst' /tmp/messages)" -eq "$1"
}
wait_for "a burst message was lost" bursts_are 20
echo "unixapplets: ok 20 concurrent loggers"
kill $pid
wait $pid
echo "unixapplets: all passed"
