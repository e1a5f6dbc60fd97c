#!/usr/bin/env bash
# Set-up, build (host program, tests, and where a CUDA toolkit is installed
# the GPU program and the same tests against the GPU build) and run every
# test that runs without a GPU, in the Release build that the demo and the
# benchmarks use. Also checks that the host build holds no
# fused multiply-add instruction and, when the GPU program is built, that no
# kernel spills or needs more registers than a 1024-thread block has.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/configure.sh -DCORVANE_GPU_TESTS=ON

jobs=$(nproc)
cmake --build "$build" -j"$jobs"
scripts/check_no_fused.sh "$build/libcorvane_host.a" "$build/corvane_cpu"
if compgen -G "$build/corvane_cuda[0-9]*" >/dev/null; then
    scripts/check_ptxas.sh "$build"
fi
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE gpu
