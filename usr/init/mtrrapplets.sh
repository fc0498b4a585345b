# Shell lines written to /proc/mtrr: a range added and shown, lines the
# kernel refuses, and the range deleted again with "disable=". Run by the
# normal image's init, which has mounted /proc, on a processor with the
# registers (the emulator's pentium3):
#   run=/bin/busybox,sh,/tests/mtrrapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "mtrrapplets: ok $1"
    else
        echo "mtrrapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
f=/proc/mtrr

before=$(grep -c . $f)
echo "base=0xa0000000 size=0x10000 type=write-combining" > $f
check add "$(yes_if [ $? = 0 ])" "refused"
line=$(grep "base=0x0a0000000" $f)
check shown "$(yes_if has "$line" '^reg[0-9][0-9]: base=0x0a0000000 \( 2560MB\), size=   64KB, count=1: write-combining$')" "$line"
reg=$(echo "$line" | cut -c4-5)
reg=$(expr "$reg" + 0)

# Each refused: not a 4 KiB multiple, an unknown type, no size, not a
# power of two, a type mismatch inside the range, an empty register.
for l in "base=0xa0000800 size=0x1000 type=uncachable" \
         "base=0xa0200000 size=0x1000 type=write-backs" \
         "base=0xa0200000 type=write-back" \
         "base=0xa0200000 size=0x3000 type=write-back" \
         "base=0xa0000000 size=0x1000 type=write-back" \
         "disable=63"; do
    echo "$l" > $f 2>/dev/null
    check "refused: $l" "$(yes_if [ $? != 0 ])" "taken"
done
check "nothing else changed" "$(yes_if [ $(grep -c . $f) = $((before + 1)) ])" "$(cat $f)"

echo "disable=$reg" > $f
check disable "$(yes_if [ $? = 0 ])" "refused"
check gone "$(yes_if [ $(grep -c base=0x0a0000000 $f) = 0 ])" "$(cat $f)"
echo "disable=$reg" > $f 2>/dev/null
check "disable again" "$(yes_if [ $? != 0 ])" "taken"
check "as before" "$(yes_if [ $(grep -c . $f) = $before ])" "$(cat $f)"

[ $fail = 0 ] && echo "mtrrapplets: all passed"
exit $fail
