# Worst-case wake-up latency under load, for scripts/bench.sh: the
# distribution's cyclictest (rt-tests), one SCHED_FIFO thread of priority 99
# per CPU on a 1 ms clock_nanosleep interval for a fixed number of loops,
# while a fixed load runs beside it: hackbench processes over pipes and over
# sockets, a writer on tmpfs, iputils' ping flooding the loopback and a
# storm of short timers (four more cyclictest threads on 200, 700, 1,200
# and 1,700 us: cyclictest spaces its threads 500 us apart). Under
# "-icount shift=0,sleep=off" a nanosecond is one instruction, so the
# figures are instructions. Prints
#   KBENCH cyclictest_max_latency_under_load[SUFFIX] N
#   KBENCH cyclictest_p999_latency_under_load[SUFFIX] N
# and "rtlatency: done"; SUFFIX is "_smp2" on two CPUs and so on. Three
# arguments find what delays a wake-up (their figures include the tracing):
# - "trace,NS[,LINES]": the scheduler, interrupt and timer events are
#   recorded, cyclictest stops the recording at its first latency above NS
#   nanoseconds and ends, and the recording's last LINES lines (300) are
#   printed. One measuring thread, on CPU 0.
# - "wakeup_rt[,LINES]": the wakeup_rt tracer follows every real-time
#   wake-up beside the same events; its worst (wake-up to switch-in) is
#   printed, LINES lines (400) of it.
# - "worst[,KB]": the real-time tasks' switches and wake-ups and every
#   timer and interrupt event of the whole run, in a buffer of KB KiB per
#   CPU (16384); for each of the five worst loops the events from its
#   timer's expiry to its thread's switch-in are printed.
# Each prints the latency histograms' maxima as well. "spin" is the control
# for two CPUs and more: no load and no tracing (see below).
#   run=/bin/busybox,sh,/tests/rtlatency.sh[,MODE,ARGS]
B=/bin/busybox
cpus=$($B nproc)
suffix=""
[ "$cpus" = 1 ] || suffix=_smp$cpus
LOOPS=2000
$B mkdir -p /mnt/t
$B mount -t tmpfs tmpfs /mnt/t || echo "rtlatency: FAIL tmpfs"
mode=$1
T=/sys/kernel/debug/tracing
if [ -n "$mode" ] && [ "$mode" != spin ]; then
    $B mount -t debugfs debugfs /sys/kernel/debug
    for h in wakeup missed_timer_offsets timerandwakeup; do echo 1 > $T/latency_hist/enable/$h; done
    kb=2048
    [ "$mode" = worst ] && kb=${2:-16384}
    echo $kb > $T/buffer_size_kb
    for e in sched/sched_wakeup sched/sched_switch sched/sched_migrate_task irq timer/hrtimer_expire_entry \
             timer/hrtimer_expire_exit hist/hrtimer_interrupt irq_vectors/local_timer_entry; do
        echo 1 > $T/events/$e/enable || echo "rtlatency: no event $e"
    done
    # "worst" keeps only what real-time wake-ups meet: the switches and
    # wake-ups of real-time tasks and every timer and interrupt.
    if [ "$mode" = worst ]; then
        echo 'prio < 100' > $T/events/sched/sched_wakeup/filter
        echo 'prev_prio < 100 || next_prio < 100' > $T/events/sched/sched_switch/filter
        echo 0 > $T/events/sched/sched_migrate_task/enable
        echo 0 > $T/events/timer/hrtimer_expire_exit/enable
    fi
    [ "$mode" = trace ] && brk="-b $2 --tracemark -t 1 -a 0"
    if [ "$mode" = wakeup_rt ]; then
        echo wakeup_rt > $T/current_tracer || echo "rtlatency: no wakeup_rt"
        echo 0 > $T/tracing_max_latency
    fi
fi
if [ "$mode" = spin ]; then
    # The control: no load, a shell loop that stays in user mode on every
    # CPU but 0, and one measuring thread on CPU 0. What it measures
    # beyond one CPU's figures is the emulator's turn-taking.
    brk="-t 1 -a 0"
    for c in $($B seq 1 $((cpus - 1))); do $B taskset -c $c $B sh -c 'while :; do :; done' & l1="$l1 $!"; done
else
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
fi
/usr/bin/cyclictest -q -m ${brk:--S} -p 99 -i 1000 -d 0 -l $LOOPS -N -v > /mnt/t/ct.txt 2>&1
rc=$?
[ -n "$mode" ] && [ "$mode" != spin ] && echo 0 > $T/tracing_on
$B kill $l5 $l4 $l3 $l2 $l1
$B killall hackbench ping >/dev/null 2>&1
[ $rc = 0 ] || [ "$mode" = trace ] || { echo "rtlatency: FAIL cyclictest $rc"; $B tail -5 /mnt/t/ct.txt; }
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
case "$mode" in
trace) $B tail -${3:-300} $T/trace ;;
wakeup_rt)
    echo "rtlatency: wakeup_rt worst $($B cat $T/tracing_max_latency) us"
    $B head -${2:-400} $T/trace ;;
worst)
    $B cat $T/trace > /mnt/t/trace.txt
    # The loops of the five worst, by thread ("thread:loop"); a thread's
    # loops are its timer's expiries that wake it (the histogram event with
    # the measuring priority, 0), counted on its CPU, since thread N runs
    # on CPU N. Each window runs from five lines before its expiry's event
    # to its thread's switch-in.
    w=$($B awk -F: 'NF == 3 && $1 ~ /^ *[0-9]+$/ { print $3 + 0, $1 + 0 ":" $2 + 0 }' /mnt/t/ct.txt |
        $B sort -n | $B tail -5 | $B awk '{ print $2 }')
    $B grep -n -E 'hrtimer_interrupt: cpu=.*thread=cyclictest\[0\]|next_comm=cyclictest next_pid=[0-9]+ next_prio=0$' \
        /mnt/t/trace.txt > /mnt/t/idx.txt
    $B awk -F: -v want="$w" -v loops=$LOOPS '
        BEGIN { n = split(want, a, " "); for (i = 1; i <= n; i++) wanted[a[i]] = 1 }
        /hrtimer_interrupt: cpu=/ {
            match($0, /cpu=[0-9]+/); c = substr($0, RSTART + 4, RLENGTH - 4) + 0
            k = c ":" (loop[c]++)
            if (k in wanted) { from[c] = $1 > 5 ? $1 - 5 : 1; key[c] = k } else delete key[c]
            next
        }
        { match($0, /\[[0-9]+\]/); c = substr($0, RSTART + 1, RLENGTH - 2) + 0
          if (c in key) { print key[c], from[c], $1; delete key[c] } }
        END { for (c in loop) if (loop[c] != loops)
                  print "rtlatency: worst: CPU " c " recorded " loop[c] " of " loops " expiries (buffer too small)" > "/dev/stderr" }
    ' /mnt/t/idx.txt | while read k a z; do
        $B sed -n "${a},${z}p" /mnt/t/trace.txt | $B sed "s/^/rtlatency: [$k] /"
    done ;;
esac
if [ -n "$mode" ] && [ "$mode" != spin ]; then
    for f in $T/latency_hist/*/max_latency-CPU* $T/latency_hist/wakeup/sharedprio/max_latency-CPU*; do
        echo "rtlatency: ${f#$T/latency_hist/}: $($B cat $f)"
    done
fi
echo "rtlatency: done"
