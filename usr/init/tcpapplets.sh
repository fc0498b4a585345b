# TCP end to end on QEMU's user-mode network (the runner's --user-net with
# --user-net-fwd 7008 and --user-net-tcp-fwd 8080, 8081 and 2323): eth0 as
# 10.0.2.15/24; the scripted-peer program on a dummy device (tcpwire); busybox
# netstat listing a listener and a connection, as /proc/net/tcp does; wget
# fetching the host's 10 MiB file from 10.0.2.2 (the host responders' HTTP
# server, "hosthttp=PORT") checked by its SHA-256; then the host fetching
# it back from busybox httpd and reading it from nc -l, and a shell through
# telnetd, each asked of the runner with a "KTEST HOST-TCP" line and
# answered with a datagram to port 7008; the TCP counts of
# /proc/net/sockstat back at the start. Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/tcpapplets.sh
# With the argument "bench" only the two 10 MiB transfers run, and the
# guest's wget rate is printed as "tcpapplets: rate wget KIB_PER_S"
# (scripts/bench.sh). With "middlebox" (the runner's --middlebox, with
# --user-net-fwd ... replaced by nothing: the box's namespace reaches the
# guest directly) eth0 is 10.0.3.15/24 behind the lossy middle box, the
# file server 10.0.3.1 ("mbhttp=PORT"), and the transfers run, nc -l's too;
# then over IPv6 (fd00:6d62::15, which inet6hostapplets.sh gave eth0, to the
# host's fd00:6d62::1): wget of the file, nc -l's, httpd serving its first
# MiB, a shell through telnetd and a SYN flood with and without cookies,
# the host's jobs asked with a KIND ending in 6.
# With "wire" only the scripted peer runs (tcpwire, a group of it with a
# second argument).
mode=${1:-all}
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "tcpapplets: ok $1"
    else
        echo "tcpapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
