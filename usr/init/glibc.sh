# The distribution's dynamically linked bash, coreutils, grep, sed and strace on the
# kernel: each one starts through the C library's program interpreter, with
# the vDSO and thread-local storage, and every step's output is compared with
# what it must be; iputils' ping of ::1 through ICMPv6 ping sockets; the
# resolver's passive lookup from the distribution's Python. Run by
# the normal image's init:
#   run=/bin/bash,/tests/glibc.sh
set -u
set +m
fail=0
check() {   # check NAME EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        echo "glibc: ok $1"
    else
        echo "glibc: FAIL $1: expected [$2], got [$3]"
        fail=1
    fi
}

check bash "5.2" "${BASH_VERSION%.*}"
check uname "Tovra" "$(uname -s)"
d=/tmp/glibc
rm -rf "$d"
mkdir -p "$d/a/b"
check mkdir "b" "$(ls "$d/a")"
printf '%s\n' three one two > "$d/lines"
check printf-cat "three one two" "$(echo $(cat "$d/lines"))"
check sort "one three two" "$(echo $(sort "$d/lines"))"
check sort-r "two three one" "$(echo $(sort -r "$d/lines"))"
check wc "3 3 14" "$(wc -l -w -c < "$d/lines" | tr -s ' ' | sed 's/^ //')"
check seq "1 2 3 4 5" "$(echo $(seq 5))"
check seq-sum "5050" "$(seq 100 | { s=0; while read -r n; do s=$((s + n)); done; echo $s; })"
check pipeline "2" "$(cat "$d/lines" | grep o | sort | wc -l)"
check grep-count "2" "$(grep -c -E '^t' "$d/lines")"
check sed "ONE" "$(sed -n '/one/{s/one/ONE/;p}' "$d/lines")"
check printf-fmt "0042|   ab|3.50" "$(printf '%04d|%5s|%.2f' 42 ab 3.5)"
check test "yes no yes" "$(echo $(test -d "$d/a" && echo yes; test -f "$d/a" || echo no; [ 3 -lt 10 ] && echo yes))"
check test-bin "ok" "$(/usr/bin/test -s "$d/lines" && /usr/bin/test ! -e "$d/none" && echo ok)"

