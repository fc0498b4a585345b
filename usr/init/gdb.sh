# The distribution's gdb debugging one of our programs: a breakpoint at its
# main hit, the registers read there, one instruction stepped and the run
# continued to the program's exit; then gdb attaching to a process already
# running, which goes on after the detach and ends at a later attach's
# kill. Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/gdb.sh
fail=0
out=$(/usr/bin/gdb -nx -batch -ex 'set startup-with-shell off' -ex 'break main' -ex run \
      -ex 'info registers' -ex stepi -ex 'info registers eip' -ex continue /bin/hello 2>&1)
echo "$out"
expect() {  # expect NAME PATTERN: a line of the session matches
    if echo "$out" | grep -q "$2"; then
        echo "gdb: ok $1"
    else
        echo "gdb: FAIL $1"
        fail=1
    fi
}
expect breakpoint "^Breakpoint 1, 0x[0-9a-f]* in main ()"
expect registers "^esp  *0x[0-9a-f]*"
expect registers-eip "^eip  *0x[0-9a-f]* *0x[0-9a-f]* <main+[0-9]*>"
expect user-code-segment "^cs  *0x73"
expect program-output "^hello from user space"
expect exit "exited normally"
# stepi moved on by one instruction: two different addresses in main.
steps=$(echo "$out" | grep '^eip' | sort -u | wc -l)
if [ "$steps" = 2 ]; then echo "gdb: ok stepi"; else echo "gdb: FAIL stepi ($steps)"; fail=1; fi

# Attach to a running process asleep in a system call.
/bin/busybox sleep 2147483647 &
pid=$!
out=$(/usr/bin/gdb -nx -batch -p $pid -ex 'info registers eip' -ex 'info registers cs' -ex detach 2>&1)
echo "$out"
# Stopped where it sleeps: in the system call entered through the vDSO.
expect attach "^0x[0-9a-f]* in __kernel_vsyscall ()"
expect attached-eip "^eip  *0x[0-9a-f]*"
expect attached-cs "^cs  *0x73"
expect detach "Inferior 1 (process $pid) detached"
# Detached, it runs on: still there (running or back asleep), neither
# stopped nor traced.
state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' /proc/$pid/status)
tracer=$(sed -n 's/^TracerPid:[[:space:]]*//p' /proc/$pid/status)
if { [ "$state" = S ] || [ "$state" = R ]; } && [ "$tracer" = 0 ]; then echo "gdb: ok runs-after-detach"
else echo "gdb: FAIL runs-after-detach (state $state, tracer $tracer)"; fail=1; fi
out=$(/usr/bin/gdb -nx -batch -p $pid -ex kill 2>&1)
echo "$out"
wait $pid
rc=$?
# Killed by SIGKILL: the shell reports 128 + 9.
if [ $rc = 137 ]; then echo "gdb: ok attached-kill"; else echo "gdb: FAIL attached-kill ($rc)"; fail=1; fi

# Hardware breakpoints through the debug registers: an execution
# breakpoint on a function and a watchpoint on a word written three times.
# (The debugger offers hardware breakpoints once the program runs.)
out=$(/usr/bin/gdb -nx -batch -ex 'set startup-with-shell off' -ex 'break main' -ex 'run' \
      -ex 'hbreak bp_function' -ex 'watch *(int *)&gdb_watched' -ex continue -ex continue \
      -ex continue -ex 'delete 3' -ex continue -ex continue --args /bin/hw_breakpoints gdb 2>&1)
echo "$out"
expect hbreak "^Hardware assisted breakpoint 2 at 0x[0-9a-f]*"
expect watch "^Hardware watchpoint 3: \*(int \*)&gdb_watched"
expect watch-hit-1 "^New value = 10"
expect watch-hit-3 "^New value = 30"
expect hbreak-hit "^Breakpoint 2, 0x[0-9a-f]* in bp_function ()"
expect watched-exit "exited normally"
[ $fail = 0 ] && echo "gdb: all passed"
exit $fail
