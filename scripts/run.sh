#!/bin/sh
# Builds Tovra and boots it under QEMU with the serial console on this
# terminal. Arguments are added to the kernel command line. Ctrl-A X ends
# QEMU; so does the timeout (TOVRA_TIMEOUT seconds, default 600).
set -e
cd "$(dirname "$0")/.."
./scripts/build.sh
exec timeout --foreground "${TOVRA_TIMEOUT:-600}" qemu-system-i386 \
    -kernel build/tovra.img -initrd build/tovra-initramfs.cpio \
    -append "earlyprintk=serial,ttyS0,115200 $*" \
    -m "${TOVRA_MEMORY:-256}" -nographic -no-reboot
