# The memory controller's statistics across CPU hot-unplug, in a boot with
# four CPUs: a group's per-CPU counts charged on CPU 3 are folded into the
# group when CPU 3 goes, so memory.stat keeps its sums, an uncharge on
# another CPU brings them back to 0, and CPU 3's return adds nothing. Run
# by the normal image's init:
#   run=/bin/busybox,sh,/tests/memcgcpuapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "memcgcpu: ok $1"
    else
        echo "memcgcpu: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
stat_of() { grep "^$2 " "$1/memory.stat" | cut -d' ' -f2; }
stats() { echo "cache $(stat_of $1 cache) rss $(stat_of $1 rss) pgpgin $(stat_of $1 pgpgin) pgpgout $(stat_of $1 pgpgout)"; }
cpu3=/sys/devices/system/cpu/cpu3/online

mkdir -p /cgm
mount -t cgroup -o memory cgroup /cgm
mkdir /cgm/p
echo 1 > /cgm/p/memory.use_hierarchy
mkdir /cgm/p/c
g=/cgm/p/c
# 1 MiB of tmpfs and an anonymous megabyte held, all charged on CPU 3.
taskset 8 sh -c "echo \$\$ > $g/tasks; head -c 1048576 /dev/zero > /dev/shm/cpu3; exec /bin/memcg_hog 1 hold" \
    > /dev/shm/hog.out 2>&1 &
hog=$!
i=0
while [ $i -lt 600 ] && ! grep -q 'memcg_hog: 1 MiB' /dev/shm/hog.out; do sleep 0.1; i=$((i + 1)); done
check hog-ready "$(yes_if grep -q 'memcg_hog: 1 MiB' /dev/shm/hog.out)" "$(cat /dev/shm/hog.out)"
before=$(stats $g)
check charged "$(yes_if [ "$(stat_of $g cache)" -ge 1048576 -a "$(stat_of $g rss)" -ge 1048576 ])" "$before"
kill $hog
wait $hog
# The hog's anonymous megabyte went on whatever CPU it died on.
before=$(stats $g)
echo 0 > $cpu3
check offline "$(yes_if [ "$(cat $cpu3)" = 0 ])" "$(cat $cpu3)"
check sums-kept "$(yes_if [ "$(stats $g)" = "$before" ])" "$before -> $(stats $g)"
taskset 1 rm /dev/shm/cpu3 /dev/shm/hog.out
check uncharged-elsewhere "$(yes_if [ "$(stat_of $g cache)" = 0 -a "$(stat_of $g rss)" = 0 ])" "$(stats $g)"
after=$(stats $g)
echo 1 > $cpu3
check online "$(yes_if [ "$(cat $cpu3)" = 1 ])" "$(cat $cpu3)"
check nothing-back "$(yes_if [ "$(stats $g)" = "$after" ])" "$after -> $(stats $g)"
echo 0 > $g/memory.force_empty
check usage-back "$(yes_if [ "$(cat $g/memory.usage_in_bytes)" = 0 ])" "$(cat $g/memory.usage_in_bytes)"
rmdir $g /cgm/p
umount /cgm

if [ $fail = 0 ]; then
    echo "memcgcpu: all passed"
else
    echo "memcgcpu: some FAILED"
fi
exit $fail
