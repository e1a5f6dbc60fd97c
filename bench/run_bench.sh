#!/bin/sh
# Builds the host program and the benchmarks in the Release build that the
# tests and the demo use (build/, configured by scripts/configure.sh) and runs
# them: bench_pick (extra arguments go to it, for example
#   bench/run_bench.sh --sizes 4096x4096 --templates 0)
# and bench_skip (--do_unfinished over 1,000 to 16,000 finished micrographs).
# Figures only: the script exits 0 whatever they are.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build="$root/build"

bash "$root/scripts/configure.sh" || exit 0
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
cmake --build "$build" --target corvane_cpu bench_pick bench_skip -j "$jobs" >/dev/null || exit 0
"$build/bench_pick" "$@"
"$build/bench_skip"
exit 0
