#!/usr/bin/env bash
# Checks the GPU program of a build directory, whichever toolkit and host
# architecture it was built for:
# - every kernel's registers and spills for each architecture
#   (scripts/check_ptxas.sh);
# - its fat binary carries exactly the device code the program states (the
#   list of gpu_architectures.txt, which it carries as CORVANE_GPU_CODE and
#   checks GPUs against): native code (cuobjdump --list-elf) and PTX
#   (--list-ptx), read by the toolkit's own cuobjdump;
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
[ -f "$build/gpu_architectures.txt" ] || fail "$build has no GPU program (no gpu_architectures.txt)"
mapfile -t programs < <(find "$build" -maxdepth 1 -type f -name 'corvane_cuda[0-9]*' -perm -u+x)
[ ${#programs[@]} -eq 1 ] || fail "$build holds ${#programs[@]} GPU programs (corvane_cudaXY), not one"
program=$(realpath "${programs[0]}")
name=$(basename "$program")
nvcc=$(sed -n 's/^CMAKE_CUDA_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
cuobjdump=$(dirname "$nvcc")/cuobjdump

"$scripts/check_ptxas.sh" "$build"

# cuobjdump names each piece "<file>.<n>.sm_XY.cubin" or "<file>.<n>.sm_XY.ptx".
# Only the toolkit's own reads its fat binary (11.8's cannot read 13.0's).
stated=$(paste -sd ' ' "$build/gpu_architectures.txt")
if [ -x "$cuobjdump" ]; then
    if ! carried=$({
        "$cuobjdump" --list-elf "$program" | sed -n 's/.*\.\(sm_[0-9]*[af]\{0,1\}\)\.cubin$/\1/p'
        "$cuobjdump" --list-ptx "$program" | sed -n 's/.*\.sm_\([0-9]*[af]\{0,1\}\)\.ptx$/compute_\1/p'
    } | sort -u | paste -sd ' '); then
        fail "$cuobjdump cannot read the fat binary of $program"
    fi
    if [ "$carried" != "$(tr ' ' '\n' <<<"$stated" | sort -u | paste -sd ' ')" ]; then
        fail "$program carries the device code '$carried', but states '$stated'"
    fi
    echo "check_gpu_program: $name carries the device code it states ($stated)"
else
    echo "check_gpu_program: the toolkit of $nvcc has no cuobjdump: the device code that $name" \
        "carries is not read (it states $stated)"
fi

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
