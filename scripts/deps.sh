#!/bin/sh
# Brings what the kernel links and the test images carry from outside the
# tree, into a cache directory that outlives the checkout, and prints that
# directory:
#  - the compression libraries (zlib with deflate, liblzma of xz-utils, LZ4, LZO, bzip2)
#    from Debian's source packages, built for the kernel: 32-bit,
#    freestanding, no libc (the kernel provides the string functions), no
#    heap (each library allocates from its caller's workspace);
#  - busybox, the statically linked i386 package, for the user-space tests;
#  - the distribution's i386 C library with a few dynamically linked
#    programs (bash, coreutils, grep, sed, stress-ng for the memory tests,
#    strace and the minimal build of gdb for the tracing tests, pciutils'
#    lspci for the PCI tests, keyutils' keyctl for the key tests, trace-cmd
#    as an independent reader of the tracing files, rt-tests' cyclictest
#    for the wake-up latency tracer, iputils' ping for ICMPv6 ping sockets,
#    the Python interpreter for the C library's resolver, with its standard
#    library and test suite for the event loop's tests) and the
#    libraries they need, unpacked under glibc/
#    (documentation and character-set modules left out), for the tests that
#    run them.
# A second run finds the result and returns at once. Nothing lands in the
# tree. TOVRA_DEPS_DIR overrides the directory.
set -e
here=$(cd "$(dirname "$0")" && pwd)
base=${TOVRA_DEPS_DIR:-${TOVRA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}}/tovra-deps}
CC=${CC:-gcc}
# A change to this script, its headers or the compiler builds afresh.
key=$( (cat "$here/deps.sh" "$here"/deps/include/*; $CC --version) | sha1sum | cut -c1-16)
out=$base/$key
if [ -f "$out/done" ]; then
    echo "$out"
    exit 0
fi
mkdir -p "$base"
# One builder at a time; the others wait and take its result.
exec 9>"$base/.lock"
flock 9
if [ -f "$out/done" ]; then
    echo "$out"
    exit 0
fi
work=$(mktemp -d "$base/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log
echo "deps: fetching and building the compression libraries, busybox and the C library's programs into $out" >&2

# Debian's registry through apt with a private configuration: the system's
# sources and package state stay untouched, no foreign architecture needs
# adding, and no step needs root.
. /etc/os-release
suite=${VERSION_CODENAME:-bookworm}
fetch() {   # fetch DIR LIST-LINE APT-OPTIONS... -- APT-ARGS...
    d=$1; line=$2; shift 2
    mkdir -p "$d/lists/partial" "$d/cache"
    echo "$line" > "$d/sources.list"
    opts="-o Dir::Etc::SourceList=$d/sources.list -o Dir::Etc::SourceParts=/dev/null
          -o Dir::State::Lists=$d/lists -o Dir::Cache=$d/cache -o Debug::NoLocking=1
          -o Dir::State::status=/dev/null"
    [ "$(id -u)" -ne 0 ] || opts="$opts -o APT::Sandbox::User=root"
    extra=""
    while [ "$1" != "--" ]; do extra="$extra $1"; shift; done
    shift
    # shellcheck disable=SC2086
    apt-get $opts $extra update -qq >>"$log" 2>&1
    # shellcheck disable=SC2086
    (cd "$d" && apt-get $opts $extra "$@" >>"$log" 2>&1)
}
src=$work/src
fetch "$src" "deb-src http://deb.debian.org/debian $suite main" -- \
    source --download-only zlib xz-utils lz4 lzo2 bzip2 || { cat "$log" >&2; exit 1; }
bb=$work/bb
# The C library with the programs, then the library packages they depend
# on: apt's download takes no dependencies, so its own dependency list names
# them.
PROGRAM_PKGS="libc6 bash coreutils grep sed stress-ng strace gdb-minimal pciutils keyutils trace-cmd rt-tests iputils-ping"
# blktrace: its collector and its parser read a RAM disk's block trace.
PROGRAM_PKGS="$PROGRAM_PKGS blktrace"
# python3.11-minimal: the interpreter with its core modules, whose socket
# module reaches the C library's resolver.
PROGRAM_PKGS="$PROGRAM_PKGS python3.11-minimal"
# Its standard library and test suite: the event loop's own tests (asyncio
# over TLS) run on the kernel in an image of their own.
PROGRAM_PKGS="$PROGRAM_PKGS libpython3.11-stdlib libpython3.11-testsuite"
i386="-o APT::Architecture=i386 -o APT::Architectures::=i386"
# shellcheck disable=SC2086
fetch "$bb" "deb [arch=i386] http://deb.debian.org/debian $suite main" $i386 -- \
    download busybox-static $PROGRAM_PKGS || { cat "$log" >&2; exit 1; }
# shellcheck disable=SC2086
lib_pkgs=$(apt-cache $opts $i386 depends --recurse --no-recommends --no-suggests \
               --no-conflicts --no-breaks --no-replaces --no-enhances $PROGRAM_PKGS |
           grep -E '^(lib|zlib1g)' | sort -u) || { cat "$log" >&2; exit 1; }
# shellcheck disable=SC2086
(cd "$bb" && apt-get $opts $i386 download $lib_pkgs >>"$log" 2>&1) || { cat "$log" >&2; exit 1; }
for t in "$src"/*.orig.tar.*; do
    case "$t" in *.asc) ;; *) tar -xf "$t" -C "$src" ;; esac
done

stage=$work/out
mkdir -p "$stage/lib" "$stage/include" "$stage/bin" "$work/obj"
GI=$($CC -print-file-name=include)
CFLAGS="-m32 -march=i686 -O2 -std=gnu99 -ffreestanding -nostdinc -isystem $GI -I$here/deps/include
        -fno-stack-protector -fno-pic -fno-pie -fno-common -fno-strict-aliasing
        -mno-sse -mno-sse2 -mno-mmx -mno-80387 -mpreferred-stack-boundary=2
        -fno-asynchronous-unwind-tables -fno-unwind-tables -g0 -w"
lib() {     # lib NAME DIR FLAGS -- SOURCES...
    name=$1; dir=$2; flags=$3; shift 4
    o=$work/obj/$name
    mkdir -p "$o"
    for s in "$@"; do
        # shellcheck disable=SC2086
        $CC $CFLAGS $flags -c "$dir/$s.c" -o "$o/$(echo "$s" | tr / _).o"
    done
    ar rcs "$stage/lib/lib$name.a" "$o"/*.o
}

z=$(ls -d "$src"/zlib-*/)
# Both directions: the persistent store deflates what it saves.
lib z "$z" "-DZ_SOLO -DZ_PREFIX" -- inflate inftrees inffast deflate trees adler32 crc32 zutil
cp "$z/zlib.h" "$z/zconf.h" "$stage/include/"

x=$(ls -d "$src"/xz-*/)src
xi="-DHAVE_CONFIG_H -DLZMA_API_STATIC -I$x/liblzma/api -I$x/common"
for d in common check lz lzma rangecoder simple delta; do xi="$xi -I$x/liblzma/$d"; done
lib lzma "$x/liblzma" "$xi" -- common/common common/alone_decoder common/block_decoder \
    common/block_header_decoder common/block_util common/filter_common common/filter_decoder \
    common/filter_flags_decoder common/index_hash common/stream_decoder \
    common/stream_flags_common common/stream_flags_decoder common/vli_decoder common/vli_size \
    check/check check/crc32_fast check/crc32_table check/crc64_fast check/crc64_table \
    check/sha256 lz/lz_decoder lzma/lzma_decoder lzma/lzma2_decoder simple/simple_coder \
    simple/simple_decoder simple/x86
cp -r "$x/liblzma/api/lzma.h" "$x/liblzma/api/lzma" "$stage/include/"

l=$(ls -d "$src"/lz4-*/)lib
lib lz4 "$l" "-DLZ4_STATIC_LINKING_ONLY_DISABLE_MEMORY_ALLOCATION" -- lz4
cp "$l/lz4.h" "$stage/include/"

lo=$(ls -d "$src"/lzo-*/)
lib lzo2 "$lo/minilzo" "-DLZO_CFG_FREESTANDING=1 -I$lo/include/lzo" -- minilzo
mkdir -p "$stage/include/lzo"
cp "$lo/minilzo/minilzo.h" "$lo/include/lzo/lzoconf.h" "$lo/include/lzo/lzodefs.h" "$stage/include/"
cp "$lo/include/lzo/lzoconf.h" "$lo/include/lzo/lzodefs.h" "$stage/include/lzo/"

b=$(ls -d "$src"/bzip2-*/)
lib bz2 "$b" "-DBZ_NO_STDIO" -- bzlib decompress huffman randtable crctable compress blocksort
cp "$b/bzlib.h" "$stage/include/"
# The headers above include these two, which the kernel's own include path
# lacks.
cp "$here/deps/include/limits.h" "$here/deps/include/inttypes.h" "$stage/include/"

mkdir -p "$work/bbx"
dpkg-deb -x "$bb"/busybox-static_*.deb "$work/bbx"
cp "$work/bbx/bin/busybox" "$stage/bin/busybox"

for deb in "$bb"/*.deb; do
    case "$deb" in */busybox-static_*) ;; *) dpkg-deb -x "$deb" "$stage/glibc" ;; esac
done
# The character-set modules live in the compiler's 32-bit library directory.
rm -rf "$stage/glibc/usr/share" "$stage/glibc/usr/lib/$($CC -m32 -print-multiarch)/gconv"

touch "$stage/done"
rm -rf "$out"
mv "$stage" "$out"
echo "$out"
