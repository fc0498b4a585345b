# The memory controller from the shell, in a boot with cgroup_enable=memory
# and two 16 MiB RAM test disks: limits written as text (refused with no
# change, rounded, unlimited), an anonymous hog killed inside its group while
# the rest lives, a disk read through a small group reclaimed inside it, a
# limit below usage reclaimed or refused, and usage back to 0 once the
# group's tasks are gone and it is emptied. Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/memcgapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "memcgapplets: ok $1"
    else
        echo "memcgapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
not() { if "$@"; then return 1; fi; return 0; }
stat_of() { grep "^$2 " "$1/memory.stat" | cut -d' ' -f2; }   # stat_of GROUP NAME
unlimited=18446744073709551615

mkdir -p /cgm
mount -t cgroup -o memory cgroup /cgm
check mount "$(yes_if grep -q ' /cgm cgroup rw,.*memory' /proc/mounts)" "$(cat /proc/mounts)"
check root-unlimited "$(yes_if [ "$(cat /cgm/memory.limit_in_bytes)" = $unlimited ])" \
    "$(cat /cgm/memory.limit_in_bytes)"
out=$( (echo 8M > /cgm/memory.limit_in_bytes) 2>&1)
check root-limit-refused "$(yes_if has "$out" 'Invalid argument')" "$out"

# Limits as text.
mkdir /cgm/a
l=/cgm/a/memory.limit_in_bytes
check files "$(yes_if [ -f $l -a -f /cgm/a/memory.stat -a -f /cgm/a/memory.failcnt \
    -a -f /cgm/a/memory.oom_control -a -f /cgm/a/memory.usage_in_bytes ])" "$(ls /cgm/a)"
echo 4097 > $l
check round-up "$(yes_if [ "$(cat $l)" = 8192 ])" "$(cat $l)"
echo -1 > $l
check minus-one "$(yes_if [ "$(cat $l)" = $unlimited ])" "$(cat $l)"
echo 8M > $l
for bad in abc -2 -1x -01 12q 1M2 18446744073709551616 17179869184G; do
    out=$( (echo $bad > $l) 2>&1)
    check "refused-$bad" "$(yes_if has "$out" 'Invalid argument')" "$out"
    check "unchanged-$bad" "$(yes_if [ "$(cat $l)" = 8388608 ])" "$(cat $l)"
done
out=$( (echo 101 > /cgm/a/memory.swappiness) 2>&1)
check swappiness-range "$(yes_if has "$out" 'Invalid argument')" "$out"
out=$( (echo 2 > /cgm/a/memory.oom_control) 2>&1)
check oom-control-range "$(yes_if has "$out" 'Invalid argument')" "$out"
check oom-control-read "$(yes_if grep -q -x 'under_oom 0' /cgm/a/memory.oom_control)" \
    "$(cat /cgm/a/memory.oom_control)"
check stat-no-swap "$(yes_if [ -z "$(stat_of /cgm/a swap)" ])" "$(cat /cgm/a/memory.stat)"

# An anonymous hog beyond its group's limit is killed inside the group; a
# task of another group lives on.
# It must outlive the script however slowly the machine runs.
sleep 2147483647 &
other=$!
mkdir /cgm/b
echo 8M > /cgm/b/memory.limit_in_bytes
echo $other > /cgm/a/tasks
sh -c 'echo $$ > /cgm/b/tasks; exec /bin/memcg_hog 64' > /hog.out 2>&1
status=$?
check hog-killed "$(yes_if [ $status = 137 ])" "status $status, $(tail -n 1 /hog.out)"
check hog-got-near-limit "$(yes_if grep -q 'memcg_hog: 6 MiB' /hog.out)" "$(tail -n 1 /hog.out)"
max=$(cat /cgm/b/memory.max_usage_in_bytes)
check hog-held-to-limit "$(yes_if [ "$max" -le 8388608 -a "$max" -gt 6291456 ])" "max $max"
check hog-failcnt "$(yes_if [ "$(cat /cgm/b/memory.failcnt)" -gt 0 ])" "$(cat /cgm/b/memory.failcnt)"
check other-lives "$(yes_if kill -0 $other)" "sleeper $other gone"
check killer-report "$(yes_if has "$(dmesg)" 'Memory cgroup out of memory')" "no report"
echo 0 > /cgm/b/memory.force_empty
check hog-usage-back "$(yes_if [ "$(cat /cgm/b/memory.usage_in_bytes)" = 0 ])" \
    "$(cat /cgm/b/memory.usage_in_bytes)"
