#!/usr/bin/env bash
# Fails unless the fat binary of the GPU program of a build directory carries
# exactly the device code the program states (the list of
# gpu_architectures.txt, which it carries as CORVANE_GPU_CODE and checks GPUs
# against): native code and PTX. The cuobjdump beside the build's nvcc reads
# it (--list-elf, --list-ptx), the only cuobjdump taken: each toolkit's reads
# its own fat binaries (11.8's misreads 13.0's). scripts/fat_binary.py reads
# the headers of the program's fat binaries too: where the toolkit has a
# cuobjdump, the two must find the same code; where it has none, the
# headers alone are read, and the check says so. It fails where neither can
# read the program. Where both read it, cuobjdump's listing of the program's
# fat binaries must name the entries the headers do, one by one.
#
#   scripts/check_fat_binary.sh <build dir>
set -euo pipefail
build=${1:?usage: $0 <build dir>}
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() {
    echo "check_fat_binary: $*" >&2
    exit 1
}
source "$scripts/gpu_program_of_build.sh"
stated=$(paste -sd ' ' "$build/gpu_architectures.txt")
sorted() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -u | paste -sd ' '; }

headers=$("$scripts/fat_binary.py" code "$program" 2>&1) ||
    fail "the headers of the fat binaries of $program cannot be read: $headers"
headers=$(sorted "$headers")
reader="scripts/fat_binary.py from its fat binaries' headers"

if [ -x "$cuobjdump" ]; then
    # cuobjdump names each piece "<file>.<n>.sm_XY.cubin" or "<file>.<n>.sm_XY.ptx".
    elf=$("$cuobjdump" --list-elf "$program" 2>&1) ||
        fail "$cuobjdump cannot read the native code of $program: $elf"
    ptx=$("$cuobjdump" --list-ptx "$program" 2>&1) ||
        fail "$cuobjdump cannot read the PTX of $program: $ptx"
    carried=$(sorted "$({
        sed -n 's/.*\.\(sm_[0-9]*[af]\{0,1\}\)\.cubin$/\1/p' <<<"$elf"
        sed -n 's/.*\.sm_\([0-9]*[af]\{0,1\}\)\.ptx$/compute_\1/p' <<<"$ptx"
    })")
    if [ "$headers" != "$carried" ]; then
        fail "$cuobjdump finds the device code '$carried' in $program, but" \
            "scripts/fat_binary.py finds '$headers' in its fat binaries' headers"
    fi
    # Entry by entry too: kind, architecture, code version, host, compression.
    alike=$("$scripts/fat_binary.py" compare "$cuobjdump" "$program" 2>&1) || fail "$alike"
    read_by="$cuobjdump and by $reader alike"
else
    carried=$headers
    read_by="$reader (the toolkit of $nvcc has no cuobjdump)"
fi
if [ "$carried" != "$(sorted "$stated")" ]; then
    fail "$program carries the device code '$carried', but states '$stated' (read by $read_by)"
fi
echo "check_fat_binary: $name carries the device code it states ($stated), read by $read_by"
