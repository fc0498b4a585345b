#!/bin/sh
# usage: ./scripts/bench.sh [NAME,...]    rows to run (default: all)
# Boots the benchmark image under QEMU with "-icount shift=0,sleep=off" on one
# CPU, where the guest's time-stamp counter counts executed instructions, and
# prints one row per benchmark: name and instructions per operation. Figures
# are exact and repeatable for one build. Not a test: nothing is judged.
# A third column gives the reference figure of each row (bench/reference.txt).
# Start-up is measured at 128 MiB, 1 GiB and 3.5 GiB, the rest at 1 GiB (high
# memory exists there). bench/README.md says what each row counts. Rows that
# need a second CPU (SMP2_ROWS) run in a -smp 2 boot of their own, rows that
# need the Q35 machine (Q35_ROWS) in a Q35 boot of their own.
set -e
usage() {
    sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"
}
# A switch is no row: it must neither build nor boot.
case "${1:-}" in
-h|--help) usage; exit 0 ;;
-*)        echo "bench: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
# As many build jobs as processors this process may run on, or TOVRA_JOBS.
ninja -C build -j "${TOVRA_JOBS:-$(nproc)}" tovra-bench.img-image initramfs initramfs_bench_startup >/dev/null
sel="${1:-all}"
# Rows that need a second CPU: measured in a -smp 2 boot (icount runs the
# CPUs in turn, so the figures stay exact), left out of the one-CPU boot.
SMP2_ROWS="wakeup_thread_on_another_cpu smp_call_function_single"
# Rows that need the Q35 machine (its MMCONFIG window): a boot of their own.
Q35_ROWS="pci_mmcfg_read_dword"
# The row of case ne2k_rx needs QEMU's NE2000 PCI card on the host frame
# peer (tools/netpeer.py): a boot of its own.
NIC_ROWS="ne2k_rx_to_packet_socket"
# The rows' boots carry QEMU's edu device for the MSI row (start-up is
# measured on the plain machine).
# Each boot's time limit follows the rows it runs (tools/bench_rows.py), so
# that a slow host loses no row; TOVRA_TIMEOUT sets one for every boot.
limit() {   # selection
    echo "${TOVRA_TIMEOUT:-$(python3 tools/bench_rows.py bench/README.md "$1" --limit)}"
}
# Every boot's real-time clock starts at one fixed date and runs on the
# instruction count: with the host's date a row moved from one boot of the
# same build to the next (the allocation row read 246 to 254).
boot() {    # memory, selection[, CPUs[, further QEMU arguments[, archive]]]
    timeout "$(limit "$2")" qemu-system-i386 -kernel build/tovra-bench.img -initrd "${5:-build/tovra-initramfs.cpio}" \
        -append "earlyprintk=serial,ttyS0,115200 quiet kbench=$2" -m "$1" -smp "${3:-1}" \
        -icount shift=0,sleep=off -rtc base=2026-01-01T00:00:00,clock=vm \
        -display none -serial stdio -monitor none \
        -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=0x04 ${4:-} </dev/null |
        tr -d '\r' | sed -n 's/^.*KBENCH //p' || true
}
out=$(mktemp)
pages=$(mktemp); trap 'rm -f "$out" "$pages"' EXIT
# Start-up boots carry a small archive of their own (the first program and
# the microcode files): unpacking the test programs is not start-up work.
for mem in 128 1024 3584; do
    boot $mem startup 1 "" build/tovra-bench-startup.cpio | { grep -v '^END' || true; } | sed "s/^\([a-z_]*\) /\1_${mem}M /" >>"$out"
done
# The start-up work each page of memory above 128 MiB adds: the 3.5 GiB and
# 128 MiB work rows' difference over the pages between them. The page
# counts themselves are not rows.
grep '^startup_ram_pages_' "$out" >"$pages" || true
sed -i '/^startup_ram_pages_/d' "$out"
awk 'FNR == NR { n[$1] = $2; next }
     { w[$1] = $2 }
     END { p = n["startup_ram_pages_3584M"] - n["startup_ram_pages_128M"]
           if (p > 0 && ("startup_work_3584M" in w) && ("startup_work_128M" in w))
               printf "startup_work_per_added_page %.1f\n",
                      (w["startup_work_3584M"] - w["startup_work_128M"]) / p }' \
    "$pages" "$out" >>"$out.add"