rmdir /cgm/b
check rmdir "$(yes_if [ ! -e /cgm/b ])" "still there"

# A disk read through a 2 MiB group: its page cache is reclaimed inside the
# group and the read completes.
mkdir /cgm/c
echo 2M > /cgm/c/memory.limit_in_bytes
sh -c 'echo $$ > /cgm/c/tasks; exec dd if=/dev/testblk0 of=/dev/null bs=64k' 2> /dd.out
status=$?
check read-completes "$(yes_if [ $status = 0 -a -n "$(grep '^256+0 records in' /dd.out)" ])" \
    "status $status, $(cat /dd.out)"
max=$(cat /cgm/c/memory.max_usage_in_bytes)
check read-held-to-limit "$(yes_if [ "$max" -le 2097152 ])" "max $max"
check read-reclaimed "$(yes_if [ "$(cat /cgm/c/memory.failcnt)" -gt 0 ])" \
    "$(cat /cgm/c/memory.failcnt)"
check read-cache-counted "$(yes_if [ "$(stat_of /cgm/c cache)" -gt 0 ])" "$(cat /cgm/c/memory.stat)"

# A limit below usage: reclaimable cache is reclaimed to fit ... (a reader
# holds the second disk open, whose last close would drop its cache.)
echo -1 > /cgm/c/memory.limit_in_bytes
echo 0 > /cgm/c/memory.force_empty
sleep 600 < /dev/testblk1 &
holder=$!
sh -c 'echo $$ > /cgm/c/tasks; exec dd if=/dev/testblk1 of=/dev/null bs=64k count=64' 2> /dev/null
before=$(cat /cgm/c/memory.usage_in_bytes)
echo 1M > /cgm/c/memory.limit_in_bytes
status=$?
after=$(cat /cgm/c/memory.usage_in_bytes)
check shrink-reclaims "$(yes_if [ $status = 0 -a "$before" -gt 1048576 -a "$after" -le 1048576 ])" \
    "status $status, usage $before -> $after"
echo 0 > /cgm/c/memory.force_empty
kill $holder
wait $holder
check cache-usage-back "$(yes_if [ "$(cat /cgm/c/memory.usage_in_bytes)" = 0 ])" \
    "$(cat /cgm/c/memory.usage_in_bytes)"

# ... while memory nothing can free (shared memory without swap) keeps the
# old limit with -EBUSY.
mkdir /cgm/d
sh -c 'echo $$ > /cgm/d/tasks; exec dd if=/dev/zero of=/dev/shm/memcg bs=64k count=32' 2> /dev/null
before=$(cat /cgm/d/memory.usage_in_bytes)
out=$( (echo 1M > /cgm/d/memory.limit_in_bytes) 2>&1)
check shrink-busy "$(yes_if has "$out" 'busy')" "$out, usage $before"
check shrink-unchanged "$(yes_if [ "$(cat /cgm/d/memory.limit_in_bytes)" = $unlimited ])" \
    "$(cat /cgm/d/memory.limit_in_bytes)"
rm /dev/shm/memcg
check shm-usage-back "$(yes_if [ "$(cat /cgm/d/memory.usage_in_bytes)" -lt "$before" ])" \
    "$(cat /cgm/d/memory.usage_in_bytes)"

# Event registrations and charge moves: a program of ours (eventfd, poll).
/bin/memcg_events > /events.out 2>&1
check events "$(yes_if grep -q 'memcg_events: all passed' /events.out)" \
    "$(grep FAIL /events.out | head -n 4)"

out=$( (echo 0 > /cgm/a/memory.force_empty) 2>&1)
check force-empty-with-task "$(yes_if has "$out" 'busy')" "$out"
kill $other
wait $other
echo 0 > /cgm/a/memory.force_empty
rmdir /cgm/a /cgm/c /cgm/d
umount /cgm
check umount "$(yes_if not grep -q ' /cgm ' /proc/mounts)" "$(cat /proc/mounts)"

if [ $fail = 0 ]; then
    echo "memcgapplets: all passed"
else
    echo "memcgapplets: some FAILED"
fi
exit $fail
