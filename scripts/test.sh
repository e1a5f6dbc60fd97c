#!/usr/bin/env bash
# Set-up, build (host program, tests, and where a CUDA toolkit is installed
# the GPU program and the same tests against the GPU build) and run every
# test that runs without a GPU, in the Release build that the demo and the
# benchmarks use. Also checks that the host build holds no
# fused multiply-add instruction and, when the GPU program is built, that no
# kernel spills or needs more registers than a 1024-thread block has, that
# it carries the device code it states, that its host code holds no fused
# instruction and that it ends with the no-GPU line here
# (scripts/check_gpu_program.sh). Every other CUDA toolkit installed (CUDA
# 11.8 of Debian at /usr/bin/nvcc beside /usr/local/cuda, for example) gets
# its own GPU program, the tests against it and the same checks, in a build
# directory of its own (build-cudaXY/; scripts/build_gpu_program.sh).
# Arguments go to cmake when it configures the builds, for example
#
#   scripts/test.sh -DCORVANE_GPU=OFF     (no GPU program, no GPU tests)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/configure.sh -DCORVANE_GPU_TESTS=ON "$@"
# The README's table of what each GPU program needs on the machine that runs
# it is that of the programs this command builds: the check of every one
# fails where it disagrees (CORVANE_NEEDS_IN_README=0 leaves it out, for a
# machine other than the one the README describes).
export CORVANE_NEEDS_IN_README=${CORVANE_NEEDS_IN_README:-1}

jobs=$(nproc)
# The CUDA version of an nvcc, as in the program's name ("118" for 11.8).
cuda_version() {
    "$1" --version 2>/dev/null | sed -n 's/.*release \([0-9]*\)\.\([0-9]*\),.*/\1\2/p'
}
# Whether the toolkit of an nvcc has no cuobjdump beside it, the only one that
# reads its fat binaries: its program's check then reads the device code of
# the program and of its cuFFT from the fat binaries' headers alone
# (scripts/fat_binary.py), which is said before the build.
lacks_cuobjdump() {
    [ ! -x "$(dirname "$1")/cuobjdump" ]
}
# configure.sh leaves the list of architectures only when the GPU program
# is part of the build.
gpu_archs=""
others=()
if [ -f "$build/gpu_architectures.txt" ]; then
    gpu_archs=$(paste -sd' ' "$build/gpu_architectures.txt")
    nvcc=$(sed -n 's/^CMAKE_CUDA_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    seen=" "
    if [ -n "$nvcc" ]; then seen+="$(cuda_version "$nvcc") "; fi
    # The other toolkits installed: each version once, wherever it is.
    for candidate in "${CUDACXX:-}" "$(command -v nvcc || true)" /usr/local/cuda/bin/nvcc \
        /usr/local/cuda-*/bin/nvcc /usr/bin/nvcc; do
        [ -n "$candidate" ] && [ -x "$candidate" ] || continue
        v=$(cuda_version "$candidate")
        if [ -z "$v" ] || [[ "$seen" == *" $v "* ]]; then continue; fi
        seen+="$v "
        others+=("$v:$candidate")
    done
    echo "test.sh: the build includes the GPU program, compiled by nvcc into" \
        "$(grep -c . "$build/gpu_architectures.txt") kinds of device code ($gpu_archs), and the tests" \
        "built against it. From a fresh build directory this takes about 5 minutes on 8" \
        "cores and about 14 on 2 (26 to 36 minutes of CPU time), and single nvcc steps run" \
        "for up to a minute without a line." \
        "scripts/test.sh -DCORVANE_GPU=OFF builds and tests without them."
    for other in "${others[@]}"; do
        v=${other%%:*}
        echo "test.sh: then corvane_cuda$v, the GPU program of the CUDA ${v:0:-1}.${v: -1} installed at" \
            "${other#*:}, and the tests against it, in $build-cuda$v/ (from a fresh build directory" \
            "CUDA 11.8's took about 10 minutes on 2 cores, 19 minutes of CPU time)."
    done
    for toolkit in "$nvcc" "${others[@]#*:}"; do
        if [ -n "$toolkit" ] && lacks_cuobjdump "$toolkit"; then
            echo "test.sh: the toolkit of $toolkit has no cuobjdump: the device code that its GPU" \
                "program and that program's cuFFT carry is read from the headers of their fat" \
                "binaries alone (scripts/fat_binary.py), which count cuFFT's code in fat binaries," \
                "not kernels."
        fi
    done
fi
cmake --build "$build" -j"$jobs"
scripts/check_no_fused.sh "$build/libcorvane_host.a" "$build/corvane_cpu"
if [ -n "$gpu_archs" ]; then
    scripts/check_gpu_program.sh "$build"
fi
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE gpu

# The other toolkits' programs. nvcc of CUDA 11 accepts GCC 11 at the newest.
for other in "${others[@]}"; do
    v=${other%%:*}
    nvcc=${other#*:}
    host=g++
    if [ "${v:0:-1}" -le 11 ]; then
        host=g++-11
        if ! command -v "$host" >/dev/null 2>&1; then
            echo "test.sh: corvane_cuda$v is not built: nvcc of CUDA $v needs $host" \
                "(scripts/setup_cuda118.sh installs it)" >&2
            exit 1
        fi
    fi
    scripts/build_gpu_program.sh "$build-cuda$v" "$nvcc" "$host" "$@"
done
