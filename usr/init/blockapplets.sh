# Busybox's disk applets on the RAM test disk /dev/testblk0 (16 MiB, booted
# with "testblk.nr_disks=1 testblk.size_mb=16"): sizes, a partition table
# written with dd and re-read, fdisk's listing, data through a partition,
# and the driver's write counter across sync. Run by the normal image's
# init, which has mounted /proc, /sys and /dev, after the /proc applets:
#   run=/bin/busybox,sh,/tests/procapplets.sh;/bin/busybox,sh,/tests/blockapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "blockapplets: ok $1"
    else
        echo "blockapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN

d=/dev/testblk0
sys=/sys/block/testblk0
check node "$(yes_if [ -b $d ])" "$(ls -l /dev)"
check proc-partitions "$(yes_if grep -q -E '^ +[0-9]+ +0 +16384 testblk0$' /proc/partitions)" \
    "$(cat /proc/partitions)"
size=$(blockdev --getsize64 $d)
check getsize64 "$(yes_if [ "$size" = 16777216 ])" "$size"
sectors=$(blockdev --getsz $d)
check getsz "$(yes_if [ "$sectors" = 32768 ])" "$sectors"
ss=$(blockdev --getss $d)
check getss "$(yes_if [ "$ss" = 512 ])" "$ss"
check getro "$(yes_if [ "$(blockdev --getro $d)" = 0 ])" "read-only"

# A PC boot record: partition 1 at 2048 (2048 sectors), partition 2 at 4096
# (8192 sectors), both type 0x83, then the signature.
printf '\000\000\000\000\203\000\000\000\000\010\000\000\000\010\000\000' > /tmp/p1
printf '\000\000\000\000\203\000\000\000\000\020\000\000\000\040\000\000' > /tmp/p2
printf '\125\252' > /tmp/sig
dd if=/tmp/p1 of=$d bs=1 seek=446 conv=notrunc 2>/dev/null
dd if=/tmp/p2 of=$d bs=1 seek=462 conv=notrunc 2>/dev/null
dd if=/tmp/sig of=$d bs=1 seek=510 conv=notrunc 2>/dev/null
sig=$(dd if=$d bs=1 skip=510 count=2 2>/dev/null | hexdump -v -e '2/1 "%02x"')
check signature "$(yes_if [ "$sig" = 55aa ])" "$sig"
blockdev --rereadpt $d
check rereadpt "$(yes_if [ $? = 0 ])" "blockdev --rereadpt failed"
check p1-start "$(yes_if [ "$(cat $sys/testblk0p1/start)" = 2048 ])" "$(cat $sys/testblk0p1/start)"
check p1-size "$(yes_if [ "$(cat $sys/testblk0p1/size)" = 2048 ])" "$(cat $sys/testblk0p1/size)"
check p2-start "$(yes_if [ "$(cat $sys/testblk0p2/start)" = 4096 ])" "$(cat $sys/testblk0p2/start)"
check p2-size "$(yes_if [ "$(cat $sys/testblk0p2/size)" = 8192 ])" "$(cat $sys/testblk0p2/size)"
check p2-listed "$(yes_if grep -q -E ' 4096 testblk0p2$' /proc/partitions)" "$(cat /proc/partitions)"
check p2-node "$(yes_if [ -b /dev/testblk0p2 ])" "no node"
check p2-getsize64 "$(yes_if [ "$(blockdev --getsize64 /dev/testblk0p2)" = 4194304 ])" \
    "$(blockdev --getsize64 /dev/testblk0p2)"
fd=$(fdisk -l $d 2>&1)
check fdisk-disk "$(yes_if has "$fd" 'Disk /dev/testblk0: .*16777216 bytes, 32768 sectors')" "$fd"
# Device, start and end cylinder/head/sector, start, end, sectors, size, id.
check fdisk-p1 "$(yes_if has "$fd" 'testblk0p1 +[0-9,]+ +[0-9,]+ +2048 +4095 +2048 +1024K +83')" "$fd"
check fdisk-p2 "$(yes_if has "$fd" 'testblk0p2 +[0-9,]+ +[0-9,]+ +4096 +12287 +8192 +4096K +83')" "$fd"

# Data through partition 2 reaches the disk at its start, not before it.
dd if=/dev/urandom of=/tmp/data bs=4096 count=4 2>/dev/null
w0=$(cat $sys/testblk/writes)
dd if=/tmp/data of=/dev/testblk0p2 bs=4096 count=4 conv=notrunc 2>/dev/null
sync
w1=$(cat $sys/testblk/writes)
check sync-writes "$(yes_if [ "$w1" -gt "$w0" ])" "writes $w0 -> $w1"
echo 3 > /proc/sys/vm/drop_caches
dd if=$d of=/tmp/back bs=512 skip=4096 count=32 2>/dev/null
check data-at-start "$(yes_if cmp -s /tmp/data /tmp/back)" "differs"
before=$(dd if=$d bs=512 skip=4095 count=1 2>/dev/null | hexdump -v -e '1/1 "%02x"' | tr -d 0)
check before-untouched "$(yes_if [ -z "$before" ])" "$before"

# Writing past the end of partition 1 stops at its end.
dd if=/dev/zero of=/dev/testblk0p1 bs=512 seek=2048 count=1 2>/dev/null
check write-past-end "$(yes_if [ $? != 0 ])" "dd wrote past the end"

if [ $fail = 0 ]; then
    echo "blockapplets: all passed"
else
    echo "blockapplets: FAILED"
    exit 1
fi
