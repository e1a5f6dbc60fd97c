#!/usr/bin/env bash
# Configures the one build that the tests, the demo and the benchmarks share:
# build/ at the top of the sources (or $CORVANE_BUILD_DIR), Release (what
# users build), the GPU program too where a CUDA toolkit is installed. Extra
# arguments go to cmake.
#
#   source scripts/configure.sh [cmake options]    (sets $build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
build=${CORVANE_BUILD_DIR:-"$root/build"}
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
fi
# CMake writes the GPU program's architectures there whenever it is part of
# the build; one left by an earlier configuration must not say so.
rm -f "$build/gpu_architectures.txt"
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
