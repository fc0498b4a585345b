# One round of the slab leak check's work through a shell (usr/tests/
# slabwork.cpp runs it): the C library's programs and busybox in pipes,
# substitutions and subshells, /proc reads, a mount and a terminal pair,
# a tracer, namespaces, a FIFO, the network tools over the loopback (which
# slabwork brought up) and an archive piped through compression.
# Every step must work: a failure ends the script with a non-zero status.
set -e
bb=/bin/busybox
d=/tmp/slabwork/sh
mkdir -p "$d"
seq 200 | sort -r | grep -c 0 > "$d/n"
test "$(cat "$d/n")" = 29
test "$(sed -n 's/^Name:[[:space:]]*//p' /proc/self/status)" = sed
ls -l /proc/self/ "$d" > /dev/null 2>&1
cat /proc/meminfo /proc/mounts | wc -l > /dev/null
$bb ps > /dev/null
$bb mount -t ramfs none /tmp/slabwork/mnt
date > /tmp/slabwork/mnt/f
stat -c %s /tmp/slabwork/mnt/f > /dev/null
$bb umount /tmp/slabwork/mnt
exec 3<>/dev/ptmx
exec 3>&-
(sleep 0 & wait)
strace -f -o /dev/null $bb true
$bb unshare -m -u -i -n -p -f $bb true
$bb mkfifo "$d/fifo"
(echo through > "$d/fifo" &)
test "$(cat "$d/fifo")" = through
$bb ping -c 2 -W 5 127.0.0.1 > /dev/null
$bb ip link show > /dev/null
$bb ip addr show dev lo > /dev/null
$bb netstat -an > /dev/null
$bb tar cf - /tests | $bb gzip | $bb md5sum > /dev/null
$bb dd if=/dev/zero of="$d/z" bs=4k count=16 2> /dev/null
$bb sync
$bb timeout 5 $bb sleep 0
$bb find /proc/self/ -maxdepth 1 > /dev/null
! /nonexistent 2> /dev/null
! bash -c 'kill -TERM $$'
rm -r "$d"
