# Kernel probes from a module (tests/modules/kprobe_ktestmod.cpp): a probe
# and a jump probe on the open call and a return probe on the getpid call
# report hits; the debugfs list shows them; "enabled" disarms and arms them
# all; a probe on another module's function is marked gone when that module
# leaves; unloading the probing module removes its probes. Run by the normal
# image's init: run=/bin/busybox,sh,/tests/kprobeapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "kprobeapplets: ok $1"
    else
        echo "kprobeapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }
dir=/lib/modules/$(uname -r)/extra
par=/sys/module/kprobe_ktestmod/parameters
dbg=/sys/kernel/debug
grep -q " $dbg debugfs" /proc/mounts || mount -t debugfs none $dbg
list=$dbg/kprobes/list

insmod $dir/modtest_a.ko
out=$(insmod $dir/kprobe_ktestmod.ko 2>&1)
check insmod "$(yes_if has "$(dmesg)" "kprobe_ktestmod: probes registered, other yes")" "$out"
cat /proc/version > /dev/null
busybox sh -c 'echo $$' > /dev/null
check open-hits "$(yes_if [ "$(cat $par/open_hits)" -gt 0 ])" "$(cat $par/open_hits)"
check jprobe-hits "$(yes_if [ "$(cat $par/jopen_hits)" -gt 0 ])" "$(cat $par/jopen_hits)"
check getpid-returns "$(yes_if [ "$(cat $par/getpid_returns)" -gt 0 ])" "$(cat $par/getpid_returns)"
l=$(cat $list)
check list "$(yes_if eval 'has "$l" "  k  do_sys_open\+0x0" && has "$l" "  j  do_sys_open\+0x0" && has "$l" "  r  sys_getpid\+0x0" && has "$l" "  k  modtest_a_value\+0x0  modtest_a "')" "$l"

echo 0 > $dbg/kprobes/enabled
check disarmed "$(yes_if [ "$(cat $dbg/kprobes/enabled)" = 0 ])" "$(cat $dbg/kprobes/enabled)"
before=$(cat $par/open_hits)
cat /proc/version > /dev/null
check no-hits-disarmed "$(yes_if [ "$(cat $par/open_hits)" = "$before" ])" "$before $(cat $par/open_hits)"
out=$(echo maybe > $dbg/kprobes/enabled 2>&1)
check enabled-refuses "$(yes_if [ "$(cat $dbg/kprobes/enabled)" = 0 ])" "$out"
echo 1 > $dbg/kprobes/enabled
cat /proc/version > /dev/null
check rearmed "$(yes_if [ "$(cat $par/open_hits)" -gt "$before" ])" "$before $(cat $par/open_hits)"
check messages "$(yes_if eval 'has "$(dmesg)" "Kprobes globally disabled" && has "$(dmesg)" "Kprobes globally enabled"')" ""

# The probed module leaves first: its probe stays registered, gone.
out=$(rmmod modtest_a 2>&1)
l=$(cat $list)
check gone "$(yes_if has "$l" "\[GONE\]")" "$out $l"
out=$(rmmod kprobe_ktestmod 2>&1)
l=$(cat $list)
check removed "$(yes_if [ -z "$l" ])" "$out $l"
cat /proc/version > /dev/null
busybox sh -c 'echo $$' > /dev/null

[ $fail = 0 ] && echo "kprobeapplets: all passed"
exit $fail
