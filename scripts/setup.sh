#!/bin/sh
# Installs, with apt-get, only the packages the build and tests need that are missing.
# Idempotent: a second run installs nothing.
set -e
PKGS="qemu-system-x86 qemu-user g++-multilib cmake ninja-build cpio googletest python3 console-data ccache"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "setup: installing$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends $missing
