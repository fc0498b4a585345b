# Busybox's module applets on the build's test modules (tests/modules):
# depmod, modinfo, insmod with parameters (a number, a string, an array), lsmod and /proc/modules,
# /sys/module, a jump-label site switched through a parameter, modprobe with
# a dependency and by alias, references between modules, and rmmod. Run by
# the normal image's init, which has mounted /proc, /sys and /dev:
#   run=/bin/busybox,sh,/tests/modapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "modapplets: ok $1"
    else
        echo "modapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
listed() { grep -q "^$1 " /proc/modules; }
dir=/lib/modules/$(uname -r)
a=$dir/extra/modtest_a.ko
sysa=/sys/module/modtest_a

out=$(depmod 2>&1)
check depmod "$(yes_if grep -q "modtest_b.ko: .*modtest_a.ko" $dir/modules.dep)" "$out $(cat $dir/modules.dep)"
out=$(modinfo $a 2>&1)
check modinfo "$(yes_if has "$out" "alias: +modtest-alias")" "$out"

# An array given more elements than it holds refuses the load.
out=$(insmod $a levels=1,2,3,4,5 2>&1)
check array-too-long "$(yes_if eval '! listed modtest_a && has "$(dmesg)" "levels: can only take 4 arguments"')" "$out"

out=$(insmod $a count=5 greeting=hi levels=4,5,6 2>&1)
check insmod "$(yes_if listed modtest_a)" "$out"
check string-array-args "$(yes_if has "$(dmesg)" "modtest_a: greeting 'hi', 3 levels, last 6")" "$(dmesg | grep greeting)"
line=$(grep "^modtest_a " /proc/modules)
check proc-modules-line "$(yes_if has "$line" "^modtest_a [0-9]+ 0 - Live 0x[0-9a-f]+$")" "$line"
check lsmod "$(yes_if has "$(lsmod)" "modtest_a")" "$(lsmod)"
check param "$(yes_if [ "$(cat $sysa/parameters/count)" = 5 ])" "$(cat $sysa/parameters/count)"
check sysfs-files "$(yes_if [ "$(cat $sysa/initstate) $(cat $sysa/refcnt) $(cat $sysa/initsize) $(cat $sysa/version)" = "live 0 0 1.0" ])" \
    "$(cat $sysa/initstate) $(cat $sysa/refcnt) $(cat $sysa/initsize) $(cat $sysa/version)"
check sections "$(yes_if has "$(cat $sysa/sections/.text)" "^0x[0-9a-f]+$")" "$(ls $sysa/sections)"
check fixup "$(yes_if has "$(dmesg)" "modtest_a: loaded, count=5, fault fixed up: yes")" "$(dmesg | grep modtest_a)"
check exported-current-is-async "$(yes_if has "$(dmesg)" "modtest_a: loaded, count=5, fault fixed up: yes, from an async call: no")" "$(dmesg | grep modtest_a)"

# Strings and arrays written through sysfs: a string of more than 1024
# characters and a fifth element are refused; the elements before the
# fifth stay set.
p=$sysa/parameters
check array-file "$(yes_if [ "$(cat $p/levels)" = 4,5,6 ])" "$(cat $p/levels)"
printf world > $p/greeting
check string-write "$(yes_if [ "$(cat $p/greeting)" = world ])" "$(cat $p/greeting)"
out=$(printf '%01025d' 0 2>&1 > $p/greeting)
check string-too-long "$(yes_if eval '[ "$(cat $p/greeting)" = world ] && has "$(dmesg)" "greeting: string parameter too long"')" \
    "$out $(cat $p/greeting)"
printf 7,8 > $p/levels
check array-write "$(yes_if [ "$(cat $p/levels)" = 7,8 ])" "$(cat $p/levels)"
out=$(printf 1,2,3,4,5 2>&1 > $p/levels)
check array-write-too-long "$(yes_if [ "$(cat $p/levels)" = 1,2,3,4 ])" "$out $(cat $p/levels)"

# The site reads the patched code: off, on, off again.
b1=$(cat $sysa/parameters/branch)
echo 1 > $sysa/parameters/branch
b2=$(cat $sysa/parameters/branch)
echo 0 > $sysa/parameters/branch
b3=$(cat $sysa/parameters/branch)
check jump-label "$(yes_if [ "$b1$b2$b3" = NYN ])" "$b1$b2$b3"

out=$(insmod $a 2>&1)
check insmod-twice "$(yes_if [ $(grep -c "^modtest_a " /proc/modules) = 1 ])" "$out"

out=$(modprobe modtest_b 2>&1)
check modprobe "$(yes_if listed modtest_b)" "$out"
check import "$(yes_if has "$(dmesg)" "modtest_b: modtest_a_value\(1\) = 6")" "$(dmesg | grep modtest_b)"
check module-symbols "$(yes_if has "$(dmesg)" "modtest_b: modtest_a_value by name: yes, in the walk: yes")" \
    "$(dmesg | grep modtest_b)"
line=$(grep "^modtest_a " /proc/modules)
check used-by "$(yes_if has "$line" "^modtest_a [0-9]+ 1 modtest_b, Live")" "$line"
check holders "$(yes_if [ -L $sysa/holders/modtest_b ])" "$(ls $sysa/holders)"
out=$(rmmod modtest_a 2>&1)
check rmmod-in-use "$(yes_if listed modtest_a)" "$out"

out=$(rmmod modtest_b 2>&1; rmmod modtest_a 2>&1)
check rmmod "$(yes_if eval '! listed modtest_a && ! listed modtest_b && [ ! -e $sysa ]')" "$out $(cat /proc/modules)"
check unloaded "$(yes_if has "$(dmesg)" "modtest_a: unloaded")" "$(dmesg | grep modtest_a)"

# modprobe follows modules.dep, and modules.alias.
out=$(modprobe modtest_b 2>&1)
check modprobe-deps "$(yes_if eval 'listed modtest_a && listed modtest_b')" "$out $(cat /proc/modules)"
out=$(modprobe -r modtest_b 2>&1; rmmod modtest_a 2>&1)
check modprobe-r "$(yes_if [ -z "$(cat /proc/modules)" ])" "$out $(cat /proc/modules)"
out=$(modprobe modtest-alias 2>&1)
check modprobe-alias "$(yes_if listed modtest_a)" "$out"
rmmod modtest_a

[ $fail = 0 ] && echo "modapplets: all passed"
exit $fail
