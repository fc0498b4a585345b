# The tracing directory from the shell: the tracer and clock files, a
# marker line in trace, a trace_pipe reader started before the line that
# ends once recording is off, an instance made and removed with mkdir and
# rmdir, refused values, the statistics, and what the boot options set.
# Run by the normal image's init on a boot with "ftrace_dump_on_oops=orig_cpu
# trace_buf_size=2M trace_options=sym-addr,noannotate ftrace=nosuch
# alloc_snapshot tracing_thresh=5000000":
#   run=/bin/busybox,sh,/tests/traceapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "traceapplets: ok $1"
    else
        echo "traceapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
has_all() { t=$1; shift; for p in "$@"; do has "$t" "$p" || return 1; done; }
# Waits (bounded) until FILE holds PATTERN.
wait_for() {
    i=0
    while ! grep -q -E "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 600 ] && return 1
        sleep 0.1
    done
    return 0
}

dbg=/sys/kernel/debug
grep -q " $dbg debugfs" /proc/mounts || mount -t debugfs none $dbg
cd $dbg/tracing || { echo "traceapplets: FAIL no tracing directory"; exit 1; }

# The boot options: "ftrace=" expanded the buffers to trace_buf_size at
# start-up and its tracer never came; the snapshot was allocated.
check boot-dump-mode "$(yes_if [ "$(cat /proc/sys/kernel/ftrace_dump_on_oops)" = 2 ])" "$(cat /proc/sys/kernel/ftrace_dump_on_oops)"
# 2 MiB in whole ring-buffer pages of 4084 data bytes.
kb=$(cat buffer_size_kb)
check boot-buf-size "$(yes_if [ "$kb" -ge 2048 -a "$kb" -le 2052 ])" "$kb"
opts=$(cat trace_options)
check boot-options "$(yes_if sh -c "echo '$opts' | grep -q -x sym-addr && echo '$opts' | grep -q -x noannotate")" "$opts"
check boot-tracer "$(yes_if sh -c "dmesg | grep -q \"ftrace bootup tracer 'nosuch' not registered.\"")" "no late message"
check boot-snapshot "$(yes_if grep -q '# \* Snapshot is allocated \*' snapshot)" "$(head -n 4 snapshot)"
# Five seconds do not fit in 32 bits of nanoseconds: refused, not wrapped.
check boot-thresh "$(yes_if [ "$(cat tracing_thresh)" = 0 ])" "$(cat tracing_thresh)"
echo sym-offset > trace_options
echo nosym-addr > trace_options
echo nosym-offset > trace_options
echo annotate > trace_options
echo 0 > snapshot

check tracers "$(yes_if has "$(cat available_tracers)" '^(.* )?nop( .*)?$')" "$(cat available_tracers)"
echo nop > current_tracer
check current "$(yes_if [ "$(cat current_tracer)" = nop ])" "$(cat current_tracer)"
echo 1 > tracing_on
echo > trace

# A reader before the data: it blocks, gets the line, and ends after
# recording is switched off.
cat trace_pipe > /tmp/pipe.out &
reader=$!
echo "shell-marker-$$" > trace_marker
check pipe-line "$(yes_if wait_for /tmp/pipe.out "tracing_mark_write: shell-marker-$$")" "$(cat /tmp/pipe.out)"
echo 0 > tracing_on
wait $reader
check pipe-ends "$(yes_if [ $? = 0 ])" "reader status"
echo 1 > tracing_on

echo "second-marker-$$" > trace_marker
line=$(grep "second-marker-$$" trace)
check trace-line "$(yes_if has "$line" '^ +.+-[0-9]+ +\[[0-9]{3}\] [.dXnpNLhHs]{4}[.0-9a-f]{3} +[0-9]+\.[0-9]{6}: tracing_mark_write: second-marker')" "$line"
check header "$(yes_if has "$(head -n 3 trace)" 'entries-in-buffer/entries-written: [0-9]+/[0-9]+')" "$(head -n 3 trace)"

echo global > trace_clock
check clock "$(yes_if [ "$(cat trace_clock)" = "local [global] counter uptime perf x86-tsc" ])" "$(cat trace_clock)"
echo local > trace_clock
check clock-bad "$(if echo jiffies > trace_clock 2>/dev/null; then echo no; else echo yes; fi)" "jiffies taken"
check size-zero "$(if echo 0 > buffer_size_kb 2>/dev/null; then echo no; else echo yes; fi)" "0 taken"

mkdir instances/sh1
check instance-files "$(yes_if [ -f instances/sh1/trace_marker -a -d instances/sh1/per_cpu/cpu0 ])" "$(ls instances/sh1)"
echo in-instance > instances/sh1/trace_marker
check instance-trace "$(yes_if grep -q in-instance instances/sh1/trace)" "$(cat instances/sh1/trace)"
check instance-apart "$(if grep -q in-instance trace; then echo no; else echo yes; fi)" "in global"
if mkdir instances/sh1 2>/dev/null; then r=no; else r=yes; fi
check instance-twice "$r" "made twice"
rmdir instances/sh1
check instance-gone "$(yes_if [ ! -e instances/sh1 ])" "$(ls instances)"

# The core's records as format-only events: formats, no switches.
fmt=$(cat events/ftrace/print/format)
check ftrace-print-format "$(yes_if has_all "$fmt" 'ID: 5' 'field:char buf\[\];.offset:20;.size:0;')" "$fmt"
check ftrace-print-fmt-line "$(yes_if has "$fmt" 'print fmt: "%pf: %s", REC->ip, REC->buf')" "$fmt"
check ftrace-no-enable "$(yes_if [ ! -e events/ftrace/print/enable -a ! -e events/ftrace/print/id -a -e events/ftrace/function/format ])" "$(ls events/ftrace/print)"
ctx=$(cat events/ftrace/context_switch/format)
check ftrace-ctx-format "$(yes_if has "$ctx" 'field:unsigned char next_state;.offset:31;.size:1;')" "$ctx"

stats=$(cat per_cpu/cpu0/stats)
check stats "$(yes_if has "$stats" '^entries: [0-9]+')" "$stats"
check formats "$(yes_if cat printk_formats)" "printk_formats"
check readme "$(yes_if has "$(head -n 1 README)" '^tracing mini-HOWTO:')" "$(head -n 1 README)"

if [ $fail = 0 ]; then
    echo "traceapplets: all passed"
else
    echo "traceapplets: some failed"
fi
exit $fail
