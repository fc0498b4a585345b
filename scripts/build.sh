#!/bin/sh
# Installs what is missing, configures and builds everything into build/,
# with as many jobs as processors this process may run on (TOVRA_JOBS
# overrides).
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build -j "${TOVRA_JOBS:-$(nproc)}"
