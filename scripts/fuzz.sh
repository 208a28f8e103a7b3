#!/usr/bin/env bash
# Runs the fuzz targets of tests/fuzz with libFuzzer, each for a given time:
#   scripts/fuzz.sh [seconds per target, default 600] [target ...]   (targets: JsonAnswer, PlistFormat, ...)
# Needs clang and libFuzzer: bash scripts/install-deps.sh --fuzz. The seeds in tests/fuzz/corpus/<target> are read,
# never written; what a run learns stays in build-fuzz/corpus/<target>, and an input that fails is written to
# build-fuzz/findings/<target>/ (keep it in the seed folder once the fault is mended, so CI replays it).
# GLIMTIDE_FUZZ_JOBS targets run at once (default 3), each at a low priority.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
build=${GLIMTIDE_FUZZ_BUILD:-$root/build-fuzz}
jobs=${GLIMTIDE_FUZZ_JOBS:-3}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in "$root"/tests/fuzz/fuzz_*.cpp; do
        name=$(basename "$source" .cpp)
        targets+=("${name#fuzz_}")
    done
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLIMTIDE_SANITIZE=ON \
    -DGLIMTIDE_FUZZ=ON -DGLIMTIDE_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

run() {
    local target=$1
    local work="$build/corpus/$target" findings="$build/findings/$target"
    mkdir -p "$work" "$findings"
    # Qt's offscreen platform, should a parser ever need one; leaks are faults here, as in the replay tests.
    local status=0
    QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1 nice -n 10 "$build/tests/fuzz/fuzz_$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$findings/" "$work" "$root/tests/fuzz/corpus/$target" >"$build/fuzz_$target.log" 2>&1 \
        || status=$?
    echo "$target: exit $status; $(grep -E '^#[0-9]+.*DONE|stat::number_of_executed_units' "$build/fuzz_$target.log" \
        | tr '\n' ' ')"
    return $status
}

failed=0
pids=()
for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || failed=1
    done
    run "$target" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
done
ls -l "$build"/findings/*/ 2>/dev/null | grep -v '^total' || true
exit $failed
