#!/usr/bin/env bash
# Fails unless the fat binary of the GPU program of a build directory carries
# exactly the device code the program states (the list of
# gpu_architectures.txt, which it carries as CORVANE_GPU_CODE and checks GPUs
# against): native code (cuobjdump --list-elf) and PTX (--list-ptx), read by
# the cuobjdump beside the build's nvcc. Only a toolkit's own cuobjdump reads
# its fat binaries (11.8's misreads 13.0's), so no other is taken: where the
# toolkit has none, the check fails, unless CORVANE_WITHOUT_CUOBJDUMP=1 says
# that the code is known to stay unread (a toolkit put together without it),
# and then says that it is not read.
#
#   scripts/check_fat_binary.sh <build dir>
set -euo pipefail
build=${1:?usage: $0 <build dir>}
fail() {
    echo "check_fat_binary: $*" >&2
    exit 1
}
[ -f "$build/gpu_architectures.txt" ] || fail "$build has no GPU program (no gpu_architectures.txt)"
mapfile -t programs < <(find "$build" -maxdepth 1 -type f -name 'corvane_cuda[0-9]*' -perm -u+x)
[ ${#programs[@]} -eq 1 ] || fail "$build holds ${#programs[@]} GPU programs (corvane_cudaXY), not one"
program=$(realpath "${programs[0]}")
name=$(basename "$program")
nvcc=$(sed -n 's/^CMAKE_CUDA_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$nvcc" ] || fail "$build/CMakeCache.txt names no CUDA compiler"
cuobjdump=$(dirname "$nvcc")/cuobjdump
stated=$(paste -sd ' ' "$build/gpu_architectures.txt")

if [ ! -x "$cuobjdump" ]; then
    if [ "${CORVANE_WITHOUT_CUOBJDUMP:-}" = 1 ]; then
        echo "check_fat_binary: the toolkit of $nvcc has no cuobjdump: the device code that $name" \
            "carries is not read (it states $stated)"
        exit 0
    fi
    fail "the toolkit of $nvcc has no cuobjdump beside it ($cuobjdump): the device code that" \
        "$name carries cannot be read (it states $stated). Install the toolkit's cuobjdump, or set" \
        "CORVANE_WITHOUT_CUOBJDUMP=1 to leave the code unread"
fi

# cuobjdump names each piece "<file>.<n>.sm_XY.cubin" or "<file>.<n>.sm_XY.ptx".
elf=$("$cuobjdump" --list-elf "$program" 2>&1) ||
    fail "$cuobjdump cannot read the native code of $program: $elf"
ptx=$("$cuobjdump" --list-ptx "$program" 2>&1) ||
    fail "$cuobjdump cannot read the PTX of $program: $ptx"
carried=$({
    sed -n 's/.*\.\(sm_[0-9]*[af]\{0,1\}\)\.cubin$/\1/p' <<<"$elf"
    sed -n 's/.*\.sm_\([0-9]*[af]\{0,1\}\)\.ptx$/compute_\1/p' <<<"$ptx"
} | sort -u | paste -sd ' ')
if [ "$carried" != "$(tr ' ' '\n' <<<"$stated" | sort -u | paste -sd ' ')" ]; then
    fail "$program carries the device code '$carried', but states '$stated' (read by $cuobjdump)"
fi
echo "check_fat_binary: $name carries the device code it states ($stated), read by $cuobjdump"
