# The network driver modules through busybox, on a boot whose machine has
# QEMU's NE2000 PCI card on the host frame peer (the runner's --nic): the
# tags modinfo shows, the NE2000 front end pulling in the NS8390 library
# and finding the card (its PROM address), loads and unloads that leave
# the ports as they were and the library unused, the library's banner
# parameter, the dummy module's devices, and both modules unloaded while
# frames flow. Run after drvmodapplets.sh
# (which has run depmod):
#   run=/bin/busybox,sh,/tests/netdrvapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "netdrvapplets: ok $1"
    else
        echo "netdrvapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
listed() { grep -q "^$1 " /proc/modules; }
found() { dmesg | grep -c "NE2000 (PCI) found at 0x[0-9a-f]*, IRQ [0-9]*, 52:54:00:12:34:56\."; }
dir=/lib/modules/$(uname -r)

out=$(modinfo $dir/extra/ringnic.ko; modinfo $dir/extra/ne2k_pci.ko; modinfo $dir/extra/dummy.ko)
check modinfo "$(yes_if eval 'has "$out" "parm: +msg_enable:Debug message level \(see tovra/netdevice.h for bitmap\)" &&
    has "$out" "depends: +ringnic" && has "$out" "alias: +rtnl-link-dummy" &&
    has "$out" "parm: +numdummies:Number of dummy pseudo devices"')" "$out"
# The tags as the files carry them.
tags() { strings $dir/extra/$1.ko | grep -E '^(depends|intree|parmtype)=' | sort | tr '\n' ' '; }
check modinfo-tags "$(yes_if [ "$(tags ringnic)/$(tags dummy)" = \
    "depends= intree=Y parmtype=msg_enable:uint /depends= intree=Y parmtype=numdummies:int " ])" \
    "$(tags ringnic)/$(tags dummy)"

# Three rounds of load and unload: the card is found each time, the front
# end holds the library, and each unload gives back the ports.
for round in 1 2 3; do
    out=$(modprobe ne2k_pci 2>&1)
    io=$(cat /proc/ioports)
    check "load-$round" "$(yes_if eval 'listed ringnic && listed ne2k_pci && [ $(found) = $round ] &&
        has "$io" ": ne2k_pci"')" "$out $(cat /proc/modules) $(dmesg | grep -i ne2000)"
    line=$(grep "^ringnic " /proc/modules)
    check "in-use-$round" "$(yes_if has "$line" "^ringnic [0-9]+ 1 ne2k_pci, Live")" "$line"
    out=$(rmmod ne2k_pci 2>&1; rmmod ringnic 2>&1)
    io=$(cat /proc/ioports)
    check "unload-$round" "$(yes_if eval '! listed ne2k_pci && ! listed ringnic && ! has "$io" ": ne2k_pci"')" "$out $io"
done

# The library's banner is allowed by bit 0 of its parameter, once.
p=/sys/module/ringnic/parameters/msg_enable
modprobe ringnic msg_enable=1
modprobe ne2k_pci
check banner "$(yes_if eval '[ "$(cat $p)" = 1 ] && [ $(dmesg | grep -c "ringnic.cpp: NS8390 core") = 1 ] &&
    [ "$(ls -l $p | cut -c1-10)" = "-r--r--r--" ]')" "$(cat $p) $(ls -l $p) $(dmesg | grep ringnic)"
rmmod ne2k_pci; rmmod ringnic

# Dummy devices: the count is a parameter that no file shows.
out=$(modprobe dummy numdummies=3 2>&1)
check dummy-load "$(yes_if eval 'listed dummy && [ ! -e /sys/module/dummy/parameters/numdummies ]')" \
    "$out $(ls /sys/module/dummy 2>&1)"
out=$(rmmod dummy 2>&1)
check dummy-unload "$(yes_if eval '! listed dummy && [ -z "$(cat /proc/modules)" ]')" "$out $(cat /proc/modules)"

