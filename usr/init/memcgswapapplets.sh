# The memory controller with swap, from the shell, with one 32 MiB RAM test
# disk as swap. With swap accounting ("swapaccount=1"): a group whose memory
# limit is below its hog's size pushes the rest to swap and is charged for
# it in its memory-plus-swap counter, that limit cannot go below the memory
# limit, and swapoff charges the pages it brings back to the group their
# slots name. With or without it: hogs killed while their group reclaims
# (two in one group: the survivor swaps out the dying one's pages) leave
# slots only to clean swap-cache pages, which swapoff takes back; a tmpfs
# file written from the group keeps its swapped pages, and with accounting
# their charge, after the group is emptied, until it is removed; and once
# nothing is left every counter is 0 and the whole area free. Run by the
# normal image's init:
#   run=/bin/busybox,sh,/tests/memcgswapapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "memcgswap: ok $1"
    else
        echo "memcgswap: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }
stat_of() { grep "^$2 " "$1/memory.stat" | cut -d' ' -f2; }
meminfo() { grep "^$1:" "${2:-/proc/meminfo}" | tr -s ' ' | cut -d' ' -f2; }   # in kB; of a copy
swap_used() { echo $(( ($(meminfo SwapTotal) - $(meminfo SwapFree)) * 1024 )); }
# Bytes of slots in use and of swap-cache pages, from one moment's counts.
slots_and_cached() {
    cat /proc/meminfo > /meminfo
    echo $(( ($(meminfo SwapTotal /meminfo) - $(meminfo SwapFree /meminfo)) * 1024 )) \
        $(( $(meminfo SwapCached /meminfo) * 1024 ))
    rm /meminfo
}
swap_state() { echo "SwapTotal $(meminfo SwapTotal) kB, SwapFree $(meminfo SwapFree) kB, SwapCached $(meminfo SwapCached) kB"; }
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
acct=yes
has "$(cat /proc/cmdline)" 'swapaccount=0' && acct=no
echo "memcgswap: swap accounting $acct"

mkswap /dev/testblk0 > /dev/null
swapon /dev/testblk0
check swapon "$(yes_if grep -q testblk0 /proc/swaps)" "$(cat /proc/swaps)"
mkdir -p /cgm
mount -t cgroup -o memory cgroup /cgm
mkdir /cgm/s
g=/cgm/s
if [ $acct = yes ]; then
    check memsw-files "$(yes_if [ -f $g/memory.memsw.usage_in_bytes -a -f $g/memory.memsw.limit_in_bytes ])" \
        "$(ls $g)"
else
    check no-memsw-files "$(yes_if [ ! -e $g/memory.memsw.usage_in_bytes ])" "$(ls $g)"
fi
memsw() { cat $g/memory.memsw.usage_in_bytes; }
echo 4M > $g/memory.limit_in_bytes
if [ $acct = yes ]; then
    echo 64M > $g/memory.memsw.limit_in_bytes
    out=$( (echo 2M > $g/memory.memsw.limit_in_bytes) 2>&1)
    check memsw-below-limit-refused "$(yes_if has "$out" 'Invalid argument')" "$out"
    check memsw-unchanged "$(yes_if [ "$(cat $g/memory.memsw.limit_in_bytes)" = 67108864 ])" \
        "$(cat $g/memory.memsw.limit_in_bytes)"
fi

# A 12 MiB hog held in a 4 MiB group: the rest goes to swap. Its output
# goes to a tmpfs file, charged to the group too.
sh -c "echo \$\$ > $g/tasks; exec /bin/memcg_hog 12 hold" > /hog.out 2>&1 &
hog=$!
wait_for /hog.out 'memcg_hog: 12 MiB'
check hog-reached-12M "$(yes_if grep -q 'memcg_hog: 12 MiB' /hog.out)" "$(tail -n 1 /hog.out)"
usage=$(cat $g/memory.usage_in_bytes)
check usage-held "$(yes_if [ "$usage" -le 4194304 ])" "usage $usage"
used=$(swap_used)
check swap-used "$(yes_if [ "$used" -ge 8388608 ])" "$(swap_state)"
if [ $acct = yes ]; then
    memsw=$(memsw)
    swap=$(stat_of $g swap)
    check memsw-counts-swap "$(yes_if [ "$memsw" -ge 12582912 ])" "memsw $memsw"
    check stat-swap "$(yes_if [ "${swap:-0}" -ge 8388608 ])" "swap ${swap:-none}"
else
    check stat-no-swap "$(yes_if [ -z "$(stat_of $g swap)" ])" "$(cat $g/memory.stat)"
fi
kill $hog
wait $hog

# Emptying the group reclaims the file's page, to swap: the slot and its
# charge stay with the file. A page of the killed hog may stay in the swap
# cache with its slot (see the rounds below); with the group empty it is
# not the group's, and once the file is gone the cache pages are all that
# may hold slots.
echo 0 > $g/memory.force_empty
check usage-back "$(yes_if [ "$(cat $g/memory.usage_in_bytes)" = 0 ])" \
    "$(cat $g/memory.usage_in_bytes)"
