#!/usr/bin/env bash
# Checks the GPU program of a build directory, whichever toolkit and host
# architecture it was built for:
# - every kernel's registers and spills for each architecture
#   (scripts/check_ptxas.sh);
# - its fat binary carries exactly the device code the program states, read
#   by the cuobjdump beside the build's nvcc and from the fat binaries'
#   headers by scripts/fat_binary.py, which must agree; by the headers alone
#   where the toolkit has no cuobjdump (scripts/check_fat_binary.sh);
# - what it needs on the machine that runs it, read from the program and the
#   cuFFT it loads (scripts/gpu_program_needs.py, which writes
#   gpu_program_needs.txt in the build directory): the newest glibc,
#   libstdc++ and libgcc_s symbol versions, the cuFFT and its RUNPATH,
#   cuFFT's native code, PTX and NVVM IR by architecture (kernels counted by
#   that cuobjdump, whose listing of cuFFT's fat binaries must be what their
#   headers say; where the toolkit has none, fat binaries counted from their
#   headers), and the oldest driver by GPU; with CORVANE_NEEDS_IN_README=1
#   (the test command and scripts/test_aarch64.sh set it) it fails where the
#   README's table of needs says otherwise;
# - its host code holds no fused multiply-add instruction that the source
#   does not ask for (scripts/check_no_fused.sh on the objects of the program
#   and its library; the CUDA runtime linked into it is NVIDIA's code);
# - without a GPU it ends with the no-GPU line and status 1, run under
#   qemu's user-mode emulator when it is built for aarch64 (on a machine
#   with a GPU, which the program would find, a native run is left out).
#
#   scripts/check_gpu_program.sh <build dir>
set -euo pipefail
build=${1:?usage: $0 <build dir>}
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() {
    echo "check_gpu_program: $*" >&2
    exit 1
}
source "$scripts/gpu_program_of_build.sh"
if [ ! -x "$cuobjdump" ]; then cuobjdump=-; fi

"$scripts/check_ptxas.sh" "$build"
"$scripts/check_fat_binary.sh" "$build"
readme=-
if [ "${CORVANE_NEEDS_IN_README:-}" = 1 ]; then readme=$scripts/../README.md; fi
"$scripts/gpu_program_needs.py" "$build" "$program" "$cuobjdump" "$readme"

"$scripts/check_no_fused.sh" "$build/libcorvane_gpu.a" \
    "$build/CMakeFiles/$name.dir/src/picker/corvane50.cu.o"

machine=$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')
run=("$program")
if [ "$machine" = AArch64 ] && [ "$(uname -m)" != aarch64 ]; then
    run=(qemu-aarch64 "$program")
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
: >"$scratch/a.mrc"
status=0
(cd "$scratch" && "${run[@]}" a.mrc >console.txt 2>&1) || status=$?
if [ "$status" -ne 1 ] || ! grep -q '^Warning: no GPU device found! (cudaGetDeviceCount: ' "$scratch/console.txt"; then
    if [ ${#run[@]} -eq 1 ] && nvidia-smi -L 2>/dev/null | grep -q '^GPU '; then
        echo "check_gpu_program: this machine has a GPU: the run of $name without one is left out"
        exit 0
    fi
    cat "$scratch/console.txt" >&2
    fail "$name ($machine) without a GPU ended with status $status, not with the no-GPU line and status 1"
fi
echo "check_gpu_program: $name ($machine) without a GPU: $(grep '^Warning: no GPU device found!' "$scratch/console.txt"), status 1"
