# Control groups from the shell, on a hierarchy without controllers:
# mount -t cgroup, mkdir, echo PID > tasks, cat tasks, the refusals of
# rmdir, of bad ids and of a remount, and umount; then the cpu and cpuacct
# controllers mounted together. Run by the normal image's
# init:
#   run=/bin/busybox,sh,/tests/cgroupapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "cgroupapplets: ok $1"
    else
        echo "cgroupapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
not() { if "$@"; then return 1; fi; return 0; }
lists() { grep -q -x "$2" "$1"; }               # lists FILE ID
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN

mkdir -p /cgsh
mount -t cgroup -o none,name=shell cgroup /cgsh
check mount "$(yes_if grep -q ' /cgsh cgroup rw,.*name=shell ' /proc/mounts)" "$(cat /proc/mounts)"
check top-lists-init "$(yes_if lists /cgsh/tasks 1)" "$(cat /cgsh/tasks)"

mkdir /cgsh/g
check mkdir "$(yes_if [ -f /cgsh/g/tasks -a -f /cgsh/g/cgroup.procs -a ! -e /cgsh/g/release_agent ])" "$(ls /cgsh/g)"

sleep 2147483647 &   # lives until killed, however slow the machine
sleeper=$!
echo $sleeper > /cgsh/g/tasks
check echo-pid "$(yes_if lists /cgsh/g/tasks $sleeper)" "$(cat /cgsh/g/tasks)"
check procs "$(yes_if lists /cgsh/g/cgroup.procs $sleeper)" "$(cat /cgsh/g/cgroup.procs)"
check left-the-top "$(yes_if not lists /cgsh/tasks $sleeper)" "still in the top"

out=$(rmdir /cgsh/g 2>&1)
check rmdir-with-a-task "$(yes_if has "$out" 'busy')" "$out"
mkdir /cgsh/g/h
echo $sleeper > /cgsh/g/h/tasks
out=$(rmdir /cgsh/g 2>&1)
check rmdir-with-a-child "$(yes_if has "$out" 'busy')" "$out"

out=$( (echo 99999999 > /cgsh/g/tasks) 2>&1)
check no-such-pid "$(yes_if has "$out" 'No such process')" "$out"
out=$( (echo garbage > /cgsh/g/tasks) 2>&1)
check garbage "$(yes_if has "$out" 'Invalid argument')" "$out"

out=$(mount -o remount,none,name=shell /cgsh 2>&1)
check remount-populated "$(yes_if has "$out" 'busy')" "$out"
out=$(mount -o remount,none,name=other /cgsh 2>&1)
check remount-rename "$(yes_if has "$out" 'Invalid argument')" "$out"

# The shell itself, and back.
echo $$ > /cgsh/g/tasks
check shell-moved "$(yes_if lists /cgsh/g/tasks $$)" "$(cat /cgsh/g/tasks)"
echo $$ > /cgsh/tasks

kill $sleeper
wait $sleeper
rmdir /cgsh/g/h
check rmdir-emptied "$(yes_if [ ! -e /cgsh/g/h ])" "still there"
rmdir /cgsh/g
umount /cgsh
check umount "$(yes_if not grep -q ' /cgsh ' /proc/mounts)" "still mounted"
# The hierarchy ends when its last cgroup is freed, after a grace period:
# wait (bounded only against a hang) until no process lists it.
i=0
while grep -q 'name=shell:' /proc/self/cgroup && [ $i -lt 2000 ]; do
    i=$((i + 1))
    usleep 10000
done
out=$(mount -t cgroup -o name=shell cgroup /cgsh 2>&1)
check hierarchy-gone "$(yes_if has "$out" 'Invalid argument')" "$out"
rmdir /cgsh

# The CPU-accounting controller beside the cpu controller: a busy shell loop
# in a group is charged there.
mkdir -p /cgacct
mount -t cgroup -o cpu,cpuacct cgroup /cgacct
check mount-cpu-cpuacct "$(yes_if grep -q ' /cgacct cgroup rw,.*cpu,cpuacct' /proc/mounts)" "$(cat /proc/mounts)"
mkdir /cgacct/g
echo $$ > /cgacct/g/tasks
i=0
while [ $i -lt 2000 ]; do i=$((i + 1)); done
echo $$ > /cgacct/tasks
usage=$(cat /cgacct/g/cpuacct.usage)
check cpuacct-usage "$(yes_if [ "$usage" -gt 0 ])" "$usage"
stat=$(cat /cgacct/g/cpuacct.stat)
check cpuacct-stat "$(yes_if [ "$(echo "$stat" | grep -c -E '^(user|system) [0-9]+$')" = 2 ])" "$stat"
rmdir /cgacct/g
umount /cgacct
# Free again for later mounts once the hierarchy ends (bounded against a hang).
i=0
while ! awk '$1 == "cpuacct" && $2 == 0 { f = 1 } END { exit !f }' /proc/cgroups && [ $i -lt 2000 ]; do
    i=$((i + 1))
    usleep 10000
done
check cpuacct-free "$(yes_if awk '$1 == "cpuacct" && $2 == 0 { f = 1 } END { exit !f }' /proc/cgroups)" "$(cat /proc/cgroups)"
rmdir /cgacct

if [ $fail = 0 ]; then
    echo "cgroupapplets: all passed"
else
    exit 1
fi
