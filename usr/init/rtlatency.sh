# Worst-case wake-up latency under load, for scripts/bench.sh: the
# distribution's cyclictest (rt-tests), one SCHED_FIFO thread of priority 99
# per CPU on a 1 ms clock_nanosleep interval for a fixed number of loops,
# while a fixed load runs beside it: hackbench processes over pipes and over
# sockets, a writer on tmpfs, iputils' ping flooding the loopback and a
# storm of short timers (four more cyclictest threads, 200 us). Under
# "-icount shift=0,sleep=off" a nanosecond is one instruction, so the
# figures are instructions. Prints
#   KBENCH cyclictest_max_latency_under_load[SUFFIX] N
#   KBENCH cyclictest_p999_latency_under_load[SUFFIX] N
# and "rtlatency: done"; SUFFIX is "_smp2" on two CPUs and so on. With the
# argument "trace,NS" (for finding what delays a wake-up, not for figures)
# the scheduler, interrupt and timer events are recorded, cyclictest stops
# the recording at its first latency above NS nanoseconds and ends, and
# the script prints the recording's last LINES lines (300) and the latency
# histograms' worst wake-ups. It runs one measuring thread, on CPU 0.
#   run=/bin/busybox,sh,/tests/rtlatency.sh[,trace,NS[,LINES]]
B=/bin/busybox
cpus=$($B nproc)
suffix=""
[ "$cpus" = 1 ] || suffix=_smp$cpus
LOOPS=2000
$B mkdir -p /mnt/t
$B mount -t tmpfs tmpfs /mnt/t || echo "rtlatency: FAIL tmpfs"
if [ "$1" = trace ]; then
    $B mount -t debugfs debugfs /sys/kernel/debug
    T=/sys/kernel/debug/tracing
    echo 1 > $T/latency_hist/enable/wakeup
    echo 2048 > $T/buffer_size_kb
    for e in sched/sched_wakeup sched/sched_switch sched/sched_migrate_task irq timer/hrtimer_expire_entry \
             timer/hrtimer_expire_exit; do
        echo 1 > $T/events/$e/enable || echo "rtlatency: no event $e"
    done
    brk="-b $2 --tracemark -t 1 -a 0"
fi
# The load: each part loops until it is killed.
( while :; do /usr/bin/hackbench -P -g 2 -f 4 -l 200 -s 100 >/dev/null 2>&1; done ) &
l1=$!
( while :; do /usr/bin/hackbench -P -p -g 2 -f 4 -l 200 -s 100 >/dev/null 2>&1; done ) &
l2=$!
( while :; do $B dd if=/dev/zero of=/mnt/t/w bs=4096 count=256 2>/dev/null; $B rm -f /mnt/t/w; done ) &
l3=$!
( while :; do /bin/ping -q -f -c 2000 127.0.0.1 >/dev/null 2>&1; done ) &
l4=$!
/usr/bin/cyclictest -q -t 4 -p 0 -i 200 -D 3600 >/dev/null 2>&1 &
l5=$!
/usr/bin/cyclictest -q -m ${brk:--S} -p 99 -i 1000 -d 0 -l $LOOPS -N -v > /mnt/t/ct.txt 2>&1
rc=$?
[ "$1" = trace ] && echo 0 > $T/tracing_on
$B kill $l5 $l4 $l3 $l2 $l1
$B killall hackbench ping >/dev/null 2>&1
[ $rc = 0 ] || [ "$1" = trace ] || { echo "rtlatency: FAIL cyclictest $rc"; $B tail -5 /mnt/t/ct.txt; }
$B grep -E '^T:|break' /mnt/t/ct.txt | $B sed 's/^/rtlatency: /'
# Verbose lines are "thread: loop: latency" in nanoseconds.
$B awk -F: 'NF == 3 && $1 ~ /^ *[0-9]+$/ { print $3 + 0 }' /mnt/t/ct.txt | $B sort -n > /mnt/t/lat.txt
# The five worst wake-ups: latency, thread and loop.
$B awk -F: 'NF == 3 && $1 ~ /^ *[0-9]+$/ { print $3 + 0, "thread", $1 + 0, "loop", $2 + 0 }' /mnt/t/ct.txt |
    $B sort -n | $B tail -5 | $B sed 's/^/rtlatency: worst /'
n=$($B wc -l < /mnt/t/lat.txt)
max=$($B tail -1 /mnt/t/lat.txt)
# The 99.9th percentile: the smallest sample that at least 99.9 % of all
# samples do not exceed.
k=$(( (n * 999 + 999) / 1000 ))
p999=$($B sed -n "${k}p" /mnt/t/lat.txt)
echo "rtlatency: $n samples"
echo "KBENCH cyclictest_max_latency_under_load$suffix $max"
echo "KBENCH cyclictest_p999_latency_under_load$suffix $p999"
if [ "$1" = trace ]; then
    $B tail -${3:-300} $T/trace
    for f in $T/latency_hist/wakeup/max_latency-CPU*; do echo "rtlatency: $f: $($B cat $f)"; done
fi
echo "rtlatency: done"
