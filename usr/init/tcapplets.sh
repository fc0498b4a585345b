# Traffic control from the shell: the test program tcnl changes the root
# qdisc of lo over routing netlink (busybox's tc only shows), busybox's tc
# shows the result; a refused request leaves what tc shows as it was; a kind
# loaded as a module on demand; the scheduler clock line of /proc/net/psched.
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "tcapplets: ok $1"
    else
        echo "tcapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { case "$1" in *"$2"*) return 0;; esac; return 1; }
lacks() { ! has "$1" "$2"; }

tcnl qdisc add 1: pfifo 10 >/dev/null
check add "$(yes_if [ $? = 0 ])" "tcnl qdisc add failed"
shown=$(tc qdisc show dev lo 2>&1)
check "show after add" "$(yes_if has "$shown" "qdisc pfifo 1: root")" "$shown"

tcnl qdisc change 1: pfifo 20 >/dev/null
check change "$(yes_if [ $? = 0 ])" "tcnl qdisc change failed"

before=$(tc qdisc show dev lo 2>&1)
tcnl qdisc add 1:1 pfifo >/dev/null
check "handle with a minor refused" "$(yes_if [ $? != 0 ])" "accepted"
tcnl qdisc change 1: bfifo >/dev/null
check "other kind refused" "$(yes_if [ $? != 0 ])" "accepted"
after=$(tc qdisc show dev lo 2>&1)
check "refusals change nothing" "$(yes_if [ "$before" = "$after" ])" "$before / $after"

classes=$(tc class show dev lo 2>&1)
check "a classless root has no classes" "$(yes_if [ -z "$classes" ])" "$classes"

tcnl qdisc add 0: bfifo >/dev/null
shown=$(tc qdisc show dev lo 2>&1)
check "automatic handle" "$(yes_if has "$shown" "qdisc bfifo 8")" "$shown"

tcnl qdisc del 0: >/dev/null
check delete "$(yes_if [ $? = 0 ])" "tcnl qdisc del failed"
shown=$(tc qdisc show dev lo 2>&1)
check "show after delete" "$(yes_if lacks "$shown" "bfifo")" "$shown"

# A kind that only a module has: the request loads "sch_ktestmod" through
# modprobe and succeeds when replayed; the qdisc holds the module.
depmod >/dev/null 2>&1
tcnl qdisc add 2: ktestmod >/dev/null
check "kind loaded on demand" "$(yes_if [ $? = 0 ])" "tcnl qdisc add 2: ktestmod failed"
shown=$(tc qdisc show dev lo 2>&1)
check "show the loaded kind" "$(yes_if has "$shown" "qdisc ktestmod 2: root")" "$shown"
check "module listed" "$(yes_if grep -q "^sch_ktestmod " /proc/modules)" "$(cat /proc/modules)"
rmmod sch_ktestmod >/dev/null 2>&1
check "module in use stays" "$(yes_if grep -q "^sch_ktestmod " /proc/modules)" "removed while in use"
tcnl qdisc del 2: >/dev/null
out=$(rmmod sch_ktestmod 2>&1)
check "module free after the delete" "$(yes_if lacks "$(cat /proc/modules)" "sch_ktestmod")" "$out"

read -r a b c d < /proc/net/psched
check psched "$(yes_if [ "$a $b $c" = "000003e8 00000040 000f4240" -a -n "$d" -a "$d" != 00000000 ])" "$a $b $c $d"

if [ $fail = 0 ]; then echo "tcapplets: all passed"; else echo "tcapplets: failures"; fi
