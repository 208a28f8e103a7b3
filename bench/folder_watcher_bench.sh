#!/bin/sh
# The processor time of the retouched-photo folder's watcher while files are exported into the folder and while a
# batch archives them; folder_watcher_bench.cpp says what is measured.
#
#   bench/folder_watcher_bench.sh [--small] [--files N[,N...]] [--pace-ms MS] [--bytes B]
#
# Builds the driver in a Release tree ($GLIMTIDE_BENCH_BUILD, else build-bench beside the sources) and runs it:
# 500, 2,000 and 10,000 files, with --small 500 and 2,000. The files go into a temporary folder ($TMPDIR).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMTIDE_BENCH_BUILD:-$root/build-bench}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMTIDE_SANITIZE=OFF >/dev/null
fi
ninja -C "$build" glimtide_folder_watcher_bench >/dev/null
if [ "${1:-}" = "--small" ]; then
    shift
    set -- --files 500,2000 "$@"
fi
exec "$build/tests/scan/glimtide_folder_watcher_bench" "$@"