if [ $acct = yes ]; then
    snap=$(slots_and_cached)
    check memsw-is-file-swap "$(yes_if [ "$(memsw)" = $(( ${snap% *} - ${snap#* } )) ])" \
        "memsw $(memsw), slots and cached $snap"
fi
rm /hog.out
snap=$(slots_and_cached)
check file-slots-back "$(yes_if [ ${snap% *} = ${snap#* } ])" "slots and cached $snap, $(swap_state)"
[ $acct = yes ] && check memsw-back "$(yes_if [ "$(memsw)" = 0 ])" "memsw $(memsw)"

# Two hogs in the group, each killed while the group reclaims: the one
# that lives on swaps out the dying one's pages while its space goes.
for kill_at in 5 9 7; do
    sh -c "echo \$\$ > $g/tasks; exec /bin/memcg_hog 16 hold" > /hog1.out 2>&1 &
    hog1=$!
    sh -c "echo \$\$ > $g/tasks; exec /bin/memcg_hog 16 hold" > /hog2.out 2>&1 &
    hog2=$!
    wait_for /hog1.out "memcg_hog: $kill_at MiB"
    kill -9 $hog1
    wait_for /hog2.out 'memcg_hog: 16 MiB'
    check "survivor-done-$kill_at" "$(yes_if grep -q 'memcg_hog: 16 MiB' /hog2.out)" \
        "$(tail -n 1 /hog2.out)"
    kill -9 $hog2
    wait $hog1 $hog2
    rm /hog1.out /hog2.out
done
echo 0 > $g/memory.force_empty
check race-usage-back "$(yes_if [ "$(cat $g/memory.usage_in_bytes)" = 0 ])" \
    "$(cat $g/memory.usage_in_bytes)"
# A page of a dying hog may stay in the swap cache with its slot: one read
# ahead while its owner freed the slot, or one the group's reclaim could
# not take in time (under writeback, say), which emptying the group hands
# to the parent. Such a page is clean, and reclaim or swapoff takes it; no
# slot may be held by anything else, and swapoff takes them all back.
snap=$(slots_and_cached)
base=${snap% *}
check race-slots-only-cached "$(yes_if [ $base = ${snap#* } ])" "slots and cached $snap"
out=$(swapoff /dev/testblk0 2>&1)
status=$?
check race-swapoff "$(yes_if [ $status = 0 -a "$(meminfo SwapCached)" = 0 ])" \
    "status $status, $out, SwapCached $(meminfo SwapCached) kB"
swapon /dev/testblk0
base=0      # the file below has the area to itself
[ $acct = yes ] && check race-memsw-back "$(yes_if [ "$(memsw)" = 0 ])" "memsw $(memsw)"

# A 2 MiB tmpfs file written from the group, pushed to swap by emptying
# the group; swapoff brings its pages back, charged to the group again.
sh -c "echo \$\$ > $g/tasks; yes swapped | head -c 2097152 > /dev/shm/f"
sum=$(md5sum < /dev/shm/f)
echo 0 > $g/memory.force_empty
used=$(( $(swap_used) - base ))
check file-swapped "$(yes_if [ "$used" -gt 0 ])" "$(swap_state)"
[ $acct = yes ] && check file-memsw "$(yes_if [ "$(memsw)" = "$used" ])" \
    "memsw $(memsw), $(swap_state)"
out=$(swapoff /dev/testblk0 2>&1)
status=$?
check swapoff "$(yes_if [ $status = 0 -a -z "$(grep testblk0 /proc/swaps)" ])" "status $status, $out, $(cat /proc/swaps)"
if [ $acct = yes ]; then
    # The slots' records name the group; without them swapoff's own group
    # is charged.
    usage=$(cat $g/memory.usage_in_bytes)
    check swapoff-charges-group "$(yes_if [ "$usage" -ge "$used" ])" "usage $usage, swapped $used"
    check swapoff-memsw-is-usage "$(yes_if [ "$(memsw)" = "$usage" ])" "memsw $(memsw), usage $usage"
    check swapoff-stat-swap "$(yes_if [ "$(stat_of $g swap)" = 0 ])" "swap $(stat_of $g swap)"
fi
check file-intact "$(yes_if [ "$(md5sum < /dev/shm/f)" = "$sum" ])" "$(ls -l /dev/shm/f)"
rm /dev/shm/f
echo 0 > $g/memory.force_empty
check end-usage-back "$(yes_if [ "$(cat $g/memory.usage_in_bytes)" = 0 ])" \
    "$(cat $g/memory.usage_in_bytes)"
[ $acct = yes ] && check end-memsw-back "$(yes_if [ "$(memsw)" = 0 ])" "memsw $(memsw)"
rmdir $g
umount /cgm

if [ $fail = 0 ]; then
    echo "memcgswap: all passed"
else
    echo "memcgswap: some FAILED"
fi
exit $fail
