# The distribution's cyclictest (rt-tests) waking a real-time thread from a
# timer every millisecond while the wakeup_rt tracer follows the wake-ups:
# cyclictest finishes its loops, the tracer reports a worst latency, and
# the maximum trace carries the latency header with its task. Run by the
# normal image's init with busybox:
#   run=/bin/busybox,sh,/tests/cyclictest.sh
B=/bin/busybox
T=/sys/kernel/debug/tracing
fail=0
ok() { echo "cyclictest: ok $1"; }
bad() { echo "cyclictest: FAIL $1"; fail=1; }
$B mount -t debugfs debugfs /sys/kernel/debug || bad mount
echo wakeup_rt > $T/current_tracer || bad tracer
[ "$($B cat $T/current_tracer)" = wakeup_rt ] && ok tracer || bad "tracer ($($B cat $T/current_tracer))"
echo 0 > $T/tracing_max_latency
/usr/bin/cyclictest -q -m -t 1 -p 95 -i 1000 -l 300 > /tmp/ct.txt 2>&1 || bad run
$B cat /tmp/ct.txt
$B grep -Eq 'C: +300 ' /tmp/ct.txt && ok loops || bad loops
# Stopped before the reads: any real-time thread woken later (and a loaded
# host delays those too) could set a new maximum between them.
echo 0 > $T/tracing_on
max=$($B cat $T/tracing_max_latency)
[ "$max" -gt 0 ] 2>/dev/null && ok "max-latency $max" || bad "max-latency ($max)"
$B cat $T/trace > /tmp/trace.txt
$B grep -q '^# wakeup_rt latency trace v1.1.5' /tmp/trace.txt && ok header || bad header
$B grep -Eq '^#    \| task: .+-[0-9]+ ' /tmp/trace.txt && ok task || bad task
us=$($B sed -n 's/^# latency: \([0-9]*\) us.*/\1/p' /tmp/trace.txt)
# The header truncates to microseconds, the file rounds.
[ -n "$us" ] && [ $((max - us)) -ge 0 ] && [ $((max - us)) -le 1 ] && ok header-latency ||
    bad "header-latency ($us, $max)"
# Clocks of two CPUs never make a latency of hours.
[ "$max" -lt 1000000 ] && ok plausible || bad "plausible ($max)"
[ $fail = 0 ] || $B head -30 /tmp/trace.txt
echo 1 > $T/tracing_on
echo nop > $T/current_tracer
[ $fail = 0 ] && echo "cyclictest: all passed"
