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
#   scripts/profile.sh -s [LINES]   start-up as the startup_work_128M row
#       counts it (the start-up boot at 128 MiB, its own archive): from the
#       boot head's processor check to the start of the benchmarks; the
#       waits the row leaves out (busy delays, calibration loops) are folded
#       into one line by their functions' names, so the rest is close to
#       the row but not exact (interrupts taken during a wait count)
#   scripts/profile.sh -i [LINES [FUNCS [FUNCTION]]]   the same boot by init
#       call: each call's instructions less those waits, the largest first,
#       with its FUNCS (default 3) costliest functions; the work before,
#       between and after the calls on lines of their own. With FUNCTION,
#       that kernel function's calls instead (their instructions with all
#       they call, summed, if it never runs inside itself; a tail call out
#       of it counts up to the next call)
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
initrd=build/tovra-initramfs.cpio mem=1024 split= calls= named=
if [ "$1" = -s ] || [ "$1" = -i ]; then
    lines=${2:-40}
    # The row starts in the boot head's processor check, before paging, at
    # the kernel's physical address.
    on=$(printf '%x' $((0x$(addr "$kernel" '^default_entry$') - 0xc0000000)))
    off=$(addr "$kernel" '^kbench_run_selected$')
    ops=1 nth=1 sel=startup initrd=build/tovra-bench-startup.cpio mem=128
    if [ "$1" = -i ]; then
        # Segments start at the calls' entry and at the returns to their
        # callers; the table gives the calls in the order they run.
        func=${4:-do_one_initcall}
        entry=$(addr "$kernel" "^$func\$")
        [ -n "$entry" ] || { echo "profile: no function $func in $kernel" >&2; exit 1; }
        split=$entry$(objdump -d --no-show-raw-insn "$kernel" |
            awk -v c="<$func>" 'r { sub(":", "", $1); printf ":%s", $1; r = 0 }
                                $NF == c && $(NF-2) == "call" { r = 1 }')
        if [ "$func" = do_one_initcall ]; then
            from=$(addr "$kernel" '^__initcall_start$') to=$(addr "$kernel" '^__initcall_end$')
            calls=$(objdump -s --start-address=0x$from --stop-address=0x$to "$kernel" |
                awk 'NF > 2 && $1 ~ /^[0-9a-f]+$/ { for (i = 2; i <= 5 && i < NF; i++) print $i }' |
                sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/' | tr '\n' ' ')
        else
            named=$func
        fi
        ops="$entry:${3:-3}"
    fi
elif [ "$1" = -u ]; then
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
    -initrd "$initrd" \
    -append "earlyprintk=serial,ttyS0,115200 quiet kbench=$sel" -m "$mem" -smp 1 \
    -icount shift=0,sleep=off -rtc base=2026-01-01T00:00:00,clock=vm -display none -serial stdio -monitor none \
    -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -plugin "$plugin,on=$on,off=$off,nth=$nth,out=$out${split:+,split=$split}" </dev/null >/dev/null 2>&1 || true
grep -q . "$out" || { echo "profile: the window never closed" >&2; exit 1; }
[ -z "$PROFILE_RAW" ] || cp "$out" "$PROFILE_RAW"
# Folds addresses by the nearest symbol below them: the kernel's at and
# above 0xc0000000, the user program's under it (the start-up profile has
# no user code: its low addresses are the kernel's before paging).
{ nm -n "$kernel" | awk '{ print "K", $1, $3 }'
  nm -nC "$ubench" | awk '{ $2 = ""; print "U", $0 }'
  [ -z "$calls" ] || echo "C $calls"
  [ -z "$named" ] || echo "F $named"
  cat "$out"; } | python3 -c '
import bisect, re, sys
ops, lines, low = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "K"
# The start-up waits the row leaves out, by the functions that spin in them.
waits = re.compile(r"^(delay_tsc|delay_loop|__const_udelay|__udelay|__delay|"
                   r".*lapic_cal_wait.*|init_acpi_pm_clocksource|acpi_pm_read|"
                   r"hpet_alloc\.cold|native_calibrate_tsc)$")
syms = {"K": [], "U": []}
calls, segs = [], []
for l in sys.stdin:
    f = l.split()
    if not f:
        continue
    if f[0] == "#":
        if len(f) == 3 and f[1] == "segment":
            segs.append((int(f[2], 16), {}))
        continue
    if f[0] in syms:
        syms[f[0]].append((int(f[1], 16), " ".join(f[2:])))
    elif f[0] == "C":
        calls = [int(a, 16) for a in f[1:]]
    elif f[0] == "F":
        calls = f[1]
    else:
        if not segs:
            segs.append((0, {}))
        pc, n = int(f[0], 16), int(f[1])
        if low and pc < 0xc0000000:
            pc += 0xc0000000
        c = segs[-1][1]
        c[pc] = c.get(pc, 0) + n
tabs = {k: (sorted(v), [a for a, _ in sorted(v)]) for k, v in syms.items()}
def name_of(pc):
    k = "K" if pc >= 0xc0000000 else "U"
    s, a = tabs[k]
    i = bisect.bisect_right(a, pc) - 1
    name = s[i][1] if i >= 0 else "?"
    return "[u] " + name if k == "U" else name
def fold(counts):
    by = {}
    for pc, n in counts.items():
        name = name_of(pc)
        if low and waits.match(name):
            name = "[start-up waits]"
        by[name] = by.get(name, 0) + n
    return by
def top(by, n):
    return sorted(by.items(), key=lambda x: -x[1])[:n]
if ":" not in ops:
    counts = {}
    for _, c in segs:
        for pc, n in c.items():
            counts[pc] = counts.get(pc, 0) + n
    by = fold(counts)
    ops = float(ops)
    if low:
        print("%-60s %10d" % ("[start-up waits] (not in the total)", by.pop("[start-up waits]", 0)))
    total = sum(by.values())
    print("%-60s %10.1f" % ("total per operation", total / ops))
    for name, n in top(by, lines):
        print("%-60s %10.1f %5.1f%%" % (name[:60], n / ops, 100.0 * n / total))
    sys.exit(0)
# By init call: a segment that starts at the entry is the next call of the
# table; the others are the work outside the calls.
entry, funcs = (int(x, 16) if i == 0 else int(x) for i, x in enumerate(ops.split(":")))
rows, waited, seen = {}, 0, 0
for start, c in segs:
    by = fold(c)
    waited += by.pop("[start-up waits]", 0)
    if isinstance(calls, str):
        key = calls if start == entry else "[outside %s]" % calls
        seen += start == entry
    elif start == entry:
        key = name_of(calls[seen]) if seen < len(calls) else "?"
        seen += 1
    elif seen == 0:
        key = "[before the init calls]"
    elif seen == len(calls):
        key = "[after the init calls]"
    else:
        key = "[between the init calls]"
    r = rows.setdefault(key, {})
    for k, n in by.items():
        r[k] = r.get(k, 0) + n
total = sum(sum(r.values()) for r in rows.values())
print("%-50s %10d" % ("work (less the waits)", total))
print("%-50s %10d" % ("[start-up waits]", waited))
print("%-50s %10d" % ("calls" if isinstance(calls, str) else "init calls run", seen))
for key, r in sorted(rows.items(), key=lambda x: -sum(x[1].values()))[:lines]:
    n = sum(r.values())
    print("%-50s %10d %5.1f%%  %s" % (key[:50], n, 100.0 * n / total,
          ", ".join("%s %d" % (k, v) for k, v in top(r, funcs))))
' "$ops" "$lines" "$([ "$sel" = startup ] && echo K || echo U)"
