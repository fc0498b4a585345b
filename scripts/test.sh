#!/bin/sh
# Builds Tovra and runs every test of the three layers: host unit tests,
# in-kernel suites under QEMU, and the user-space program checks. Exits
# non-zero on any failure. Builds and tests use every processor this process
# may run on (TOVRA_JOBS overrides).
set -e
cd "$(dirname "$0")/.."
./scripts/build.sh
cd build
ctest --output-on-failure -j "${TOVRA_JOBS:-$(nproc)}"