now_cs() { awk '{ split($1, t, "."); print t[1] * 100 + substr(t[2] "00", 1, 2) }' /proc/uptime; }
tcp_inuse() { awk '$1 == "TCP:" { print $3 }' /proc/net/sockstat; }
# tcpext FIELD: a TcpExt counter of /proc/net/netstat (names, then values).
tcpext() {
    awk -v f="$1" '$1 == "TcpExt:" { if (!c) { for (i = 2; i <= NF; i++) if ($i == f) c = i }
                                      else { print $c; exit } }' /proc/net/netstat
}
gw=10.0.2.2
me=10.0.2.15
reply_port=7008
for w in $(cat /proc/cmdline); do
    case $w in
    hosthttp=*) http_port=${w#hosthttp=} ;;
    mbhttp=*) http_port=${w#mbhttp=} gw=10.0.3.1 me=10.0.3.15 ;;
    esac
done
# only MODE...: whether this mode runs a part.
only() { for m in "$@"; do [ "$mode" = "$m" ] && return 0; done; return 1; }

# After usernetapplets.sh in the same boot the card and the address are
# there already.
dir=/lib/modules/$(uname -r)/extra
loaded() { grep -q "^$1 " /proc/modules; }
loaded ne2k_pci || { insmod $dir/ringnic.ko && insmod $dir/ne2k_pci.ko; }
loaded dummy || insmod $dir/dummy.ko numdummies=0
out=
if only wire; then
    ip link set lo up
elif ! ip addr show eth0 2>/dev/null | grep -q "inet $me/24"; then
    out=$(ip link set lo up 2>&1 && ip link set eth0 up 2>&1 && ip addr add $me/24 dev eth0 2>&1 &&
          ip route add default via $gw 2>&1)
fi
check configured "$(yes_if [ $? = 0 ])" "$out"
only wire || check http-port "$(yes_if [ -n "$http_port" ])" "$(cat /proc/cmdline)"
inuse=$(tcp_inuse)
if only middlebox; then
    # The way through the box: some of five echoes come back.
    out=$(ping -c 5 -W 2 $gw 2>&1)
    check middlebox-ping "$(yes_if [ $? = 0 ])" "$out"
fi

if only all wire; then
# The scripted peer behind a dummy device.
out=$(ip link add name tpd0 type dummy 2>&1 && ip link set tpd0 up 2>&1 &&
      ip addr add 192.168.78.1/24 dev tpd0 2>&1)
check dummy-device "$(yes_if [ $? = 0 ])" "$out"
# Its lines go straight to the console: the run takes a while.
tcpwire tpd0 $2
check tcpwire "$(yes_if [ $? = 0 ])" "see its FAIL lines above"
ip link del tpd0
fi

if only all; then

# netstat and /proc/net/tcp: a listener and both ends of a connection.
# Both ends read a pipe that stays open: a background job's own input is
# /dev/null, whose end would close the connection at once.
# nc -l stops listening once it has its connection: a second one on 5556
# stays a listener.
sleep 30 | nc -l -p 5555 >/dev/null 2>&1 &
server=$!
sleep 30 | nc -l -p 5556 >/dev/null 2>&1 &
listener=$!
i=0
# With IPv6 the listeners are dual-stack sockets of /proc/net/tcp6, and
# the server's end of an IPv4 connection shows the mapped address.
listening() { cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | grep -q ":$1 0*:0000 0A"; }
while ! listening 15B3 && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
while ! listening 15B4 && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
sleep 30 | nc 127.0.0.1 5555 &
client=$!
i=0
while ! grep -q ':[0-9A-F]* 0100007F:15B3 01' /proc/net/tcp && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
ns=$(netstat -tan 2>&1)
any='(0\.0\.0\.0|::)' lo='(::ffff:)?127\.0\.0\.1'
check netstat-listener "$(yes_if has "$ns" "^tcp +0 +0 $any:5556 +$any:\\* +LISTEN")" "$ns"
check netstat-connection "$(yes_if eval 'has "$ns" "$lo:5555 +$lo:[0-9]+ +ESTABLISHED" &&
    has "$ns" "127\.0\.0\.1:[0-9]+ +127\.0\.0\.1:5555 +ESTABLISHED"')" "$ns"
kill $client $server $listener 2>/dev/null
wait $client $server $listener 2>/dev/null
fi

# progress_start / progress_stop: while a 10 MiB transfer runs, a line each
# time eth0 has moved another MiB, so that a slow but working transfer is
# never silent for the runner, and a stalled one is.
eth_bytes() { awk -F'[: ]+' '$2 == "eth0" { print $3 + $11 }' /proc/net/dev; }
progress_start() {
    ( last=$(eth_bytes)
      while sleep 2; do
          now=$(eth_bytes)
          if [ $((now - last)) -ge 1048576 ]; then
              echo "tcpapplets: progress $1: eth0 at $now bytes" >&2
              last=$now
          fi
      done ) &
    progress=$!
}
progress_stop() { kill $progress 2>/dev/null; wait $progress 2>/dev/null; }

if only all bench middlebox; then
# The host's file through wget.
mkdir -p /tmp/www
progress_start wget
t0=$(now_cs)
out=$(wget -q -O /tmp/www/big http://$gw:$http_port/big 2>&1)
st=$?
t1=$(now_cs)
progress_stop
want=$(wget -q -O - http://$gw:$http_port/big.sha256 2>&1)
got=$(sha256sum /tmp/www/big | cut -d' ' -f1)
size=$(wc -c </tmp/www/big)
check wget-10MiB "$(yes_if [ $st = 0 -a "$size" = 10485760 -a "$got" = "$want" ])" \
    "status $st, $size bytes, sha256 $got, want $want: $out"
cs=$((t1 - t0)); [ $cs -gt 0 ] || cs=1
echo "tcpapplets: rate wget $((10485760 * 100 / cs / 1024))"

# host_job KIND GPORT ARG: the runner's result for one host-side job (the
# request goes to the console, fd 3, past the caller's capture).
exec 3>&1
# The host resends its reply until it is acknowledged, so a reply of the
# job before whose acknowledgement was lost may still come: it is
# acknowledged and passed over (each kind of job runs once).
host_job() {
    progress_start "$1"
    asked=0 n=0 r=
    while [ $n -lt 10 ]; do
        # The host's side may take long on a busy machine: no hurry here.
        nettool listen $reply_port 600 >/tmp/reply.out 2>&1 &
        listener=$!
        i=0
        while ! grep -q listening /tmp/reply.out && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
        if [ $asked = 0 ]; then
            echo "KTEST HOST-TCP $1 $2 $3 $reply_port" >&3
            asked=1
        fi
        wait $listener
        r=$(sed -n 's/^got: \([^ ]*\) from .*/\1/p' /tmp/reply.out)
        case $r in
        "${1%6}"-*|"") break ;;
        esac
        echo "tcpapplets: passed over a reply of an earlier job: $r" >&2
        n=$((n + 1))
    done
    progress_stop
    echo "$r"
}

# The host fetches it back from httpd.
httpd -f -p 8080 -h /tmp/www &
httpd=$!
i=0
while ! grep -q ':1F90 00000000:0000 0A' /proc/net/tcp && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
r=$(host_job get 8080 /big)
check httpd-10MiB "$(yes_if [ "$r" = "get-10485760-$want" ])" "host got: $r"
kill $httpd
wait $httpd 2>/dev/null
fi

if only all middlebox; then
# And reads it from nc -l.
nc -l -p 8081 </tmp/www/big >/dev/null &
ncl=$!
i=0
while ! grep -q ':1F91 00000000:0000 0A' /proc/net/tcp && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
r=$(host_job read 8081 -)
check nc-listen-10MiB "$(yes_if [ "$r" = "read-10485760-$want" ])" "host got: $r"
wait $ncl
check nc-listen-exit "$(yes_if [ $? = 0 ])" "nc -l ended with $?"
rm -f /tmp/www/big
fi

if only middlebox; then
# The same over IPv6, from the host's address on the tap device.
gw6=fd00:6d62::1
listening6() { grep -q ":$1 00000000000000000000000000000000:0000 0A" /proc/net/tcp6; }
out=$(ip -6 addr show dev eth0)
check ipv6-address "$(yes_if has "$out" "inet6 fd00:6d62::15/64 scope global")" "$out"
progress_start wget6
out=$(wget -q -O /tmp/www/big "http://[$gw6]:$http_port/big" 2>&1)
st=$?
progress_stop
got=$(sha256sum /tmp/www/big | cut -d' ' -f1)
size=$(wc -c </tmp/www/big)
check wget6-10MiB "$(yes_if [ $st = 0 -a "$size" = 10485760 -a "$got" = "$want" ])" \
    "status $st, $size bytes, sha256 $got, want $want: $out"

nc -l -p 8081 </tmp/www/big >/dev/null &
ncl=$!
i=0
while ! listening6 1F91 && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
r=$(host_job read6 8081 -)
check nc6-listen-10MiB "$(yes_if [ "$r" = "read-10485760-$want" ])" "host got: $r"
wait $ncl
check nc6-listen-exit "$(yes_if [ $? = 0 ])" "nc -l ended with $?"

head -c 1048576 /tmp/www/big >/tmp/www/mib
rm -f /tmp/www/big
mib=$(sha256sum /tmp/www/mib | cut -d' ' -f1)
httpd -f -p 8080 -h /tmp/www &
httpd=$!
i=0
while ! listening6 1F90 && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
r=$(host_job get6 8080 /mib)
check httpd6-1MiB "$(yes_if [ "$r" = "get-1048576-$mib" ])" "host got: $r"
kill $httpd
wait $httpd 2>/dev/null
rm -f /tmp/www/mib
fi

if only all middlebox; then
# A shell through telnetd (over IPv6 too behind the middle box).
telnetd -F -p 2323 -l /bin/sh &
telnetd=$!
i=0
while ! grep -q ':0913 0*:0000 0A' /proc/net/tcp /proc/net/tcp6 && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
if only all; then
    r=$(host_job telnet 2323 'echo+tel$((50-5))net')
    check telnetd-shell "$(yes_if [ "$r" = telnet-ok ])" "host: $r"
else
    # The host's own stack opens this one through SYN cookies: every SYN
    # is answered by one ("tcp_syncookies" 2).
    cookies=$(cat /proc/sys/net/ipv4/tcp_syncookies)
    sent=$(tcpext SyncookiesSent); recv=$(tcpext SyncookiesRecv)
    echo 2 >/proc/sys/net/ipv4/tcp_syncookies
    r=$(host_job telnet6 2323 'echo+tel$((50-5))net')
    echo "$cookies" >/proc/sys/net/ipv4/tcp_syncookies
    check telnetd6-shell "$(yes_if [ "$r" = telnet-ok ])" "host: $r"
    d_sent=$(($(tcpext SyncookiesSent) - sent)); d_recv=$(($(tcpext SyncookiesRecv) - recv))
    check telnetd6-syncookies "$(yes_if [ $d_sent -ge 1 -a $d_recv -ge 1 ])" \
        "SyncookiesSent +$d_sent SyncookiesRecv +$d_recv"
fi
kill $telnetd
wait $telnetd 2>/dev/null
fi


if only middlebox; then
# A bounded SYN flood from the host at nc -l's listener, whose SYN queue
# holds 16: the SYNs come from a source of the test's prefix that nobody
# holds, so that no reset empties the queue again. With "tcp_syncookies" 1
# the rest are answered by cookies and a real connection from the host's
# stack while it goes on comes through one; with 0 they are dropped and
# counted.
# The middle box loses a few of the SYNs, sends a few twice, and the card
# may drop a burst: the bounds leave room for that, far from what a fault
# would give.
flood=200 least=100 most=220
cookies=$(cat /proc/sys/net/ipv4/tcp_syncookies)
echo flood45 >/tmp/flood.txt
fsum=$(sha256sum /tmp/flood.txt | cut -d' ' -f1)
echo 1 >/proc/sys/net/ipv4/tcp_syncookies
sent=$(tcpext SyncookiesSent); recv=$(tcpext SyncookiesRecv)
nc -l -p 8082 </tmp/flood.txt >/dev/null &
ncl=$!
i=0
while ! listening6 1F92 && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
r=$(host_job flood6 8082 $flood+read)
# A host that gave up never connected: nc -l would wait for good.
kill $ncl 2>/dev/null
wait $ncl 2>/dev/null
d_sent=$(($(tcpext SyncookiesSent) - sent)); d_recv=$(($(tcpext SyncookiesRecv) - recv))
# The host goes on flooding while it connects: its count sets the bounds.
# nc -l stops listening once it has that connection, from the flood's
# middle on: a quarter of the SYNs sent is the least that get cookies.
n=${r#flood-}; n=${n%%-*}
case $n in ''|*[!0-9]*) n=0 ;; esac
check flood6-cookie-connection "$(yes_if [ "$r" = "flood-$n-8-$fsum" -a $n -ge $flood ])" "host: $r"
check flood6-cookies "$(yes_if [ $d_sent -ge $((n / 4)) -a $d_sent -le $((n + n / 10)) -a $d_recv -ge 1 ])" \
    "SyncookiesSent +$d_sent SyncookiesRecv +$d_recv for $n SYNs"

echo 0 >/proc/sys/net/ipv4/tcp_syncookies
sent=$(tcpext SyncookiesSent); drops=$(tcpext ListenDrops)
nc -l -p 8083 >/dev/null 2>&1 &
ncl=$!
i=0
while ! listening6 1F93 && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
r=$(host_job flood6 8083 $flood)
d_sent=$(($(tcpext SyncookiesSent) - sent)); d_drops=$(($(tcpext ListenDrops) - drops))
kill $ncl
wait $ncl 2>/dev/null
echo "$cookies" >/proc/sys/net/ipv4/tcp_syncookies
rm -f /tmp/flood.txt
check flood6-drops "$(yes_if [ "$r" = "flood-$flood" -a $d_drops -ge $least -a $d_drops -le $most -a $d_sent = 0 ])" \
    "host: $r; ListenDrops +$d_drops SyncookiesSent +$d_sent for $flood SYNs"
fi

# Every socket of the tests closed (TIME-WAIT sockets aside).
i=0
while [ "$(tcp_inuse)" != "$inuse" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
check sockstat-back "$(yes_if [ "$(tcp_inuse)" = "$inuse" ])" "inuse $(tcp_inuse), $inuse at the start: $(cat /proc/net/tcp)"

if [ $fail = 0 ]; then
    echo "tcpapplets: all passed"
fi
exit $fail
