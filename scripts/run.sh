#!/bin/sh
# Builds Tovra and boots it under QEMU with the serial console on this
# terminal. Arguments are added to the kernel command line; without
# programs among them the first program starts busybox's shell on this
# terminal, and "exit" at its prompt ends QEMU. Ctrl-A X ends QEMU at any
# time; so does the timeout (TOVRA_TIMEOUT seconds, default 600).
# Switches, before the kernel arguments:
#   --gdb       QEMU starts halted and waits for gdb on localhost:1234
#               (TOVRA_GDB_PORT); see the README for the command that attaches.
#   --test      boot the test image instead, e.g. `--test ktest=percpu`.
#   --no-build  boot what the build directory holds, without building.
# Environment: TOVRA_MEMORY (MiB, default 256), TOVRA_QEMU_ARGS (more QEMU
# arguments, e.g. "-smp 2"), TOVRA_BUILD_DIR (default build; with
# --no-build), TOVRA_EXTRA_INITRD (a folder, or a cpio archive, to add to
# the initial RAM file system).
# The exit status is QEMU's: the first program ends the machine through the
# exit device, which exits with 2 * its status + 1 (1: the shell exited 0,
# or all programs passed); 124 at the timeout.
set -e
cd "$(dirname "$0")/.."
gdb=""
build=1
image=tovra.img
symbols=vmtovra
extra=""
while [ $# -gt 0 ]; do
    case "$1" in
    --gdb)      gdb=1; extra="$extra -gdb tcp:localhost:${TOVRA_GDB_PORT:-1234} -S"; shift ;;
    --test)     image=tovra-test.img symbols=vmtovra-test; shift ;;
    --no-build) build=""; shift ;;
    --)         shift; break ;;
    *)          break ;;
    esac
done
dir=build
if [ -n "$build" ]; then
    ./scripts/build.sh
else
    dir=${TOVRA_BUILD_DIR:-build}
fi
initrd=$dir/tovra-initramfs-busybox.cpio
if [ -n "$TOVRA_EXTRA_INITRD" ]; then
    # The busybox archive ends in a compressed one: the next archive must
    # start on a 4-byte boundary, or the kernel takes it for junk after
    # the compressed data.
    out=$dir/tovra-initramfs-extra.cpio
    cp "$initrd" "$out"
    head -c $(( (4 - $(wc -c < "$out") % 4) % 4 )) /dev/zero >> "$out"
    if [ -d "$TOVRA_EXTRA_INITRD" ]; then
        (cd "$TOVRA_EXTRA_INITRD" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort |
             cpio -o -H newc -R 0:0 --quiet) >> "$out"
    elif [ -f "$TOVRA_EXTRA_INITRD" ]; then
        cat "$TOVRA_EXTRA_INITRD" >> "$out"
    else
        echo "run: TOVRA_EXTRA_INITRD=$TOVRA_EXTRA_INITRD is neither a folder nor a file" >&2
        exit 2
    fi
    initrd=$out
fi
[ -z "$gdb" ] || echo "run: QEMU waits for gdb: gdb -ex 'target remote :${TOVRA_GDB_PORT:-1234}' $dir/$symbols" >&2
# The exit device lets the first program end the machine ("exit" at the
# shell's prompt) with its outcome as QEMU's status; without it init ends
# the machine with reboot(2), an ACPI power-off, whose status says nothing.
# shellcheck disable=SC2086
exec timeout --foreground "${TOVRA_TIMEOUT:-600}" qemu-system-i386 \
    -kernel "$dir/$image" -initrd "$initrd" \
    -append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 $*" \
    -m "${TOVRA_MEMORY:-256}" -nographic -no-reboot \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 $extra ${TOVRA_QEMU_ARGS:-}
