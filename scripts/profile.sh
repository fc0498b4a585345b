#!/bin/sh
# Where one benchmark row's instructions go: boots the benchmark image as
# scripts/bench.sh does (-icount, one CPU) with an instruction-counting QEMU
# plugin (tools/profile_plugin.c) and prints the row's instructions per
# operation folded by function, through the kernel's and the user benchmark
# program's own symbol tables.
#   scripts/profile.sh ROW [LINES]        an in-kernel row (a KBENCH case):
#       the measured run, from the case's second entry (the first is the
#       warm-up) to its report; PROFILE_SEL=ROWS boots with that selection
#       (the rows run before it in the order of a whole run leave the state
#       it starts from)
#   scripts/profile.sh -u FUNC OPS [LINES]   a user row: the second timed run
#       of the usr/bench function FUNC (its first is the warm-up), between
#       its two time-stamp readings, divided by OPS operations; a FUNC that
#       several rows share (byte_ping) takes PROFILE_NTH=N, its N-th run
# Uses an existing build (scripts/bench.sh or ./scripts/build.sh first).
set -e
cd "$(dirname "$0")/.."
kernel=build/vmtovra-bench
ubench=build/usr/ubench
plugin=build/profile_plugin.so
[ -f "$plugin" ] && [ "$plugin" -nt tools/profile_plugin.c ] ||
    cc -O2 -shared -fPIC -Wall -o "$plugin" tools/profile_plugin.c
out=$(mktemp)
trap 'rm -f "$out"' EXIT
addr() { nm "$1" | awk -v re="$2" '$3 ~ re { print $1; exit }'; }
if [ "$1" = -u ]; then
    func=$2 ops=$3 lines=${4:-40}
    sym=$(nm "$ubench" | awk -v f="$func" '$3 ~ ("[0-9]" f "E") { print $3; exit }')
    [ -n "$sym" ] || { echo "profile: no function $func in $ubench" >&2; exit 1; }
    # The function's time-stamp readings: the first opens the window, the
    # last closes it.
    reads=$(objdump -d --no-show-raw-insn "$ubench" |
        awk -v s="<$sym>:" '$2 == s { on = 1; next } on && /^$/ { exit }
                            on && $2 == "rdtsc" { sub(":", "", $1); print $1 }')
    on=$(echo "$reads" | head -n 1) off=$(echo "$reads" | tail -n 1)
    nth=${PROFILE_NTH:-2} sel=user_programs
else
    row=$1 lines=${2:-40}
    on=$(addr "$kernel" "kbench_fn_${row}m\$")
    off=$(addr "$kernel" '^kbench_report$')
    [ -n "$on" ] || { echo "profile: no row $row in $kernel" >&2; exit 1; }
    # The measured run of kbench_iterations: its entry clears what the
    # warm-up counted.
    ops=20000 nth=1 sel=${PROFILE_SEL:-$row}
fi
timeout "${TOVRA_TIMEOUT:-600}" qemu-system-i386 -kernel build/tovra-bench.img \
    -initrd build/tovra-initramfs.cpio \
    -append "earlyprintk=serial,ttyS0,115200 quiet kbench=$sel" -m 1024 -smp 1 \
    -icount shift=0,sleep=off -display none -serial stdio -monitor none \
    -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -plugin "$plugin,on=$on,off=$off,nth=$nth,out=$out" </dev/null >/dev/null 2>&1 || true
grep -q . "$out" || { echo "profile: the window never closed" >&2; exit 1; }
[ -z "$PROFILE_RAW" ] || cp "$out" "$PROFILE_RAW"
# Folds addresses by the nearest symbol below them: the kernel's at and
# above 0xc0000000, the user program's under it.
{ nm -n "$kernel" | awk '{ print "K", $1, $3 }'
  nm -nC "$ubench" | awk '{ $2 = ""; print "U", $0 }'
  cat "$out"; } | python3 -c '
import bisect, sys
ops, lines = float(sys.argv[1]), int(sys.argv[2])
syms = {"K": [], "U": []}
counts = {}
for l in sys.stdin:
    f = l.split()
    if not f or f[0] == "#":
        continue
    if f[0] in syms:
        syms[f[0]].append((int(f[1], 16), " ".join(f[2:])))
    else:
        pc, n = int(f[0], 16), int(f[1])
        counts[pc] = counts.get(pc, 0) + n
tabs = {k: (sorted(v), [a for a, _ in sorted(v)]) for k, v in syms.items()}
by = {}
for pc, n in counts.items():
    k = "K" if pc >= 0xc0000000 else "U"
    s, a = tabs[k]
    i = bisect.bisect_right(a, pc) - 1
    name = s[i][1] if i >= 0 else "?"
    if k == "U":
        name = "[u] " + name
    by[name] = by.get(name, 0) + n
total = sum(by.values())
print("%-60s %10.1f" % ("total per operation", total / ops))
for name, n in sorted(by.items(), key=lambda x: -x[1])[:lines]:
    print("%-60s %10.1f %5.1f%%" % (name[:60], n / ops, 100.0 * n / total))
' "$ops" "$lines"
