# The driver modules on their test boards, through busybox: modprobe with
# the dependencies of modules.dep, the C2 port core's programming path on
# the simulated target (identify, flash access, erase, write, read back),
# its refusals, the 8255 driver's configuration, bits and interrupt samples
# on the simulated chip, a stand-alone device on two I/O bases, unloading
# refused while a board holds a driver, and unloading in order. Run by the
# normal image's init after modapplets.sh (which has run depmod):
#   run=/bin/busybox,sh,/tests/drvmodapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "drvmodapplets: ok $1"
    else
        echo "drvmodapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
listed() { grep -q "^$1 " /proc/modules; }
logged() { dmesg | grep -q -F "$1"; }
dir=/lib/modules/$(uname -r)

depmod
dep=$(cat $dir/modules.dep)
check modules-dep "$(yes_if eval 'has "$dep" "c2port_testboard.ko: .*core.ko" && has "$dep" "ppidaq.ko: .*ostrel.ko"')" "$dep"
out=$(modinfo $dir/extra/core.ko; modinfo $dir/extra/ppidaq.ko)
check modinfo "$(yes_if eval 'has "$out" "description: +Silicon Labs C2 port support v. 0.51.0" &&
    has "$out" "description: +Ostrel low-level driver" && has "$out" "depends: +ostrel"')" "$out"
# The tags as the files carry them (modinfo leaves the staging mark out).
tags() { strings $dir/extra/$1.ko | grep -E '^(depends|intree|staging)=' | sort | tr '\n' ' '; }
check modinfo-tags "$(yes_if [ "$(tags core)/$(tags ppidaq)" = "depends= intree=Y /depends=ostrel intree=Y staging=Y " ])" \
    "$(tags core)/$(tags ppidaq)"

# ---- C2 port core --------------------------------------------------------------
out=$(modprobe c2port_testboard 2>&1)
check modprobe-c2port "$(yes_if eval 'listed core && listed c2port_testboard')" "$out $(cat /proc/modules)"
check c2port-messages "$(yes_if eval 'logged "Silicon Labs C2 port support v. 0.51.0" &&
    logged "C2 port testboard added" && logged "testboard flash has 4 blocks x 64 bytes (256 bytes total)"')" \
    "$(dmesg | grep -i c2)"
p=/sys/class/c2port/c2port0
check c2port-files "$(yes_if [ "$(cat $p/name $p/flash_blocks_num $p/flash_block_size $p/flash_size $p/access $p/flash_access)" = \
    "$(printf 'testboard\n4\n64\n256\n0\n0')" ])" "$(ls $p)"
check dev-id-needs-access "$(yes_if eval '! cat $p/dev_id 2>/dev/null')" "$(cat $p/dev_id 2>&1)"

echo 1 > $p/access
check identify "$(yes_if [ "$(cat $p/access $p/dev_id $p/rev_id)" = "$(printf '1\n12\n1')" ])" \
    "$(cat $p/access $p/dev_id $p/rev_id 2>&1)"
echo 1 > $p/flash_access
check flash-access "$(yes_if [ "$(cat $p/flash_access)" = 1 ])" "$(cat $p/flash_access)"
# The target's flash starts as 0x5a, and reads back whole in pieces.
bytes() { od -An -v -tx1 "$1" | tr -s ' \n' '\n\n' | grep -v '^$'; }
check flash-initial "$(yes_if eval '[ $(bytes $p/flash_data | grep -c "^5a$") = 256 ]')" \
    "$(bytes $p/flash_data | uniq -c | head -5)"
echo 1 > $p/flash_erase
check flash-erase "$(yes_if eval '[ $(bytes $p/flash_data | grep -c "^ff$") = 256 ]')" \
    "$(bytes $p/flash_data | uniq -c | head -5)"
head -c 256 /bin/busybox > /tmp/c2pattern
cat /tmp/c2pattern > $p/flash_data
check flash-write-read "$(yes_if cmp /tmp/c2pattern $p/flash_data)" "$(cmp /tmp/c2pattern $p/flash_data 2>&1)"
# A port's transactions do not mix: identification reads in two other
# processes while the flash is written and read back.
touch /tmp/c2busy
idloop() {  # idloop FILE WANT: reads until the flag goes, notes wrong answers
    n=0
    while [ -e /tmp/c2busy ] && [ $n -lt 5000 ]; do
        v=$(cat $p/$1 2>&1)
        [ "$v" = "$2" ] || echo "$1: $v"
        n=$((n + 1))
    done > /tmp/c2id.$1
}
idloop dev_id 12 &
idloop rev_id 1 &
bad=
for r in 1 2 3 4; do
    dd if=/bin/busybox bs=256 skip=$r count=1 2>/dev/null > /tmp/c2piece
    cat /tmp/c2piece > $p/flash_data
    cmp -s /tmp/c2piece $p/flash_data || bad="$bad $r"
done
rm /tmp/c2busy
wait
check concurrent-transactions "$(yes_if eval '[ -z "$bad" ] && [ ! -s /tmp/c2id.dev_id ] && [ ! -s /tmp/c2id.rev_id ]')" \
    "pieces:$bad $(head -3 /tmp/c2id.dev_id /tmp/c2id.rev_id)"

# One piece past the end of the flash is nothing; a piece at its last bytes.
check flash-past-end "$(yes_if [ -z "$(dd if=$p/flash_data bs=16 skip=16 2>/dev/null)" ])" "read past the end"
printf 'WXYZ' | dd of=$p/flash_data bs=4 seek=63 conv=notrunc 2>/dev/null
check flash-last-bytes "$(yes_if [ "$(dd if=$p/flash_data bs=4 skip=63 2>/dev/null)" = WXYZ ])" \
    "$(dd if=$p/flash_data bs=4 skip=63 2>/dev/null | od -An -tx1)"

