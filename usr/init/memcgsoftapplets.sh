# The memory controller's soft limits, in a small machine with a 32 MiB RAM
# test disk as swap: two groups without limits each hold a hog of 60% of
# the free memory; under the global pressure of the second, the group over
# its soft limit is reclaimed first: it loses at least three times what the
# one without loses (the same without soft limits). Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/memcgsoftapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "memcgsoft: ok $1"
    else
        echo "memcgsoft: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
meminfo() { grep "^$1:" /proc/meminfo | tr -s ' ' | cut -d' ' -f2; }   # in kB
# wait_for FILE PATTERN: until the pattern shows in the file. A hog writes a
# line a MiB: a minute without a new last line is a hang, a slow host not.
wait_for() {
    last=
    i=0
    while [ $i -lt 600 ] && ! grep -q "$2" "$1"; do
        now=$(tail -n 1 "$1")
        if [ "$now" != "$last" ]; then last=$now; i=0; fi
        sleep 0.1
        i=$((i + 1))
    done
}

mkswap /dev/testblk0 > /dev/null
swapon /dev/testblk0
check swapon "$(yes_if grep -q testblk0 /proc/swaps)" "$(cat /proc/swaps)"
mkdir -p /cgm
mount -t cgroup -o memory cgroup /cgm
mkdir /cgm/soft /cgm/plain
echo 4M > /cgm/soft/memory.soft_limit_in_bytes
check soft-limit-set "$(yes_if [ "$(cat /cgm/soft/memory.soft_limit_in_bytes)" = 4194304 ])" \
    "$(cat /cgm/soft/memory.soft_limit_in_bytes)"
mib=$(( $(meminfo MemFree) * 6 / 10 / 1024 ))
echo "memcgsoft: two hogs of $mib MiB, $(meminfo MemFree) kB free"

# The plain group's hog first: its pages are the older ones.
sh -c "echo \$\$ > /cgm/plain/tasks; exec /bin/memcg_hog $mib hold" > /dev/shm/plain.out 2>&1 &
plain=$!
wait_for /dev/shm/plain.out "memcg_hog: $mib MiB"
sh -c "echo \$\$ > /cgm/soft/tasks; exec /bin/memcg_hog $mib hold" > /dev/shm/soft.out 2>&1 &
soft=$!
wait_for /dev/shm/soft.out "memcg_hog: $mib MiB"
check hogs-done "$(yes_if grep -q "memcg_hog: $mib MiB" /dev/shm/soft.out)" \
    "$(tail -n 1 /dev/shm/plain.out), $(tail -n 1 /dev/shm/soft.out)"
# What each group lost of its hog's memory (its usage also holds a little
# of its shell's).
lost() { l=$(( (mib << 20) - $(cat /cgm/$1/memory.usage_in_bytes) )); [ $l -gt 0 ] || l=0; echo $l; }
l_soft=$(lost soft)
l_plain=$(lost plain)
state="lost: soft $l_soft, plain $l_plain; SwapFree $(meminfo SwapFree) kB"
echo "memcgsoft: $state"
check pressure "$(yes_if [ $((l_soft + l_plain)) -ge 4194304 ])" "$state"
check soft-reclaimed-first "$(yes_if [ $l_soft -ge $((3 * l_plain)) ])" "$state"
kill $plain $soft
wait $plain $soft
rm /dev/shm/plain.out /dev/shm/soft.out
echo 0 > /cgm/soft/memory.force_empty
echo 0 > /cgm/plain/memory.force_empty
rmdir /cgm/soft /cgm/plain
umount /cgm
swapoff /dev/testblk0

if [ $fail = 0 ]; then
    echo "memcgsoft: all passed"
else
    echo "memcgsoft: some FAILED"
fi
exit $fail
