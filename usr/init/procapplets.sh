# Busybox applets that read /proc (and the calls behind them): each one's
# output is checked for real figures. Run by the normal image's init, which
# has mounted /proc, /sys and /dev:
#   run=/bin/busybox,sh,/tests/procapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "procapplets: ok $1"
    else
        echo "procapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
pid1_is_init() { echo "$1" | awk '$1 == 1' | grep -q init; }

cpus=$(grep -c '^processor' /proc/cpuinfo)
statcpus=$(grep -c '^cpu[0-9]' /proc/stat)
check cpuinfo "$(yes_if [ "$cpus" -ge 1 -a "$cpus" = "$statcpus" ])" "cpuinfo $cpus, stat $statcpus"
check cpuinfo-flags "$(yes_if grep -q '^flags.*: .*fpu' /proc/cpuinfo)" "no fpu flag"

memtotal=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
freetotal=$(free | awk '/^Mem:/ {print $2}')
check free "$(yes_if [ -n "$memtotal" -a "$memtotal" = "$freetotal" ])" "meminfo $memtotal, free $freetotal"

up=$(uptime)
check uptime "$(yes_if has "$up" 'load average: [0-9]*\.[0-9][0-9], ')" "$up"

ps_out=$(ps)
check ps-header "$(yes_if has "$ps_out" 'PID')" "$ps_out"
check ps-init "$(yes_if pid1_is_init "$ps_out")" "$ps_out"
check ps-self "$(yes_if has "$ps_out" '^ *[0-9]+ .*(\{ps\}|ps$)')" "$ps_out"

dm=$(dmesg)
check dmesg "$(yes_if has "$dm" 'Tovra version')" "no banner"

mnt=$(mount)
check mount "$(yes_if has "$mnt" '^proc on /proc type proc')" "$mnt"

ostype=$(sysctl -n kernel.ostype)
check sysctl "$(yes_if [ "$ostype" = Tovra ])" "kernel.ostype = $ostype"

top_out=$(top -b -n 1)
check top-mem "$(yes_if has "$top_out" '^Mem: [0-9]*K used, [0-9]*K free')" "$top_out"
check top-cpu "$(yes_if has "$top_out" '^CPU: ')" "$top_out"
check top-load "$(yes_if has "$top_out" '^Load average: [0-9]*\.[0-9][0-9] ')" "$top_out"
check top-init "$(yes_if pid1_is_init "$top_out")" "$top_out"

echo h > /proc/sysrq-trigger
help=$(dmesg | grep 'SysRq : HELP : ')
check sysrq-help "$(yes_if has "$help" 'HELP : loglevel\(0-9\) reboot\(b\) crash\(c\) .* dump-ftrace-buffer\(z\) ?$')" "$help"
trig=$(ls -l /proc/sysrq-trigger)
check sysrq-trigger-mode "$(yes_if has "$trig" '^--w------- ')" "$trig"
check sysrq-sysctl "$(yes_if [ "$(sysctl -n kernel.sysrq)" = 438 ])" "$(sysctl -n kernel.sysrq)"
seq=/sys/module/sysrq/parameters/reset_seq
echo 2,3,4 > $seq
(echo 1,768 > $seq) 2>/dev/null
check sysrq-reset-seq "$(yes_if [ "$(cat $seq)" = 2,3,4 ])" "$(cat $seq 2>&1)"
echo 0 > $seq
check sysrq-downtime "$(yes_if [ "$(cat /sys/module/sysrq/parameters/sysrq_downtime_ms)" = 0 ])" \
    "$(cat /sys/module/sysrq/parameters/sysrq_downtime_ms 2>&1)"

[ $fail = 0 ] && echo "procapplets: all passed"
exit $fail