# Refusals: text that is not a number; a target that refuses commands or
# never answers; reset ends flash access, and the flash is busy then.
out=$( (echo abc > $p/access) 2>&1)
check access-not-a-number "$(yes_if has "$out" "Invalid argument")" "$out"
params=/sys/module/c2port_testboard/parameters
echo 14 > $params/reply
out=$( (echo 1 > $p/flash_erase) 2>&1)
check erase-refused "$(yes_if eval 'has "$out" "busy" && logged "cannot erase testboard flash"')" "$out"
echo 13 > $params/reply
echo 1 > $params/never_ready
out=$(cat $p/dev_id 2>&1)
check target-silent "$(yes_if eval 'has "$out" "Input/output error" && logged "cannot read from testboard"')" "$out"
echo 0 > $params/never_ready
check target-back "$(yes_if [ "$(cat $p/dev_id)" = 12 ])" "$(cat $p/dev_id 2>&1)"
echo x > $p/reset
# A flash read without flash access is refused before any clock edge.
s1=$(cat $params/strobes)
out=$(cat $p/flash_data 2>&1 >/dev/null)
s2=$(cat $params/strobes)
check reset "$(yes_if eval '[ "$(cat $p/flash_access)" = 0 ] && has "$out" "busy" && [ "$s1" = "$s2" ]')" \
    "$(cat $p/flash_access) $out $s1 $s2"

out=$(rmmod core 2>&1)
line=$(grep "^core " /proc/modules)
check rmmod-core-in-use "$(yes_if eval 'listed core && has "$out" "Resource temporarily unavailable" &&
    has "$line" "^core [0-9]+ 1 c2port_testboard, Live"')" "$out / $line"
out=$(rmmod c2port_testboard 2>&1)
check c2port-removed "$(yes_if eval '! listed c2port_testboard && [ -z "$(ls /sys/class/c2port)" ] &&
    logged "C2 port testboard removed"')" "$out $(ls /sys/class/c2port)"
out=$(rmmod core 2>&1)
check rmmod-core "$(yes_if eval '! listed core && [ ! -e /sys/class/c2port ]')" "$out $(ls /sys/class)"

# ---- 8255 digital I/O ----------------------------------------------------------
out=$(modprobe ppidaq 2>&1)
check modprobe-ppidaq "$(yes_if eval 'listed ostrel && listed ppidaq && logged "ppidaq: module is from the staging directory"')" \
    "$out $(cat /proc/modules)"
out=$(modprobe ppidaq_testboard base0=0x2300 base1=0x2310 2>&1)
check modprobe-board "$(yes_if eval 'listed ppidaq_testboard &&
    logged "ppidaq_testboard: stand-alone attach: 0, 2 subdevices"')" "$out $(dmesg | grep ppidaq)"
io=$(cat /proc/ioports)
check standalone-regions "$(yes_if eval 'has "$io" "2300-2303 : ppidaq" && has "$io" "2310-2313 : ppidaq"')" "$io"
b=/sys/module/ppidaq_testboard/parameters
check all-inputs "$(yes_if [ "$(cat $b/control) $(cat $b/dio)" = "155 000000" ])" "$(cat $b/control) $(cat $b/dio)"
# Directions by group: each step's direction word and control word.
for step in "3 out 0000ff 139" "18 out 0f00ff 138" "9 out 0fffff 136" "23 out ffffff 128" \
            "0 in ffff00 144" "16 in f0ff00 145"; do
    set -- $step
    echo "$1 $2" > $b/dio
    check "dio-$1-$2" "$(yes_if [ "$(cat $b/dio) $(cat $b/control)" = "$3 $4" ])" "$(cat $b/dio) $(cat $b/control)"
done
out=$( (echo "30 out" > $b/dio) 2>&1)
check dio-bad-channel "$(yes_if has "$out" "Invalid argument")" "$out"
# Bits: outputs read back their latch, inputs the pins; only the ports in
# the mask are written.
echo 0x332211 > $b/pins
echo "100000 100000" > $b/bits
check bits-port-c "$(yes_if [ "$(cat $b/written) $(cat $b/latch) $(cat $b/bits)" = "C 1048576 130011" ])" \
    "$(cat $b/written) $(cat $b/latch) $(cat $b/bits)"
echo "00ff01 00a5ff" > $b/bits
check bits-ports-ab "$(yes_if [ "$(cat $b/written) $(cat $b/bits)" = "AB 13a511" ])" "$(cat $b/written) $(cat $b/bits)"
# Interrupts: port A and B make one sample each, and each ends a scan.
echo 0x00c2b1 > $b/pins
echo 3 > $b/irq
check irq-samples "$(yes_if [ "$(cat $b/samples)" = "a5b1 a5b1 a5b1 events 3" ])" "$(cat $b/samples)"

out=$(rmmod ppidaq 2>&1; rmmod ostrel 2>&1)
check rmmod-ppidaq-in-use "$(yes_if eval 'listed ppidaq && listed ostrel &&
    [ $(echo "$out" | grep -c "Resource temporarily unavailable") = 2 ]')" "$out"
out=$(rmmod ppidaq_testboard 2>&1)
io=$(cat /proc/ioports)
check standalone-released "$(yes_if eval '! listed ppidaq_testboard && ! has "$io" ": ppidaq"')" "$out $io"
out=$(rmmod ppidaq 2>&1; rmmod ostrel 2>&1)
check rmmod-in-order "$(yes_if eval '! listed ppidaq && ! listed ostrel && [ -z "$(cat /proc/modules)" ]')" \
    "$out $(cat /proc/modules)"

[ $fail = 0 ] && echo "drvmodapplets: all passed"
exit $fail
