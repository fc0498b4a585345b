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
#   --net       an NE2000 PCI card on QEMU's user-mode network: init loads its
#               driver and takes an address, a route and a name server by
#               DHCP (TOVRA_NETDEV_OPTS: more options of the -netdev, such
#               as "hostfwd=tcp:127.0.0.1:2323-:23").
#   --screen    QEMU's window with the shell on tty1 (the kernel's console is
#               tty0, kernel messages go to the serial line too); with
#               TOVRA_VNC=:N a VNC display on port 5900+N instead.
#   --vga MODE  like --screen, in the VESA graphics mode MODE ("vga=MODE":
#               0x344 is 1024x768 at 32 bits per pixel, 0x305 the same at 8);
#               the consoles are drawn on the frame buffer.
# Environment: TOVRA_MEMORY (MiB, default 256), TOVRA_QEMU_ARGS (more QEMU
# arguments, e.g. "-smp 2"), TOVRA_BUILD_DIR (default build; with
# --no-build), TOVRA_EXTRA_INITRD (a folder, or a cpio archive, to add to
# the initial RAM file system).
# The exit status is QEMU's: the first program ends the machine through the
# exit device, which exits with 2 * its status + 1 (1: the shell exited 0,
# or all programs passed); 124 at the timeout.
set -e
cd "$(dirname "$0")/.."
usage() {
    cat <<'USAGE'
usage: ./scripts/run.sh [--gdb] [--test] [--no-build] [--net] [--screen | --vga MODE]
                        [--] [kernel options and programs...]
  --gdb       QEMU starts halted and waits for gdb on localhost:1234 (TOVRA_GDB_PORT)
  --test      boot the test image instead (e.g. --test ktest=percpu)
  --no-build  boot what the build directory (TOVRA_BUILD_DIR, default build) holds
  --net       an NE2000 PCI card on QEMU's user-mode network; init takes a DHCP lease
  --screen    QEMU's window with the shell on tty1 (TOVRA_VNC=:N for a VNC display)
  --vga MODE  the same in VESA graphics mode MODE (0x344: 1024x768x32)
  --help      this text
Words after the switches go onto the kernel command line; programs are named
as /bin/prog,arg,... or in one run=prog,arg;prog2 word. Without programs the
shell starts on this terminal. Environment: TOVRA_MEMORY (MiB, default 256),
TOVRA_TIMEOUT (s, default 600), TOVRA_QEMU_ARGS, TOVRA_NETDEV_OPTS,
TOVRA_EXTRA_INITRD (a folder or a cpio archive to add).
USAGE
}
# The options for this machine (scripts/machine.sh): probes of hardware
# QEMU's PC does not have are skipped; not for the test image, which boots
# as its test runs boot it.
. ./scripts/machine.sh
gdb=""
build=1
net=""
screen=""
vga=""
image=tovra.img
symbols=vmtovra
extra=""
while [ $# -gt 0 ]; do
    case "$1" in
    --gdb)      gdb=1; extra="$extra -gdb tcp:localhost:${TOVRA_GDB_PORT:-1234} -S"; shift ;;
    --test)     image=tovra-test.img symbols=vmtovra-test TOVRA_MACHINE_OPTIONS=""; shift ;;
    --no-build) build=""; shift ;;
    --net)      net=1; shift ;;
    --screen)   screen=1; shift ;;
    --vga)      [ $# -ge 2 ] || { echo "run: --vga needs a mode, e.g. 0x344" >&2; exit 2; }
                screen=1; vga="vga=$2"; shift 2 ;;
    -h|--help)  usage; exit 0 ;;
    --)         shift; break ;;
    # A mistyped switch must not boot and run as a program.
    --*)        echo "run: unknown option $1" >&2; usage >&2; exit 2 ;;
    *)          break ;;
    esac
done
dir=build
if [ -n "$build" ]; then
    ./scripts/build.sh
else
    dir=${TOVRA_BUILD_DIR:-build}
fi
# The busybox archive, the extra one and a fresh random seed from this
# host, which init credits to the kernel's entropy pool (tools/seedinitrd.py).
# The files go at once: the whole reaches QEMU as the open descriptor 3, and
# neither the seed nor a copy stays behind, however QEMU ends.
tmp=${TMPDIR:-/tmp}
initrd=$(mktemp "$tmp/tovra-initrd.XXXXXX")
folder=""
trap 'rm -f "$initrd" ${folder:+"$folder"}' EXIT
extra_archive=""
if [ -n "$TOVRA_EXTRA_INITRD" ]; then
    if [ -d "$TOVRA_EXTRA_INITRD" ]; then
        folder=$(mktemp "$tmp/tovra-extra.XXXXXX")
        extra_archive=$folder
        (cd "$TOVRA_EXTRA_INITRD" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort |
             cpio -o -H newc -R 0:0 --quiet) > "$extra_archive"
    elif [ -f "$TOVRA_EXTRA_INITRD" ]; then
        extra_archive=$TOVRA_EXTRA_INITRD
    else
        echo "run: TOVRA_EXTRA_INITRD=$TOVRA_EXTRA_INITRD is neither a folder nor a file" >&2
        exit 2
    fi
fi
python3 tools/seedinitrd.py "$initrd" "$dir/tovra-initramfs-busybox.cpio" ${extra_archive:+"$extra_archive"}
exec 3<"$initrd"
rm -f "$initrd" ${folder:+"$folder"}
trap - EXIT
if [ -n "$net" ]; then
    # QEMU's user-mode network: the guest is 10.0.2.15 behind the gateway
    # 10.0.2.2, which stands for this host; init takes its lease by DHCP.
    extra="$extra -netdev user,id=net0${TOVRA_NETDEV_OPTS:+,$TOVRA_NETDEV_OPTS} -device ne2k_pci,netdev=net0"
else
    # Without QEMU's default card, for which the kernel has no driver.
    extra="$extra -nic none"
fi
# The screen: the serial line stays on this terminal, /dev/console (and so
# the shell) moves to tty0, the console in front.
display="-nographic"
console=""
if [ -n "$screen" ]; then
    console="console=tty0 $vga"
    if [ -n "$TOVRA_VNC" ]; then
        display="-serial mon:stdio -vnc $TOVRA_VNC"
    else
        display="-serial mon:stdio"
    fi
fi
[ -z "$gdb" ] || echo "run: QEMU waits for gdb: gdb -ex 'target remote :${TOVRA_GDB_PORT:-1234}' $dir/$symbols" >&2
# The exit device lets the first program end the machine ("exit" at the
# shell's prompt) with its outcome as QEMU's status; without it init ends
# the machine with reboot(2), an ACPI power-off, whose status says nothing.
# shellcheck disable=SC2086
exec timeout --foreground "${TOVRA_TIMEOUT:-600}" qemu-system-i386 \
    -kernel "$dir/$image" -initrd /dev/fd/3 \
    -append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 $console $TOVRA_MACHINE_OPTIONS $*" \
    -m "${TOVRA_MEMORY:-256}" $display -no-reboot \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 $extra ${TOVRA_QEMU_ARGS:-}
