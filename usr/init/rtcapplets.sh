# Busybox hwclock on /dev/rtc0: reading the clock, writing the system time
# to it and setting the system time from it. Run by the normal image's init,
# which has mounted /proc, /sys and /dev:
#   run=/bin/busybox,sh,/tests/rtcapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "rtcapplets: ok $1"
    else
        echo "rtcapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
up() { cut -d. -f1 /proc/uptime; }
sys=/sys/class/rtc/rtc0

start=$(date -u +%s)
t0=$(up)

out=$(busybox hwclock -r -u 2>&1)
check hwclock-r "$(yes_if has "$out" " $(date -u +%Y)")" "$out"

# The system time goes to the clock.
date -u -s "2030-03-04 05:06:07" >/dev/null
out=$(busybox hwclock -w -u 2>&1)
check hwclock-w "$(yes_if [ -z "$out" ])" "$out"
d=$(cat $sys/date)
t=$(cat $sys/time)
check hwclock-w-date "$(yes_if [ "$d" = 2030-03-04 ])" "$d"
check hwclock-w-time "$(yes_if has "$t" '^05:0[67]:')" "$t"
out=$(busybox hwclock -r -u 2>&1)
check hwclock-r-2030 "$(yes_if has "$out" 'Mar  4 05:0[67]:.* 2030')" "$out"

# And back from it.
date -u -s "2001-01-01 00:00:00" >/dev/null
out=$(busybox hwclock -s -u 2>&1)
check hwclock-s "$(yes_if [ -z "$out" ])" "$out"
y=$(date -u +%Y-%m-%d)
check hwclock-s-date "$(yes_if [ "$y" = 2030-03-04 ])" "$y"

grep -q '^rtc_date	: 2030-03-04' /proc/driver/rtc
check proc-driver-rtc "$(yes_if [ $? = 0 ])" "$(cat /proc/driver/rtc)"

# Both clocks back to where they were.
date -u -s "@$((start + $(up) - t0))" >/dev/null
busybox hwclock -w -u
now=$(cat $sys/since_epoch)
check restored "$(yes_if [ $((now - start)) -ge 0 -a $((now - start)) -lt 120 ])" "$now vs $start"

[ $fail = 0 ] && echo "rtcapplets: all passed"
exit $fail
