# Probe events from busybox's shell: a kernel probe event on a module's
# function, defined before the module exists, records when the module
# arrives, is silent while it is away and records again when it is back; a
# user probe event on busybox's entry point counts each start of the
# program. Run by the normal image's init after the probe modules' scripts:
# run=...;/bin/busybox,sh,/tests/probeevents.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "probeevents: ok $1"
    else
        echo "probeevents: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }
dir=/lib/modules/$(uname -r)/extra
dbg=/sys/kernel/debug
grep -q " $dbg debugfs" /proc/mounts || mount -t debugfs none $dbg
t=$dbg/tracing

echo > $t/trace
echo 'p:modev modtest_a:modtest_a_value x=$stack1:s32' > $t/kprobe_events
l=$(cat $t/kprobe_events)
check defined "$(yes_if [ "$l" = 'p:kprobes/modev modtest_a:modtest_a_value x=$stack1:s32' ])" "$l"
echo 1 > $t/events/kprobes/modev/enable
# modtest_b's start calls modtest_a_value(1).
insmod $dir/modtest_a.ko
insmod $dir/modtest_b.ko
tr=$(cat $t/trace)
re='modev: [(](modtest_a_value[+]0x0/0x[0-9a-f]+ [[]modtest_a[]])[)] x=1$'
check recorded "$(yes_if has "$tr" "$re")" "$tr"
rmmod modtest_b
rmmod modtest_a
insmod $dir/modtest_a.ko
insmod $dir/modtest_b.ko
rmmod modtest_b
rmmod modtest_a
p=$(cat $t/kprobe_profile)
check again "$(yes_if has "$p" '^  modev +2 +0$')" "$p"
check two-records "$(yes_if [ "$(grep -c 'modev: ' $t/trace)" = 2 ])" "$(cat $t/trace)"
out=$(echo '-:modev' 2>&1 >> $t/kprobe_events)
check busy "$(yes_if has "$(cat $t/kprobe_events)" modev)" "$out"
echo 0 > $t/events/kprobes/modev/enable
echo '-:modev' >> $t/kprobe_events
check deleted "$(yes_if [ -z "$(cat $t/kprobe_events)" ])" "$(cat $t/kprobe_events)"

# The open call's file name, a user pointer in the second stack slot.
echo > $t/trace
echo 'p:myopen do_sys_open dfd=$stack1 path=+0($stack2):string' >> $t/kprobe_events
echo 1 > $t/events/kprobes/myopen/enable
cat /proc/version > /dev/null
echo 0 > $t/events/kprobes/myopen/enable
tr=$(cat $t/trace)
re='myopen: [(]do_sys_open[+]0x0/0x[0-9a-f]+[)] dfd=0xffffff9c path="/proc/version"$'
check open-path "$(yes_if has "$tr" "$re")" "$tr"
echo '-:myopen' >> $t/kprobe_events

# busybox's entry point, as a file offset through its load segments.
u4() { od -An -t u4 -j "$1" -N 4 /bin/busybox | tr -d ' '; }
u2() { od -An -t u2 -j "$1" -N 2 /bin/busybox | tr -d ' '; }
entry=$(u4 24); phoff=$(u4 28); phnum=$(u2 44)
off=
i=0
while [ $i -lt "$phnum" ]; do
    ph=$((phoff + i * 32))
    if [ "$(u4 $ph)" = 1 ]; then
        poff=$(u4 $((ph + 4))); vaddr=$(u4 $((ph + 8))); filesz=$(u4 $((ph + 16)))
        if [ "$entry" -ge "$vaddr" ] && [ "$entry" -lt $((vaddr + filesz)) ]; then
            off=$((entry - vaddr + poff))
            break
        fi
    fi
    i=$((i + 1))
done
check entry-found "$(yes_if [ -n "$off" ])" "$entry $phoff $phnum"
echo > $t/trace
echo "p:bb /bin/busybox:$off argc=\$stack0 arg1=+0(\$stack2):string" >> $t/uprobe_events
# Only the shell's builtins run between enabling and disabling, and three
# starts of the program.
echo 1 > $t/events/uprobes/bb/enable
/bin/busybox true
/bin/busybox true one
/bin/busybox true one two
echo 0 > $t/events/uprobes/bb/enable
p=$(cat $t/uprobe_profile)
check busybox-starts "$(yes_if has "$p" '^  /bin/busybox bb +3$')" "$p"
tr=$(cat $t/trace)
check busybox-args "$(yes_if eval 'has "$tr" "bb: \(0x[0-9a-f]+\) argc=0x2 arg1=\"true\"" && has "$tr" "bb: \(0x[0-9a-f]+\) argc=0x4 arg1=\"true\""')" "$tr"
out=$(echo 'p /bin:0x10' 2>&1 >> $t/uprobe_events)
check directory-refused "$(yes_if [ "$(cat $t/uprobe_events)" = "p:uprobes/bb /bin/busybox:$(printf '0x%08x' $off) argc=\$stack0 arg1=+0(\$stack2):string" ])" "$out $(cat $t/uprobe_events)"
echo > $t/uprobe_events
check cleared "$(yes_if [ -z "$(cat $t/uprobe_events)" ])" "$(cat $t/uprobe_events)"

[ $fail = 0 ] && echo "probeevents: all passed"
exit $fail
