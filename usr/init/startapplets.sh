# What the machine is like when the first program's programs start: the
# host's random seed (the runner puts a fresh one after the archive,
# tools/seedinitrd.py) credited by init and gone from the file system, so
# that a read of /dev/random returns at once (without the seed the input
# pool holds nothing for minutes); the loopback device up; and, with the
# boot option "nomodule", no module loaded from start-up on, as the sysctl
# shows, with no file for the option under /sys/module and the word not
# passed on to init. Run by the normal image's init with "nomodule" on the
# command line:
#   run=/bin/busybox,sh,/tests/startapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "startapplets: ok $1"
    else
        echo "startapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN

# 512 bytes credited at 8 bits a byte fill the 4096-bit pool to 2496 bits
# (credit nears the pool's size); interrupts alone credit a bit a second at
# most, and only once the non-blocking pool has had its first 128.
bits=$(cat /proc/sys/kernel/random/entropy_avail)
check seed-credited "$(yes_if [ "$bits" -ge 1024 ])" "entropy_avail $bits"
check seed-removed "$(yes_if [ ! -e /var/lib/random-seed ])" "$(ls -l /var/lib/random-seed 2>&1)"
# The limit only guards against a hang: the read takes what is there.
n=$(timeout 60 head -c 64 /dev/random | wc -c)
check random-read "$(yes_if [ "$n" = 64 ])" "$n bytes of 64; entropy_avail $(cat /proc/sys/kernel/random/entropy_avail)"

check loopback-up "$(yes_if [ $(($(cat /sys/class/net/lo/flags) & 1)) = 1 ])" "flags $(cat /sys/class/net/lo/flags)"
out=$(ip -4 addr show dev lo 2>&1)
check loopback-address "$(yes_if has "$out" "inet 127\.0\.0\.1/8 scope host lo")" "$out"

check nomodule-sysctl "$(yes_if [ "$(cat /proc/sys/kernel/modules_disabled)" = 1 ])" \
    "$(cat /proc/sys/kernel/modules_disabled)"
out=$(insmod /lib/modules/$(uname -r)/extra/modtest_a.ko 2>&1)
check nomodule-insmod "$(yes_if eval '! grep -q "^modtest_a " /proc/modules && has "$out" "Operation not permitted"')" \
    "$out $(cat /proc/modules)"
check nomodule-no-file "$(yes_if [ ! -e /sys/module/kernel/parameters/nomodule ])" \
    "$(ls /sys/module/kernel/parameters 2>&1)"
args=$(tr '\0' ' ' < /proc/1/cmdline; tr '\0' ' ' < /proc/1/environ)
check nomodule-taken "$(yes_if eval '! has "$args" "nomodule"')" "$args"

if [ $fail = 0 ]; then
    echo "startapplets: all passed"
fi
exit $fail