# A here-document, a subshell with its own process and variables.
cat > "$d/doc" <<EOF
first $((6 * 7))
second line
EOF
check here-doc "first 42|second line" "$(paste -s -d '|' "$d/doc")"
outer=1
sub=$( (outer=2; echo "$outer $BASHPID") )
check subshell "2 1" "${sub% *} $outer"
check subshell-pid "different" "$([ "${sub#* }" != "$$" ] && echo different)"
check exit-status "3" "$( (exit 3); echo $?)"
check pipefail "1" "$(set -o pipefail; false | true; echo $?)"

# A signal caught by a trap: the C library's handler and its return.
got=""
trap 'got=usr1' USR1
kill -USR1 $$
trap - USR1
check trap "usr1" "$got"
check kill-status "143" "$(bash -c 'kill -TERM $$; echo no'; echo $?)"
check vdso-mapped "1" "$(grep -c '\[vdso\]' /proc/$$/maps)"
check readlink-exe "/bin/readlink" "$(readlink /proc/self/exe)"

# A background job reaped by wait, with job control off.
sleep 0.1 &
job=$!
wait "$job"
check wait "0" "$?"
check job-control "off" "$(case $- in *m*) echo on;; *) echo off;; esac)"

# File metadata: stat, ls -l (user names through the C library), touch,
# and the clock the vDSO reads against the one that stamps files.
touch "$d/a/t"
check stat "regular empty file 0" "$(stat -c '%F %s' "$d/a/t")"
check stat-dir "directory" "$(stat -c %F "$d/a/b")"
check ls-l "root" "$(ls -l "$d/lines" | cut -d ' ' -f 3)"
# ls asks each file for its security label and ACL: quietly absent here.
check ls-l-quiet "" "$(ls -l "$d/lines" 2>&1 >/dev/null)"
check ls-sorted "a doc lines" "$(echo $(ls "$d"))"
# cp -a keeps mode, times and extended attributes without a complaint.
chmod 0640 "$d/lines"
touch -d '2001-02-03 04:05:06' "$d/lines"
check cp-a "" "$(cp -a "$d/lines" "$d/copy" 2>&1)"
check cp-a-kept "-rw-r----- 981173106 three" \
    "$(stat -c '%A %Y' "$d/copy") $(sed -n 1p "$d/copy")"
rm "$d/copy"
now=$(date +%s)
mtime=$(stat -c %Y "$d/a/t")
check date-clock "yes" "$([ $((now - mtime)) -ge 0 ] && [ $((now - mtime)) -lt 600 ] && echo yes)"
check date-epoch "1970-01-01 00:00:00" "$(date -u -d @0 '+%Y-%m-%d %H:%M:%S')"
check date-format "2000-02-29 Tue" "$(date -u -d '2000-02-28 + 1 day' '+%Y-%m-%d %a')"

# POSIX shared memory: the C library's shm_open is an open below /dev/shm,
# a tmpfs mount; the root is tmpfs too.
check devshm-type "tmpfs 1777" "$(stat -f -c %T /dev/shm) $(stat -c %a /dev/shm)"
check root-type "tmpfs" "$(stat -f -c %T /)"
printf 'segment' > /dev/shm/glibc.$$
check devshm-file "segment 7" "$(cat /dev/shm/glibc.$$) $(stat -c %s /dev/shm/glibc.$$)"
rm /dev/shm/glibc.$$

# The distribution's strace follows a pipeline and its two programs: their
# output is untouched and the trace holds each one's calls.
t=/tmp/strace
strace -f -o "$t.trace" bash -c "ls $d | wc -l" > "$t.out" 2>&1
check strace-output "3" "$(cat "$t.out")"
traced() {  # the calls of the list that the trace shows, in list order
    for c in "$@"; do grep -qE "$c" "$t.trace" && printf '%s ' "$c"; done
}
check strace-calls "execve.*/ls execve.*/wc pipe clone wait4 exit_group write.1,..3 " \
    "$(traced 'execve.*/ls' 'execve.*/wc' pipe clone wait4 exit_group 'write.1,..3')"
check strace-pids "3" "$(cut -d' ' -f1 "$t.trace" | sort -u | wc -l)"
rm "$t.trace" "$t.out"
# With a filter strace stops only at the calls it traces (the filter's stop)
# and resumes from there to see each one's end: every write it reports has
# the result the program got.
strace --seccomp-bpf -f -e trace=write -o "$t.trace" bash -c "echo one; echo two" > "$t.out" 2>&1
check strace-seccomp-output "one two" "$(echo $(cat "$t.out"))"
check strace-seccomp-writes 'write(1, "one\n", 4) = 4|write(1, "two\n", 4) = 4|' \
    "$(grep -o 'write(.*' "$t.trace" | tr -s ' ' | tr '\n' '|')"
rm "$t.trace" "$t.out"

rm -r "$d/a"
check rm "doc lines" "$(echo $(ls "$d"))"
rm -rf "$d"
check rm-rf "" "$(ls /tmp | grep glibc)"

# iputils' ping of ::1 as nobody, who has no raw-socket right: refused
# while net.ipv4.ping_group_range admits no group, then through ICMPv6
# ping sockets once nobody's group is in it.
busybox ip link set lo up
ping6_nobody() { busybox su -s /bin/bash nobody -c "ping -6 -n -c 2 -i 0.2 -W 5 ::1" 2>&1; }
range=$(cat /proc/sys/net/ipv4/ping_group_range)
echo "1 0" > /proc/sys/net/ipv4/ping_group_range
out=$(ping6_nobody)
check ping6-refused "refused" "$(grep -q -i -e 'permission' -e 'not permitted' <<<"$out" && echo refused || echo "$out")"
echo "65534 65534" > /proc/sys/net/ipv4/ping_group_range
out=$(ping6_nobody)
check ping6-socket "2 packets transmitted, 2 received, 0% packet loss" \
    "$(grep -o '2 packets transmitted, 2 received, 0% packet loss' <<<"$out" || echo "$out")"
echo "$range" > /proc/sys/net/ipv4/ping_group_range

# The C library's resolver for a server on every address: it sorts the
# answers by connecting one datagram socket to each in turn, disconnected
# in between, and asserts on the names the kernel gives it.
out=$(python3.11 -c 'import socket
res = socket.getaddrinfo(None, 8000, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
print(*sorted(a[4][0] for a in res))' 2>&1)
check python-getaddrinfo-passive "0.0.0.0 ::" "$out"

[ $fail = 0 ] && echo "glibc: all passed"
exit $fail
