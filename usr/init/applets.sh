# Busybox applets on the kernel's file system and pipes: every step's
# output is compared with what it must be. Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/applets.sh
fail=0
# A step that hangs in an uninterruptible wait shows its task's stack
# before the runner gives up after a minute of silence.
echo 20 > /proc/sys/kernel/hung_task_timeout_secs
check() {   # check NAME EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        echo "applets: ok $1"
    else
        echo "applets: FAIL $1: expected [$2], got [$3]"
        fail=1
    fi
}
d=/tmp/applets
rm -rf $d
mkdir -p $d/a/b
check mkdir "b" "$(ls $d/a)"
echo hello > $d/f
check echo-cat "hello" "$(cat $d/f)"
echo three > $d/lines
echo one >> $d/lines
echo two >> $d/lines
check sort "one
three
two" "$(sort $d/lines)"
check wc "3" "$(wc -l < $d/lines)"
check grep "two" "$(grep tw $d/lines)"
cp $d/lines $d/copy
check cp "$(cat $d/lines)" "$(cat $d/copy)"
mv $d/copy $d/moved
check mv "f lines moved" "$(echo $(ls $d | grep -v a))"
check pipeline "2" "$(sh -c "cat $d/lines | grep o | sort | wc -l")"
rm $d/moved
check rm "a f lines" "$(echo $(ls $d))"
rm -r $d
check rm-r "" "$(ls /tmp | grep applets)"
# tmpfs: a mount with a size limit, dd running into it, df showing the
# use, and the space back after rm.
m=/tmp/applets-tmpfs
mkdir -p $m
mount -t tmpfs -o size=256k,mode=0700 tmpfs $m
check tmpfs-mount "size=256k,mode=700" "$(grep " $m " /proc/mounts | sed 's/.*,\(size=[^ ]*\) .*/\1/')"
check tmpfs-enospc "1" "$(dd if=/dev/zero of=$m/f bs=4096 count=100 2>&1 | grep -c 'No space left')"
check tmpfs-size "262144" "$(wc -c < $m/f | tr -d ' ')"
set -- $(df -k $m | tail -n 1)
check tmpfs-df-full "256 256 0" "$2 $3 $4"
rm $m/f
set -- $(df -k $m | tail -n 1)
check tmpfs-df-free "256 0 256" "$2 $3 $4"
umount $m
rmdir $m
# Propagation: a bind of a shared mount is its peer; a mount below one
# appears below the other and an unmount through either removes both.
p=/tmp/applets-prop
mkdir -p $p/a $p/b
mount -t tmpfs tmpfs $p/a
mount --make-shared $p/a
mkdir $p/a/sub
mount --bind $p/a $p/b
mount -t tmpfs tmpfs $p/a/sub
echo x > $p/a/sub/f
check prop-bind "x" "$(cat $p/b/sub/f)"
check prop-tags "2" "$(grep -c " $p/[ab]/sub [^-]*shared:" /proc/self/mountinfo)"
umount $p/b/sub
check prop-umount "0" "$(grep -c " $p/[ab]/sub " /proc/self/mountinfo)"
mount --make-private $p/a
check prop-private "0" "$(grep -c " $p/a [^-]*shared:" /proc/self/mountinfo)"
umount $p/b
umount $p/a
rm -rf $p
[ $fail = 0 ] && echo "applets: all passed"
exit $fail
