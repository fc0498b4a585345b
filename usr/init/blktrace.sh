# The distribution's blktrace and blkparse on the RAM test disk
# /dev/testblk0 (booted with "testblk.nr_disks=1 testblk.size_mb=16
# testblk.mode=1", a request queue): one direct 4 KiB write by dd at sector
# 2048 while blktrace collects, first into files, then through a pipe into
# blkparse; the parsed text must hold the write's queue, issue and complete
# lines, and the files nothing dropped. Run after tracecmd.sh by the
# trace-cmd boot:
#   run=/bin/busybox,sh,/tests/tracecmd.sh;/bin/busybox,sh,/tests/blktrace.sh
B=/bin/busybox
T=/sys/kernel/debug/tracing
fail=0
ok() { echo "blktrace: ok $1"; }
bad() { echo "blktrace: FAIL $1"; fail=1; }
d=/dev/testblk0
$B grep -q ' /sys/kernel/debug debugfs ' /proc/mounts ||
    $B mount -t debugfs debugfs /sys/kernel/debug || bad mount
[ -b $d ] || bad "no $d"
echo > $T/set_event
echo 1 > $T/tracing_on
# The trace ioctl's returns, counted in kprobe_profile (reading the trace
# would pause it): the write waits until the setup and the start are back,
# so no record is missed.
echo 'r:btret blk_trace_ioctl' >> $T/kprobe_events || bad kretprobe
echo 1 > $T/events/kprobes/btret/enable
returns() { $B awk '$1 == "btret" { print $2 }' $T/kprobe_profile; }
# Polls for the second return; the count only guards against a hang.
wait_started() {    # wait_started NAME RETURNS-BEFORE
    n=0
    until [ "$(returns)" -ge $(($2 + 2)) ]; do
        n=$((n + 1))
        [ $n -lt 3000 ] || { bad "$1: no start ($(returns) returns)"; return 1; }
        $B usleep 10000
    done
}
write_once() {
    /bin/dd if=/dev/zero of=$d bs=4096 count=1 seek=256 oflag=direct 2>/tmp/dd.err ||
        { bad "$1: dd"; $B cat /tmp/dd.err; }
}
# The queue, issue and complete lines of the write, by dd.
check_parse() {    # check_parse NAME PARSED-TEXT
    $B grep -Eq ' Q +WS? 2048 \+ 8 \[dd\]$' $2 && ok "$1-queue" || bad "$1-queue"
    $B grep -Eq ' D +WS? 2048 \+ 8 \[' $2 && ok "$1-issue" || bad "$1-issue"
    $B grep -Eq ' C +WS? 2048 \+ 8 \[0\]$' $2 && ok "$1-complete" || bad "$1-complete"
    [ $fail = 0 ] || $B head -40 $2
}
stop_collector() {
    pid=$($B pidof blktrace)
    [ -n "$pid" ] && kill -INT $pid
}

cd /tmp || bad cd
base=$(returns)
/usr/sbin/blktrace -d $d -o bt > /tmp/bt-files.out 2>&1 &
collector=$!
wait_started files $base && write_once files
stop_collector
wait $collector || bad "files: blktrace exit"
/usr/bin/blkparse -i bt > /tmp/files.txt 2>&1 || bad "files: blkparse exit"
check_parse files /tmp/files.txt
# Collecting into files, blktrace sums up what each CPU's file lost.
$B grep -q 'dropped 0)' /tmp/bt-files.out && ok files-nothing-dropped ||
    { bad files-nothing-dropped; $B cat /tmp/bt-files.out; }

base=$(returns)
/usr/sbin/blktrace -d $d -o - 2>/tmp/bt-pipe.out | /usr/bin/blkparse -i - > /tmp/pipe.txt 2>&1 &
parser=$!
wait_started pipe $base && write_once pipe
stop_collector
wait $parser || bad "pipe: blkparse exit"
check_parse pipe /tmp/pipe.txt

# The trace is gone: a new one may be made.
[ ! -e /sys/kernel/debug/block/testblk0 ] && ok torn-down || bad torn-down
echo 0 > $T/events/kprobes/btret/enable
echo > $T/kprobe_events
if [ $fail = 0 ]; then echo "blktrace: all passed"; fi
exit $fail
