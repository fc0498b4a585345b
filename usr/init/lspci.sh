# The distribution's lspci on /sys/bus/pci: "lspci -vvv" turned into the
# listing the test runner compares with the emulator's "info pci" (IDs,
# subsystem, pin, bridge bus ranges, mapped BARs), whose verdict comes back
# in COM1's scratch register; capabilities the emulated devices are known to
# carry; and "lspci -t" showing every function and each bridge's bus range.
# Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/lspci.sh
bb=/bin/busybox
fail=0
ok() { echo "lspci: ok $1"; }
bad() { echo "lspci: FAIL $1"; fail=1; }
verbose=$(/usr/bin/lspci -vvv -n 2>/tmp/lspci.err) || bad "lspci -vvv exit status"
tree=$(/usr/bin/lspci -t 2>>/tmp/lspci.err) || bad "lspci -t exit status"
echo "$verbose"
echo "$tree"
$bb cat /tmp/lspci.err

# One line a function: "bb:dd.f vvvv:dddd sub=... pin=X bus=SS-UU barN=kind:start-end".
# BARs without decoding ([disabled]), set up by the kernel alone
# ([virtual]) or at fixed legacy ports (IDE) are not the emulator's.
listing=$(echo "$verbose" | $bb awk '
function hexval(h,   i, v) {
    v = 0
    for (i = 1; i <= length(h); i++)
        v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
    return v
}
# start + size - 1 as "0x..." without leading zeros, exact past 32 bits:
# the low 28 bits apart.
function bar_end(start, size,   hi, lo) {
    if (length(start) > 7) {
        hi = hexval(substr(start, 1, length(start) - 7))
        lo = hexval(substr(start, length(start) - 6))
    } else {
        hi = 0
        lo = hexval(start)
    }
    lo += size - 1
    hi += int(lo / 268435456)
    lo = lo % 268435456
    return hi ? sprintf("0x%x%07x", hi, lo) : sprintf("0x%x", lo)
}
function bytes(s,   n, unit) {
    n = s + 0
    unit = substr(s, length(s))
    if (unit == "K") n *= 1024
    else if (unit == "M") n *= 1048576
    else if (unit == "G") n *= 1073741824
    return n
}
# Bridges show a subsystem only through a capability, which the emulator
# does not list.
function flush() {
    if (fn != "") {
        if (!bridge) line = line " sub=" (subsys == "" ? "0000:0000" : subsys)
        print fn " " ids line
    }
    fn = ""
}
# Whether the kernel keeps resource n of the function at a fixed place
# (IORESOURCE_PCI_FIXED in the flags of its "resource" file).
function fixed(n,   file, l, i, f) {
    file = "/sys/bus/pci/devices/0000:" fn "/resource"
    i = 0
    f = ""
    while ((getline l < file) > 0) {
        if (i++ == n) f = l
    }
    close(file)
    split(f, w, " ")
    return int(hexval(substr(w[3], length(w[3]) - 1)) / 16) % 2
}
/^([0-9a-f]+:)?[0-9a-f]+:[0-9a-f]+\.[0-7] / {
    flush()
    fn = $1
    if (fn ~ /^[0-9a-f]+:[0-9a-f]+:[0-9a-f]+\./) {
        if (fn !~ /^0000:/) { fn = ""; next }
        fn = substr(fn, 6)
    }
    ids = $3; line = ""; bridge = 0; subsys = ""
    next
}
fn == "" { next }
/^\tSubsystem: / { subsys = $2; next }
/^\tInterrupt: pin / { line = line " pin=" $3; next }
/^\tBus: primary=/ {
    split($0, f, /[=,]/)
    line = line " bus=" f[4] "-" f[6]
    bridge = 1
    next
}
/^\tRegion [0-9]+: / {
    if ($0 ~ /\[disabled\]|\[virtual\]|<unassigned>|<ignored>/) next
    n = $2; sub(/:/, "", n)
    if (fixed(n)) next
    match($0, /\[size=[0-9]+[KMG]?\]/)
    size = bytes(substr($0, RSTART + 6, RLENGTH - 7))
    if ($3 == "I/O") { kind = "io"; start = $6 }
    else {
        start = $5
        kind = ($0 ~ /64-bit/) ? "mem64" : "mem32"
        if ($0 ~ / prefetchable/) kind = kind "p"
    }
    line = line " bar" n "=" kind ":" bar_end(start, 1) "-" bar_end(start, size)
    next
}
END { flush() }')
[ -n "$listing" ] || bad "no functions in lspci -vvv"
# The runner answers in COM1's scratch register: 0x5a same, 0xa5 different.
printf '\000' | $bb dd of=/dev/port bs=1 seek=1023 count=1 conv=notrunc 2>/dev/null
echo "$listing" | while read -r l; do echo "KTEST PCI-DEV $l"; done
echo "KTEST PCI-CHECK 0x3ff"
verdict=""
i=0
while [ $i -lt 600 ]; do
    verdict=$($bb dd if=/dev/port bs=1 skip=1023 count=1 2>/dev/null | $bb od -An -tx1 | $bb tr -d ' ')
    [ "$verdict" = 5a ] || [ "$verdict" = a5 ] && break
    $bb sleep 0.1
    i=$((i + 1))
done
if [ "$verdict" = 5a ]; then ok "same tree as info pci"; else bad "tree differs from info pci ($verdict)"; fi

# Capabilities of the emulated devices: edu signals by MSI; a PCI Express
# root port says so; a function's "Cap+" status and its capability lines agree.
caps_of() {    # caps_of VENDOR:DEVICE: the capability lines of its functions
    echo "$verbose" | $bb awk -v id="$1" '/^[0-9a-f]/ { on = ($3 == id) } on && /Capabilities: \[/'
}
if echo "$listing" | $bb grep -q " 1234:11e8"; then
    caps_of 1234:11e8 | $bb grep -q "MSI: Enable" && ok "edu MSI" || bad "edu MSI capability"
fi
if echo "$listing" | $bb grep -q " 1b36:000c"; then
    caps_of 1b36:000c | $bb grep -q "Express (v2) Root Port" && ok "root port" ||
        bad "root port's Express capability"
fi
mismatch=$(echo "$verbose" | $bb awk '
/^[0-9a-f]/ { if (fn != "" && capplus != ncaps) print fn; fn = $1; capplus = 0; ncaps = 0 }
/^\tStatus: Cap\+/ { capplus = 1 }
/^\tCapabilities: \[/ { ncaps = 1 }
END { if (fn != "" && capplus != ncaps) print fn }')
[ -z "$mismatch" ] && ok "capability lists follow Cap+" || bad "Cap+ and capability lines differ: $mismatch"

# The tree: each function once, and every bridge with its secondary bus
# range ("-[SS]-" or "-[SS-UU]-").
n_verbose=$(echo "$listing" | $bb wc -l)
n_tree=$(echo "$tree" | $bb grep -o '[0-9a-f][0-9a-f]\.[0-7]' | $bb wc -l)
[ "$n_verbose" = "$n_tree" ] && ok "tree has $n_tree functions" ||
    bad "tree has $n_tree functions, lspci -vvv $n_verbose"
for range in $(echo "$listing" | $bb grep -o 'bus=[0-9a-f]*-[0-9a-f]*' | $bb sed 's/bus=//'); do
    lo=${range%-*}
    hi=${range#*-}
    if [ "$lo" = "$hi" ]; then want="-\[$lo\]-"; else want="-\[$lo-$hi\]-"; fi
    echo "$tree" | $bb grep -q -- "$want" && ok "bridge to $range" || bad "no bridge to $range in the tree"
done

[ $fail = 0 ] && echo "lspci: all passed" || echo "lspci: some failed"
exit $fail
