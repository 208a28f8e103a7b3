#!/bin/sh
# The processor time an upload batch spends on files the selection refuses; upload_selection_bench.cpp says what
# is measured.
#
#   bench/upload_selection_bench.sh [--small] [--files N] [--batches B]
#
# Builds the driver in a Release tree ($GLIMTIDE_BENCH_BUILD, else build-bench beside the sources) and runs it:
# 10,000 files per kind of refusal, with --small 1,000.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMTIDE_BENCH_BUILD:-$root/build-bench}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMTIDE_SANITIZE=OFF >/dev/null
fi
ninja -C "$build" glimtide_upload_selection_bench >/dev/null
if [ "${1:-}" = "--small" ]; then
    shift
    set -- --files 1000 "$@"
fi
exec "$build/tests/upload/glimtide_upload_selection_bench" "$@"
