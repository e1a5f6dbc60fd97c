#!/usr/bin/env bash
# Set-up, build (host program, tests, and where a CUDA toolkit is installed
# the GPU program and the same tests against the GPU build) and run every
# test that runs without a GPU, in the Release build that the demo and the
# benchmarks use. Also checks that the host build holds no
# fused multiply-add instruction and, when the GPU program is built, that no
# kernel spills or needs more registers than a 1024-thread block has.
# Arguments go to cmake when it configures the build, for example
#
#   scripts/test.sh -DCORVANE_GPU=OFF     (no GPU program, no GPU tests)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/configure.sh -DCORVANE_GPU_TESTS=ON "$@"

jobs=$(nproc)
# configure.sh leaves the list of architectures only when the GPU program
# is part of the build.
gpu_archs=""
if [ -f "$build/gpu_architectures.txt" ]; then
    gpu_archs=$(paste -sd' ' "$build/gpu_architectures.txt")
    echo "test.sh: the build includes the GPU program, compiled by nvcc into" \
        "$(grep -c . "$build/gpu_architectures.txt") kinds of device code ($gpu_archs), and the tests" \
        "built against it. From a fresh build directory this takes about 5 minutes on 8" \
        "cores and about 14 on 2 (26 to 36 minutes of CPU time), and single nvcc steps run" \
        "for up to a minute without a line." \
        "scripts/test.sh -DCORVANE_GPU=OFF builds and tests without them."
fi
cmake --build "$build" -j"$jobs"
scripts/check_no_fused.sh "$build/libcorvane_host.a" "$build/corvane_cpu"
if [ -n "$gpu_archs" ]; then
    scripts/check_ptxas.sh "$build"
fi
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE gpu