# Unloads while frames flow: two senders flood the interface (asking the
# host peer for frames back) and a capture socket holds it while its
# modules go. The unload ends, the interface is gone, the senders end with
# the device's error, and the packet buffers return to their count before.
# The waits below end on the event; their bounds only guard against a hang.
# Their checks use shell built-ins alone: a loaded host makes each program
# started slow, and a bound counted in started programs could outlast the
# runner's silence limit and turn a failure into a hang.
skbs() {    # packet buffers in use, the CPUs' slabs flushed first
    for c in skbuff_head_cache skbuff_fclone_cache; do echo 1 > /sys/kernel/slab/$c/shrink; done
    n=0
    while read -r c active rest; do
        case $c in skbuff_head_cache|skbuff_fclone_cache) n=$((n + active)) ;; esac
    done < /proc/slabinfo
    echo $n
}
settled() { # settled COUNT: the buffers back to COUNT (or fewer)
    i=0
    while [ $i -lt 3000 ]; do [ "$(skbs)" -le $1 ] && return 0; usleep 10000; i=$((i + 1)); done
    return 1
}
ended() {   # ended PID...: all have ended
    i=0
    while [ $i -lt 2000 ]; do
        alive=
        for p; do kill -0 $p 2>/dev/null && alive=$p; done
        [ -z "$alive" ] && return 0
        usleep 10000
        i=$((i + 1))
    done
    return 1
}
flowing() { # both senders' first lines say so
    for f in /tmp/flood.1 /tmp/flood.2; do
        l=
        [ -r $f ] && read -r l < $f
        [ "$l" = "packet: flooding" ] || return 1
    done
}
gone() { [ ! -e /sys/class/net/$1 ] && ! grep -q "^ *$1:" /proc/net/dev; }
# unload_flooded NAME IF PEER MODULE...: floods IF (frames back from the
# peer when PEER is "peer") and unloads the modules.
unload_flooded() {
    name=$1 dev=$2 peer=$3
    shift 3
    mods=$(echo "$@" | tr ' ' '|')
    base=$(skbs)
    ip link set $dev up
    pids=
    for f in 1 2; do
        /bin/packet flood $dev 1000 $peer > /tmp/flood.$f 2>&1 &
        pids="$pids $!"
    done
    # Until both flood, one has ended without, or the bound (two minutes: a
    # loaded host took the 20 s it was for a sender to start): a sender that
    # never floods (stuck, or never seeing the peer's frames) fails the check
    # below and is stopped with the other, instead of hanging the run. The
    # bound is longer than the runner's silence limit: a line every 2,000
    # rounds (20 s at least) tells it the wait goes on.
    i=0
    until flowing || [ $i = 12000 ]; do
        alive=0
        for p in $pids; do kill -0 $p 2>/dev/null && alive=$((alive + 1)); done
        [ $alive = 2 ] || break
        usleep 10000
        i=$((i + 1))
        [ $((i % 2000)) != 0 ] || echo "netdrvapplets: $name: waiting for both senders ($i rounds)"
    done
    check $name-flowing "$(yes_if flowing)" "$(cat /tmp/flood.1 /tmp/flood.2)"
    rmmod "$@" > /tmp/rmmod.out 2>&1 &
    rm=$!
    unloaded=no
    ended $rm && wait $rm && unloaded=yes
    check $name-unloaded "$(yes_if eval '[ $unloaded = yes ] && ! grep -q -E "^($mods) " /proc/modules && gone $dev')" \
        "$(cat /tmp/rmmod.out) $(cat /proc/modules) $(ls /sys/class/net) $(cat /proc/net/dev)"
    status=
    if ended $pids; then
        for p in $pids; do wait $p; status="$status $?"; done
    fi
    # A sender still flooding after the bound is stopped, so that what follows runs.
    for p in $pids; do kill $p 2>/dev/null; done
    check $name-senders-refused "$(yes_if [ "$status" = " 0 0" ])" \
        "$status $(grep -h "flood on" /tmp/flood.1 /tmp/flood.2 | tr '\n' ' ')"
    check $name-no-leak "$(yes_if settled $base)" "$base -> $(skbs) $(grep skbuff /proc/slabinfo)"
    rm -f /tmp/flood.1 /tmp/flood.2 /tmp/rmmod.out
}
card() { for d in /sys/class/net/*; do [ "$(cat $d/address)" = 52:54:00:12:34:56 ] && echo ${d##*/}; done; }
txcount() { sed 's/:/ /' /proc/net/dev | awk -v d=$1 '$1 == d { print $10, $11 }'; }

modprobe ne2k_pci
eth=$(card)
unload_flooded ne2k "$eth" peer ne2k_pci ringnic
check ne2k-no-wait "$(yes_if eval '! dmesg | grep -q "waiting for .* to become free"')" "$(dmesg | tail)"
# The reload finds the card again, holds the library once and sends.
n=$(found)
modprobe ne2k_pci
eth=$(card)
# Only the frame this check sends: no IPv6 probes or solicitations.
sysctl -w net.ipv6.conf.$eth.disable_ipv6=1 > /dev/null
ip link set $eth up
before=$(txcount $eth)
/bin/packet send $eth 1 60
after=$(txcount $eth)
set -- $before $after 0 0 0 0    # numbers even when the card is missing
sent="$(($3 - $1)) $(($4 - $2))"
check ne2k-reload "$(yes_if eval '[ $(found) = $((n + 1)) ] && [ "$sent" = "60 1" ] &&
    has "$(grep "^ringnic " /proc/modules)" "^ringnic [0-9]+ 1 ne2k_pci, Live"')" \
    "$before -> $after $(cat /proc/modules) $(dmesg | grep -i ne2000)"
rmmod ne2k_pci ringnic

modprobe dummy
unload_flooded dummy dummy0 - dummy
check dummy-modules-gone "$(yes_if [ -z "$(cat /proc/modules)" ])" "$(cat /proc/modules)"

[ $fail = 0 ] && echo "netdrvapplets: all passed"
exit $fail
