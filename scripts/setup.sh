#!/bin/sh
# Installs, with apt-get, only the packages the build and tests need that are missing,
# then fetches and builds what comes from outside the tree (scripts/deps.sh).
# Idempotent: a second run installs and builds nothing.
set -e
# The compression programs pack the initial RAM file system in every format;
# the partitioning tools write the partition-table test images; the
# compression and crypto libraries check the self-test vectors
# (tools/testdata/testmgr_vectors.py, run by a host test); the host's ESP
# peer of the IPsec tests seals and opens with python3's cryptography
# package (tools/esppeer.py).
PKGS="qemu-system-x86 qemu-user g++-multilib cmake ninja-build cpio googletest python3 console-data ccache
      gzip bzip2 xz-utils lzop lz4 fdisk gdisk parted liblzo2-2 libbotan-2-19 libtomcrypt1 libgcrypt20
      python3-cryptography"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq || true
    $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
"$(dirname "$0")/deps.sh" >/dev/null
