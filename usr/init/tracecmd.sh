# The distribution's trace-cmd reading the tracing directory: it learns the
# record layouts from the format files and header_page, takes the raw pages
# of every CPU (extract) and prints them (report); its lines must be the
# kernel's own "trace" lines, record for record. Run by the normal image's
# init with busybox:
#   run=/bin/busybox,sh,/tests/tracecmd.sh
B=/bin/busybox
T=/sys/kernel/debug/tracing
fail=0
ok() { echo "tracecmd: ok $1"; }
bad() { echo "tracecmd: FAIL $1"; fail=1; }
$B mount -t debugfs debugfs /sys/kernel/debug || bad mount
echo 0 > $T/tracing_on
echo > $T/trace
# Several words in one write: the file takes one per call, busybox writes on.
echo "sched:sched_switch sched:sched_wakeup sched:sched_process_fork sched:sched_process_exec sched:sched_process_exit task:task_newtask signal:signal_generate raw_syscalls:sys_exit" > $T/set_event
n=$($B wc -l < $T/set_event)
[ "$n" = 8 ] && ok set-event-words || bad "set-event-words ($n)"
echo 1 > $T/tracing_on
# A little of everything: forks, execs, signals, system calls, switches.
$B sh -c '$B true; $B ls / > /dev/null; kill -USR1 $$ 2>/dev/null' 2>/dev/null
$B sleep 0
$B sh -c 'exit 3'
echo 0 > $T/tracing_on
echo > $T/set_event
$B cat $T/trace > /tmp/kernel.txt
/usr/bin/trace-cmd extract -o /tmp/trace.dat > /tmp/extract.log 2>&1 || { $B cat /tmp/extract.log; bad extract; }
/usr/bin/trace-cmd report -i /tmp/trace.dat > /tmp/report.txt 2> /tmp/report.err || { $B cat /tmp/report.err; bad report; }
# One line per record: CPU, PID, then the event's own text with blanks
# collapsed (the two align columns differently; report has no latency flags).
norm_kernel() {
    $B grep -v '^#' "$1" | $B sed -E 's/^ *.*-([0-9]+) +\[([0-9]+)\] [^ ]+ +[0-9]+\.[0-9]+: (.*)$/\2 \1 \3/' |
        $B tr -s ' ' | $B sort
}
norm_report() {
    $B grep -E '\[[0-9]+\] +[0-9]+\.[0-9]+: ' "$1" |
        $B sed -E 's/^ *.*-([0-9]+) +\[([0-9]+)\] +[0-9]+\.[0-9]+: (.*)$/\2 \1 \3/' |
        $B tr -s ' ' | $B sed 's/ $//' | $B sort
}
norm_kernel /tmp/kernel.txt > /tmp/k.txt
norm_report /tmp/report.txt > /tmp/r.txt
k=$($B wc -l < /tmp/k.txt)
r=$($B wc -l < /tmp/r.txt)
echo "tracecmd: kernel $k records, report $r"
for e in sched_switch sched_wakeup sched_process_fork sched_process_exec sched_process_exit task_newtask signal_generate sys_exit; do
    $B grep -q " $e: " /tmp/k.txt && ok "kernel-has-$e" || bad "kernel-has-$e"
done
if $B cmp -s /tmp/k.txt /tmp/r.txt && [ "$k" -gt 0 ]; then
    ok report-agrees
else
    bad report-agrees
    $B diff /tmp/k.txt /tmp/r.txt | $B head -40
    $B head -20 /tmp/report.txt
fi
if [ $fail = 0 ]; then echo "tracecmd: all passed"; fi
exit $fail