cat "$out.add" >>"$out"; rm -f "$out.add"
smp2_pat=$(echo $SMP2_ROWS $Q35_ROWS $NIC_ROWS | sed 's/ /\\|/g')
# The case "user_programs" runs the user benchmark program (usr/bench), whose
# rows (user_*) it reports; "block_io" measures and reports the block rows
# (direct_io_4k_random_*, buffered_seq_read_per_byte) on test disks of its
# own; "oom_kill" reports oom_kill_to_victim_exit; "crypto_per_byte" the
# SHA-1 and AES-128 rows. Their own figures mean nothing.
[ "$sel" = startup ] || boot 1024 "$sel" 1 "-device edu" |
    { grep -v -e '^END' -e '^startup' -e '^user_programs ' -e '^block_io ' -e '^oom_kill ' \
        -e '^crypto_per_byte ' -e '^ne2k_rx ' -e '^blktrace_write ' \
        -e "^\($smp2_pat\) " || true; } >>"$out"
smp2_sel=""
for row in $SMP2_ROWS; do
    case ",$sel," in *",all,"*|*",$row,"*) smp2_sel="$smp2_sel${smp2_sel:+,}$row" ;; esac
done
[ -z "$smp2_sel" ] || boot 1024 "$smp2_sel" 2 | { grep -v -e '^END' -e '^startup' || true; } >>"$out"
q35_sel=""
for row in $Q35_ROWS; do
    case ",$sel," in *",all,"*|*",$row,"*) q35_sel="$q35_sel${q35_sel:+,}$row" ;; esac
done
[ -z "$q35_sel" ] || boot 1024 "$q35_sel" 1 "-machine q35" | { grep -v -e '^END' -e '^startup' || true; } >>"$out"
case ",$sel," in
*",all,"*|*",ne2k_rx_to_packet_socket,"*)
    # The peer serves until its input closes; its port goes to QEMU.
    peer_dir=$(mktemp -d)
    mkfifo "$peer_dir/in"
    python3 tools/netpeer.py <"$peer_dir/in" >"$peer_dir/out" &
    peer=$!
    exec 9>"$peer_dir/in"
    for i in $(seq 100); do grep -q '^port' "$peer_dir/out" && break; sleep 0.1; done
    port=$(awk '/^port/ { print $2 }' "$peer_dir/out")
    boot 1024 ne2k_rx 1 "-netdev socket,id=n0,udp=127.0.0.1:$port,localaddr=127.0.0.1:0
        -device ne2k_pci,netdev=n0,mac=52:54:00:12:34:56" |
        { grep '^ne2k_rx_to_packet_socket ' || true; } >>"$out"
    exec 9>&-
    wait $peer
    rm -rf "$peer_dir" ;;
esac
# From the machine's reset to the first instruction of the first user
# program (usr/bench/ureset.cpp), at 128 MiB, on the machine that
# scripts/run.sh starts (its options, scripts/machine.sh): on one CPU and
# on four (user_reset_to_first_instruction_smp4). The startup_* rows keep
# every probe. Like them these boots carry a small archive of their own
# (the first program, ureset, and the microcode files): the test archive
# is not run.sh's, and unpacking its programs is no start-up work.
. ./scripts/machine.sh
for cpus in 1 4; do
    row=user_reset_to_first_instruction
    [ "$cpus" = 1 ] || row=${row}_smp$cpus
    case ",$sel," in *",all,"*|*",$row,"*) ;; *) continue ;; esac
    timeout "$(limit "$row")" qemu-system-i386 -kernel build/tovra-bench.img -initrd build/tovra-bench-ureset.cpio \
        -append "earlyprintk=serial,ttyS0,115200 loglevel=5 rdinit=/bin/ureset $TOVRA_MACHINE_OPTIONS" \
        -m 128 -smp $cpus -icount shift=0,sleep=off -rtc base=2026-01-01T00:00:00,clock=vm \
        -display none -serial stdio -monitor none \
        -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null |
        tr -d '\r' | sed -n "s/^.*user_reset_to_first_instruction \([0-9][0-9]*\).*$/$row \1/p" >>"$out" || true
