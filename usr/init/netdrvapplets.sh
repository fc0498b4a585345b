# The network driver modules through busybox, on a boot whose machine has
# QEMU's NE2000 PCI card on the host frame peer (the runner's --nic): the
# tags modinfo shows, the NE2000 front end pulling in the NS8390 library
# and finding the card (its PROM address), loads and unloads that leave
# the ports as they were and the library unused, the library's banner
# parameter, and the dummy module's devices. Run after drvmodapplets.sh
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

[ $fail = 0 ] && echo "netdrvapplets: all passed"
exit $fail
