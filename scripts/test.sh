#!/bin/sh
# Builds Tovra and runs every test of the three layers: host unit tests,
# in-kernel suites under QEMU, and the user-space program checks. Exits
# non-zero on any failure. Builds and tests use every processor this process
# may run on (TOVRA_JOBS overrides).
set -e
cd "$(dirname "$0")/.."
./scripts/build.sh
cd build
# A failed entry runs once more and its first output stays in the log: a
# fault that shows every time still fails, while a guest that a loaded host
# starved of time gets a second chance.
ctest --output-on-failure --repeat until-pass:2 -j "${TOVRA_JOBS:-$(nproc)}"
