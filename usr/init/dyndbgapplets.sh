# Debug-message switching through the debugfs control file, and the kernel
# profile in /proc/profile. Run by the normal image's init, which has mounted
# /proc, /sys and /dev, on a boot with "profile=2 params.dyndbg":
#   run=/bin/busybox,sh,/tests/dyndbgapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "dyndbgapplets: ok $1"
    else
        echo "dyndbgapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN

dbg=/sys/kernel/debug
grep -q " $dbg debugfs" /proc/mounts || mount -t debugfs none $dbg
ctl=$dbg/dynamic_debug/control

first=$(head -n 1 $ctl)
check control-header "$(yes_if [ "$first" = "# filename:lineno [module]function flags format" ])" "$first"
# The boot's "params.dyndbg" without a value enabled the module's messages.
line=$(grep '\[params\]parse_args ' $ctl)
check boot-module-dyndbg "$(yes_if has "$line" '^kernel/params.cpp:[0-9]+ \[params\]parse_args =p "')" "$line"

echo 'module params =_' > $ctl
line=$(grep '\[params\]parse_args ' $ctl)
check clear-flags "$(yes_if has "$line" ' =_ "')" "$line"
echo 'file params.cpp func parse_args +pfl; func parse_one +m' > $ctl
line=$(grep '\[params\]parse_args ' $ctl)
check set-flags "$(yes_if has "$line" ' =pfl "')" "$line"
line=$(grep '\[params\]parse_one ' $ctl | head -n 1)
check second-query "$(yes_if has "$line" ' =m "')" "$line"
n=$(grep -c ' =_ "' $ctl)
echo '+m' > $ctl
check all-sites "$(yes_if [ "$(grep -c ' =_ "' $ctl)" = 0 -a "$n" -gt 10 ])" "$n sites were off"
echo '=_' > $ctl
check all-off "$(yes_if [ "$(grep -c -v ' =_ "' $ctl)" = 1 ])" "$(grep -v ' =_ "' $ctl | head -n 3)"

# Refused queries fail the write and say why in the log.
for q in 'func' 'func +p' 'line 10- +p' 'func x +k' 'color red +p'; do
    if echo "$q" > $ctl 2>/dev/null; then
        check "refused '$q'" no "accepted"
    else
        check "refused '$q'" yes ""
    fi
done
log=$(dmesg)
check log-flag-op "$(yes_if has "$log" 'bad flag-op f, at start of func')" "no message"
check log-pairs "$(yes_if has "$log" 'expecting pairs of match-spec <value>')" "no message"
check log-lines "$(yes_if has "$log" 'last-line:0 < 1st-line:10')" "no message"
check log-flag "$(yes_if has "$log" "unknown flag 'k'")" "no message"
check log-keyword "$(yes_if has "$log" 'unknown keyword "color"')" "no message"
out=$(dd if=/dev/zero bs=5000 count=1 2>/dev/null | tr '\0' ' ' 2>&1 > $ctl)
check too-long "$(yes_if has "$(dmesg | tail -n 5)" 'expected <4096 bytes into control')" "$out"

# A module's "dyndbg" parameter switches its call sites from the load on;
# they leave the control file with the module.
mod=/lib/modules/$(uname -r)/extra/modtest_a.ko
out=$(insmod $mod dyndbg=+pmf 2>&1)
line=$(grep '\[modtest_a\]' $ctl)
check module-dyndbg "$(yes_if has "$line" '\[modtest_a\]modtest_a_init =pmf "modtest_a: count %d\\012"')" "$out $line"
check module-dyndbg-printed "$(yes_if has "$(dmesg)" 'modtest_a:modtest_a_init: modtest_a: count 3')" "$(dmesg | grep modtest_a | tail -n 3)"
rmmod modtest_a
check module-gone "$(yes_if [ -z "$(grep '\[modtest_a\]' $ctl)" ])" "$(grep '\[modtest_a\]' $ctl)"

# /proc/profile: 4 bytes of text per counter, one word per counter after
# the header word, hits after kernel work, a refused 4-byte write and a
# clearing write.
# Every read flushes each CPU's hits with a call on every CPU, which a loaded
# host makes slow (a halted vCPU thread must be woken): the 6 MiB are read
# in 1 MiB blocks, not wc's and tr's 1,500 and 800 small reads.
p=/proc/profile
step=$(hexdump -n 4 -e '1/4 "%u"' $p)
check profile-step "$(yes_if [ "$step" = 4 ])" "$step"
size=$(ls -l $p | awk '{print $5}')
bytes=$(dd if=$p bs=1048576 2>/dev/null | wc -c)
check profile-size "$(yes_if [ "$size" = "$bytes" -a "$size" -gt 4 ])" "ls $size, read $bytes"
echo > $p
dd if=/dev/zero of=/dev/null bs=65536 count=3000 2>/dev/null
hits=$(dd if=$p bs=1048576 2>/dev/null | tr -d '\000' | wc -c)
check profile-hits "$(yes_if [ "$hits" -gt 1 ])" "$hits non-zero bytes"
if printf 'abcd' > $p 2>/dev/null; then r=accepted; else r=refused; fi
check profile-4-bytes "$(yes_if [ $r = refused ])" "$r"
mask=$(cat /proc/irq/prof_cpu_mask)
check prof-cpu-mask "$(yes_if has "$mask" '^[0-9a-f,]+$')" "$mask"

[ $fail = 0 ] && echo "dyndbgapplets: all passed"
exit $fail
