# A user-space probe from a module (tests/modules/uprobe_ktestmod.cpp) on
# the entry point of busybox itself: every start of the program counts
# once, the shell that was running before goes on undisturbed, and after
# the module leaves the program runs unprobed. Also the breakpoint PMU's
# entry on the event-source bus. Run by the normal image's
# init after the kernel probes: run=...;/bin/busybox,sh,/tests/uprobeapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "uprobeapplets: ok $1"
    else
        echo "uprobeapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }
dir=/lib/modules/$(uname -r)/extra
par=/sys/module/uprobe_ktestmod/parameters

out=$(insmod $dir/uprobe_ktestmod.ko 2>&1)
check insmod "$(yes_if has "$(dmesg)" "uprobe_ktestmod: probe on /bin/busybox\+0x")" "$out"
# Read with the shell's own builtin: no program starts in between.
read before < $par/hits
/bin/busybox true
/bin/busybox true
/bin/busybox true
read after < $par/hits
check three-starts "$(yes_if [ $((after - before)) = 3 ])" "$before $after"
out=$(/bin/busybox echo still-running)
check output "$(yes_if [ "$out" = still-running ])" "$out"
out=$(rmmod uprobe_ktestmod 2>&1)
check rmmod "$(yes_if [ ! -d /sys/module/uprobe_ktestmod ])" "$out"
out=$(/bin/busybox echo unprobed)
check unprobed "$(yes_if [ "$out" = unprobed ])" "$out"

# The breakpoint PMU is on the event-source bus with its fixed type.
t=$(cat /sys/bus/event_source/devices/breakpoint/type 2>&1)
check breakpoint-pmu "$(yes_if [ "$t" = 5 ])" "$t"

[ $fail = 0 ] && echo "uprobeapplets: all passed"
exit $fail
