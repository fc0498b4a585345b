# One round of the slab leak check's work through a shell (usr/tests/
# slabwork.cpp runs it): the C library's programs and busybox in pipes,
# substitutions and subshells, /proc reads, a mount and a terminal pair.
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
! /nonexistent 2> /dev/null
! bash -c 'kill -TERM $$'
rm -r "$d"
