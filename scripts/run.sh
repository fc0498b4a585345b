#!/bin/sh
# Builds Tovra and boots it under QEMU with the serial console on this
# terminal. Arguments are added to the kernel command line; without
# programs among them the first program starts busybox's shell on this
# terminal, and "exit" at its prompt ends QEMU. Ctrl-A X ends QEMU at any
# time; so does the timeout (TOVRA_TIMEOUT seconds, default 600).
# Switches, before the kernel arguments:
#   --gdb   QEMU starts halted and waits for gdb on localhost:1234
#           (TOVRA_GDB_PORT); see the README for the command that attaches.
#   --test  boot the test image instead, e.g. `--test ktest=percpu`; QEMU
#           exits when the suites are done.
set -e
cd "$(dirname "$0")/.."
image=build/tovra.img
symbols=build/vmtovra
gdb=""
extra=""
while [ $# -gt 0 ]; do
    case "$1" in
    --gdb)  gdb=1; extra="$extra -gdb tcp:localhost:${TOVRA_GDB_PORT:-1234} -S"; shift ;;
    --test) image=build/tovra-test.img symbols=build/vmtovra-test
            extra="$extra -device isa-debug-exit,iobase=0xf4,iosize=0x04"; shift ;;
    --)     shift; break ;;
    *)      break ;;
    esac
done
./scripts/build.sh
[ -z "$gdb" ] || echo "run: QEMU waits for gdb: gdb -ex 'target remote :${TOVRA_GDB_PORT:-1234}' $symbols" >&2
# shellcheck disable=SC2086
exec timeout --foreground "${TOVRA_TIMEOUT:-600}" qemu-system-i386 \
    -kernel "$image" -initrd build/tovra-initramfs-busybox.cpio \
    -append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 $*" \
    -m "${TOVRA_MEMORY:-256}" -nographic -no-reboot $extra
