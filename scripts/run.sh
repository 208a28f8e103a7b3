#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${GLIMTIDE_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMTIDE_BUILD_TESTS=OFF "$@"
cmake --build "$build_dir" --parallel "$(nproc)"
exec "$build_dir/KorvessaGlimtide"
