#!/bin/sh
# Installs what is missing, configures and builds everything into build/.
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build
