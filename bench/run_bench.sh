#!/bin/sh
# Builds the host program and the benchmark (Release) if needed and runs the
# benchmark; extra arguments go to bench_pick, for example
#   bench/run_bench.sh --sizes 4096x4096 --templates 0
# Figures only: the script exits 0 whatever they are.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${CORVANE_BENCH_BUILD:-"$root/build-bench"}

if [ ! -f "$build/CMakeCache.txt" ]; then
    generator=""
    if command -v ninja >/dev/null 2>&1; then generator="-G Ninja"; fi
    # shellcheck disable=SC2086
    cmake -S "$root" -B "$build" $generator -DCMAKE_BUILD_TYPE=Release \
        -DCORVANE_TESTS=OFF -DCORVANE_GPU=OFF >/dev/null || exit 0
fi
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
cmake --build "$build" --target corvane_cpu bench_pick -j "$jobs" >/dev/null || exit 0
"$build/bench_pick" "$@"
exit 0
