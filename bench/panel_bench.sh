#!/bin/sh
# The transfer panel under the download worker's reports; panel_bench.cpp says what is measured.
#
#   bench/panel_bench.sh [--small]
#
# Builds the driver in a Release tree ($GLIMTIDE_BENCH_BUILD, else build-bench beside the sources) and runs it on
# the offscreen platform: 10 s per rate, with --small 2 s.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMTIDE_BENCH_BUILD:-$root/build-bench}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMTIDE_SANITIZE=OFF >/dev/null
fi
ninja -C "$build" glimtide_panel_bench >/dev/null
QT_QPA_PLATFORM=offscreen exec "$build/tests/panel/glimtide_panel_bench" "$@"
