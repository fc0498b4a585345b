# The blkio controller from the shell on the RAM test disk /dev/testblk0, a
# request-based disk under CFQ (booted with "testblk.nr_disks=1
# testblk.mode=1 testblk.size_mb=16"): a hierarchy of its own, a group's
# throttled reads held to the byte rate it was given, the statistics that
# rise with them, the weight files, and garbage refused with no change.
#   run=/bin/busybox,sh,/tests/blkioapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "blkioapplets: ok $1"
    else
        echo "blkioapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
# Centiseconds since boot.
now_cs() { awk '{ split($1, t, "."); print t[1] * 100 + substr(t[2] "00", 1, 2) }' /proc/uptime; }

d=/dev/testblk0
mm=$(cat /sys/block/testblk0/dev)
maj=${mm%%:*}
sched=$(cat /sys/block/testblk0/queue/scheduler)
check cfq "$(yes_if has "$sched" '\[cfq\]')" "$sched"

cg=/tmp/blkio
mkdir -p $cg
mount -t cgroup -o blkio blkio $cg
check mount "$(yes_if [ -f $cg/blkio.reset_stats ])" "$(ls $cg 2>&1)"
for f in blkio.throttle.read_bps_device blkio.throttle.write_iops_device \
         blkio.throttle.io_service_bytes blkio.weight blkio.weight_device \
         blkio.leaf_weight blkio.io_serviced blkio.sectors_recursive; do
    check "root-$f" "$(yes_if [ -e $cg/$f ])" "missing"
done
g=$cg/g
mkdir $g
check mkdir "$(yes_if [ -f $g/blkio.throttle.read_bps_device ])" "$(ls $g 2>&1)"
check weight-default "$(yes_if [ "$(cat $g/blkio.weight)" = 500 ])" "$(cat $g/blkio.weight)"

# Refused, and nothing is listed afterwards.
rb=$g/blkio.throttle.read_bps_device
for line in garbage "$mm" "$maj:1 100" "$mm -5" "$mm 99999999999999999999999" \
            "4000:0 100" "$mm 100 7" "$mm 0x100"; do
    if echo "$line" > $rb 2>/dev/null; then ok=no; else ok=yes; fi
    check "refused [$line]" "$ok" "accepted"
done
check refused-no-change "$(yes_if [ -z "$(cat $rb)" ])" "$(cat $rb)"
for v in 5 1001 0 -1 abc; do
    if echo $v > $g/blkio.weight 2>/dev/null; then ok=no; else ok=yes; fi
    check "weight-refused [$v]" "$ok" "accepted"
done
check weight-no-change "$(yes_if [ "$(cat $g/blkio.weight)" = 500 ])" "$(cat $g/blkio.weight)"
echo 10 > $g/blkio.weight
check weight-10 "$(yes_if [ "$(cat $g/blkio.weight)" = 10 ])" "$(cat $g/blkio.weight)"
echo "$mm 300" > $g/blkio.weight_device
check weight-device "$(yes_if [ "$(cat $g/blkio.weight_device)" = "$mm 300" ])" \
    "$(cat $g/blkio.weight_device)"
echo "$mm 0" > $g/blkio.weight_device
check weight-device-removed "$(yes_if [ -z "$(cat $g/blkio.weight_device)" ])" \
    "$(cat $g/blkio.weight_device)"

# 1 MiB at 1 MiB/s: the first tenth of a second's worth passes at once, the
# rest waits for its slices, so the read ends at least 0.9 s after the limit
# was set (a slow host only adds to that).
t0=$(now_cs)
echo "$mm 1048576" > $rb
check limit-listed "$(yes_if [ "$(cat $rb)" = "$mm 1048576" ])" "$(cat $rb)"
sh -c "echo \$\$ > $g/tasks; exec dd if=$d of=/dev/null bs=64k count=16 iflag=direct 2>/dev/null"
t1=$(now_cs)
el=$((t1 - t0))
check throttled-rate "$(yes_if [ $el -ge 88 ])" "1 MiB read in ${el} cs"
sb=$(cat $g/blkio.throttle.io_service_bytes)
check throttle-bytes "$(yes_if has "$sb" "^$mm Read 1048576\$")" "$sb"
check throttle-total "$(yes_if has "$sb" "^Total 1048576\$")" "$sb"
sv=$(cat $g/blkio.io_serviced)
check cfq-serviced "$(yes_if has "$sv" "^$mm Read [1-9]")" "$sv"
se=$(cat $g/blkio.sectors)
check cfq-sectors "$(yes_if has "$se" "^$mm 2048\$")" "$se"
rec=$(cat $cg/blkio.io_service_bytes_recursive)
check cfq-recursive "$(yes_if has "$rec" "^$mm Read ([1-9][0-9]{6,})")" "$rec"
# The root's own reads count in the root group, not in the group.
root_read() { cat $cg/blkio.throttle.io_service_bytes | awk -v m="$mm" '$1 == m && $2 == "Read" { print $3 }'; }
r0=$(root_read)
dd if=$d of=/dev/null bs=64k count=16 iflag=direct 2>/dev/null
r1=$(root_read)
check root-counted "$(yes_if [ $((${r1:-0} - ${r0:-0})) -ge 1048576 ])" "$r0 -> $r1"
check group-unchanged "$(yes_if has "$(cat $g/blkio.throttle.io_service_bytes)" "^Total 1048576\$")" \
    "$(cat $g/blkio.throttle.io_service_bytes)"

# reset_stats: the served counts go, the sectors stay.
echo 1 > $g/blkio.reset_stats
sv=$(cat $g/blkio.io_serviced)
check reset-serviced "$(yes_if has "$sv" "^$mm Total 0\$")" "$sv"
check reset-sectors "$(yes_if has "$(cat $g/blkio.sectors)" "^$mm 2048\$")" "$(cat $g/blkio.sectors)"

echo "$mm 0" > $rb
check limit-removed "$(yes_if [ -z "$(cat $rb)" ])" "$(cat $rb)"
rmdir $g
check rmdir "$(yes_if [ ! -d $g ])" "still there"
umount $cg

if [ $fail = 0 ]; then
    echo "blkioapplets: all passed"
else
    echo "blkioapplets: failures"
    exit 1
fi