done
# Worst-case wake-up latency: the distribution's cyclictest at priority 99
# on every CPU beside a fixed load (usr/init/rtlatency.sh), on the normal
# image, on one CPU and on two (the _smp2 rows). Its nanoseconds are
# instructions under icount. The real-time clock starts at a fixed date and
# runs on the instruction count: with the host's date the figures moved
# from one boot to the next.
for cpus in 1 2; do
    suffix=""
    [ "$cpus" = 1 ] || suffix=_smp$cpus
    rows=""
    for row in cyclictest_max_latency_under_load$suffix cyclictest_p999_latency_under_load$suffix; do
        case ",$sel," in *",all,"*|*",$row,"*) rows="$rows${rows:+,}$row" ;; esac
    done
    [ -n "$rows" ] || continue
    ninja -C build -j "${TOVRA_JOBS:-$(nproc)}" tovra.img-image initramfs_rtlatency >/dev/null
    # The boot runs 2,000 loops beside the load: five minutes more than
    # the rows' own limit.
    timeout "$(($(limit "$rows") + 300))" qemu-system-i386 -kernel build/tovra.img -initrd build/tovra-initramfs-rtlatency.cpio \
        -append "earlyprintk=serial,ttyS0,115200 quiet net=off run=/bin/busybox,sh,/tests/rtlatency.sh" \
        -m 256 -smp $cpus -icount shift=0,sleep=off -rtc base=2026-01-01T00:00:00,clock=vm \
        -display none -serial stdio -monitor none -nic none \
        -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null |
        tr -d '\r' | sed -n 's/^.*KBENCH //p' | { grep "^\($(echo "$rows" | sed 's/,/\\|/g')\) " || true; } >>"$out" || true
done
# TCP with a host peer on QEMU's user-mode network, not under icount (the
# host's side has no instruction count): the 10 MiB file's rates in MiB/s,
# busybox wget from the host responders and the host from busybox httpd,
# beside the host's own client on its loopback for scale.
case ",$sel," in
*",all,"*|*",tcp_host_download_10mib,"*)
    ninja -C build tovra.img-image initramfs_busybox >/dev/null
    log=$(mktemp)
    python3 tools/ktest_runner.py --image build/tovra.img --initrd build/tovra-initramfs-busybox.cpio \
        --append "run=/bin/busybox,sh,/tests/tcpapplets.sh,bench" --user-net --user-net-fwd 7008 \
        --user-net-tcp-fwd 8080 --memory 256 --timeout 120 --expect "tcpapplets: all passed" \
        --save-log "$log" >/dev/null || true
    sed -n -e 's/^.*tcpapplets: rate wget \([0-9]*\)$/tcp_host_download_10mib_wget_kib_per_s \1/p' \
        -e 's/^.*host-tcp get 8080: .*(\([0-9.]*\) MiB\/s); host loopback \([0-9.]*\) MiB\/s$/tcp_host_download_10mib_from_httpd_MiBps \1\ntcp_host_download_10mib_host_loopback_MiBps \2/p' \
        "$log" >>"$out"
    rm -f "$log" ;;
esac
# Rows reported in tenths (NAME_x10) get their decimal.
awk '$1 ~ /_x10$/ { sub(/_x10$/, "", $1); printf "%s %.1f\n", $1, $2 / 10; next } { print }' \
    "$out" >"$out.dec" && mv "$out.dec" "$out"
grep -q . "$out" || { echo "bench: no figures (did the image boot?)" >&2; exit 1; }
# A row asked for that no boot printed (a boot cut by its limit, a case that
# failed) is a row of its own, "missing", and the script ends non-zero.
lost=$(mktemp)
status=0
python3 tools/bench_rows.py bench/README.md "$sel" "$out" >"$lost" || status=1
# The second column: the reference figures of bench/reference.txt (see the
# README), "-" for a row without one.
printf '%-36s %-28s %s\n' name instructions-per-operation reference
awk 'FNR == NR { if ($0 !~ /^#/ && NF >= 2) ref[$1] = $2; next }
     { printf "%-36s %-28s %s\n", $1, $2, ($1 in ref) ? ref[$1] : "-" }' bench/reference.txt "$out" "$lost"
[ "$status" = 0 ] || echo "bench: $(wc -l <"$lost") rows missing" >&2
rm -f "$lost"
exit "$status"
