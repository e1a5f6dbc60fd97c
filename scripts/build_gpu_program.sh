#!/usr/bin/env bash
# Builds and checks the GPU program of one CUDA toolkit in a build directory
# of its own, which serves that program alone: Release, the toolkit's nvcc
# with the host compiler it accepts, the GPU program and (unless the
# arguments turn them off) the tests built against it, but not the host
# program and its tests again; then scripts/check_gpu_program.sh. Further
# arguments go to cmake (a toolchain file for another host architecture, for
# example).
#
#   scripts/build_gpu_program.sh <build dir> <nvcc> <host compiler> [cmake options]
set -euo pipefail
build=${1:?usage: $0 <build dir> <nvcc> <host compiler> [cmake options]}
nvcc=${2:?usage: $0 <build dir> <nvcc> <host compiler> [cmake options]}
host=${3:?usage: $0 <build dir> <nvcc> <host compiler> [cmake options]}
shift 3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
fi
rm -f "$build/gpu_architectures.txt"
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCORVANE_GPU_TESTS=ON \
    "$@" -DCMAKE_CUDA_COMPILER="$nvcc" -DCMAKE_CUDA_HOST_COMPILER="$host" >/dev/null
if [ ! -f "$build/gpu_architectures.txt" ]; then
    echo "build_gpu_program: the configuration of $build with $nvcc builds no GPU program" >&2
    exit 1
fi
echo "build_gpu_program: $(basename "$build")/: the GPU program of $nvcc" \
    "($("$nvcc" --version | sed -n 's/.*release \([0-9.]*\),.*/CUDA \1/p'), host compiler $host), compiled" \
    "into $(grep -c . "$build/gpu_architectures.txt") kinds of device code" \
    "($(paste -sd' ' "$build/gpu_architectures.txt"))"
cmake --build "$build" --target corvane_gpu_build -j"$(nproc)"
"$root/scripts/check_gpu_program.sh" "$build"
