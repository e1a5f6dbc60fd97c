#!/usr/bin/env bash
# The aarch64 (64-bit ARM) host build, checked on an x86 machine: set-up
# (scripts/setup_aarch64.sh), a Release cross build of the host program and
# the tests (cmake/aarch64-linux-gnu.cmake) in build-aarch64/ (or
# $CORVANE_AARCH64_BUILD_DIR), the fused-instruction check of its objects,
# every test run under qemu's user-mode emulator, and one pick of a synthetic
# micrograph by the aarch64 program and by the x86 one of the x86 build
# (default build/, as scripts/test.sh leaves it; its program and the
# micrograph maker are built there when missing): the same picks, rejected
# areas and files, every number the same within float tolerance, since
# FFTW's codelets round differently on each architecture. Where Debian's
# CUDA 11.8 and its arm64 libraries are installed (scripts/setup_cuda118.sh),
# also the GPU program for aarch64 hosts, corvane_cuda118, cross-compiled by
# the x86 nvcc in build-aarch64-cuda118/ and checked as every GPU program is
# (scripts/check_gpu_program.sh; its run without a GPU emulated).
#
#   scripts/test_aarch64.sh [x86 build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/setup_aarch64.sh
x86=$(realpath -m "${1:-build}")
# The aarch64 GPU program's check compares what it needs with the README's
# table, as the test command's do (scripts/test.sh).
export CORVANE_NEEDS_IN_README=${CORVANE_NEEDS_IN_README:-1}
build=${CORVANE_AARCH64_BUILD_DIR:-"$root/build-aarch64"}
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCORVANE_GPU=OFF >/dev/null
cmake --build "$build" -j"$jobs"
scripts/check_no_fused.sh "$build/libcorvane_host.a" "$build/corvane_cpu"
# Every test but the runs on a pretend device of limited or shared memory:
# they test the run's memory accounting, which holds no arithmetic of its
# own, run natively and under the sanitizers, and emulated would take most
# of a 2-core CI run's time (15 minutes of 60).
ctest --test-dir "$build" --output-on-failure -j"$jobs" -E '^(RunDeviceMemory|SharedDevice)\.'

# The pick: three templates of no rotational symmetry, so that the best
# angle of every pick is one angle on both architectures.
if [ ! -f "$x86/CMakeCache.txt" ]; then
    CORVANE_BUILD_DIR="$x86" source scripts/configure.sh -DCORVANE_GPU=OFF
fi
cmake --build "$x86" --target corvane_cpu make_synthetic -j"$jobs" >/dev/null
pick=$(mktemp -d)
trap 'rm -rf "$pick"' EXIT
mkdir "$pick/x86" "$pick/aarch64"
(cd "$pick" && "$x86/make_synthetic" --out mic.mrc --nx 2048 --ny 2048 --contamination --carbon \
    --templates 3 --template_out t.mrcs --seed 2024 >/dev/null)
for arch in x86 aarch64; do
    cp "$pick/mic.mrc" "$pick/t.mrcs" "$pick/$arch/"
done
(cd "$pick/x86" && "$x86/corvane_cpu" --T t.mrcs mic.mrc >console.txt)
(cd "$pick/aarch64" && "$build/emulated/corvane_cpu" --T t.mrcs mic.mrc >console.txt)
# Line by line the same words, numbers equal within 1e-4 of the larger of 1
# and their size (so whole numbers, coordinates among them, exactly equal).
same_within_float_tolerance() {
    awk 'function num(w) { return w ~ /^-?[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?$/ }
         function abs(v) { return v < 0 ? -v : v }
         FILENAME == ARGV[1] { ref[FNR] = $0; lines = FNR; next }
         {
             got = FNR
             if (FNR > lines) { print "line " FNR " is extra"; bad = 1; exit }
             n = split(ref[FNR], a); m = split($0, b)
             if (n != m) { print "line " FNR ": " n " words against " m; bad = 1; exit }
             for (i = 1; i <= n; i++) {
                 if (num(a[i]) && num(b[i])) {
                     big = abs(a[i]) > 1 ? abs(a[i]) : 1
                     if (abs(a[i] - b[i]) > 1e-4 * big) {
                         print "line " FNR ": " a[i] " against " b[i]; bad = 1; exit
                     }
                 } else if (a[i] != b[i]) {
                     print "line " FNR ": " a[i] " against " b[i]; bad = 1; exit
                 }
             }
         }
         END { if (!bad && got < lines) { print "lines after " got + 0 " are missing"; bad = 1 }
               exit bad }' "$1" "$2"
}
status=0
for f in mic_pellimark.box mic_pellimark.star mic_nonunique.box mic_rejected.box; do
    if [ ! -f "$pick/x86/$f" ] || [ ! -f "$pick/aarch64/$f" ]; then
        echo "test_aarch64: $f was not written by both programs" >&2
        status=1
    elif ! why=$(same_within_float_tolerance "$pick/x86/$f" "$pick/aarch64/$f"); then
        echo "test_aarch64: the aarch64 program's $f differs from the x86 program's: $why" >&2
        status=1
    fi
done
picks=$(grep -c . "$pick/x86/mic_pellimark.box" || true)
if [ "$picks" -eq 0 ]; then
    echo "test_aarch64: the x86 program picked nothing to compare" >&2
    status=1
fi
if [ "$status" -eq 0 ]; then
    echo "test_aarch64: the aarch64 program's $picks picks and its rejected areas are the x86" \
        "program's (boxes equal, scores within float tolerance)"
fi

# The GPU program for aarch64 hosts: the x86 nvcc of CUDA 11.8 with the
# aarch64 GCC 11 for the host code, linked with the arm64 CUDA runtime and
# cuFFT. Its tests are not built (they would run nowhere here).
if [ -x /usr/bin/nvcc ] && [[ "$(/usr/bin/nvcc --version)" == *"release 11.8,"* ]] &&
    command -v aarch64-linux-gnu-g++-11 >/dev/null 2>&1 &&
    [ -f /usr/local/lib/aarch64-linux-gnu/libcudart_static.a ]; then
    scripts/build_gpu_program.sh "$build-cuda118" /usr/bin/nvcc aarch64-linux-gnu-g++-11 \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DCORVANE_TESTS=OFF \
        -DCORVANE_GPU_TESTS=OFF ||
        status=1
else
    echo "test_aarch64: the GPU program for aarch64 hosts is not built: it needs Debian's CUDA 11.8," \
        "aarch64-linux-gnu-g++-11 and the arm64 CUDA libraries (scripts/setup_cuda118.sh installs them)"
fi
exit $status
