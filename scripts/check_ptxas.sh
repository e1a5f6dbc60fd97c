#!/usr/bin/env bash
# Reads the ptxas resource reports (<object>.ptxas, kept by
# scripts/ptxas_capture.sh) of a GPU build and writes, per kernel, registers,
# spill stores and loads, stack frame and static shared memory to
# <build dir>/ptxas_figures.tsv; prints one line when every kernel passes and
# the whole table, failures marked, when one does not. Fails when a
# kernel spills registers or when its registers times its threads per block
# exceed the registers of a multiprocessor's block (64K): a kernel is counted
# at 1024 threads, the most any launch may use, so every kernel fits
# whatever block it is launched with. Also fails when an object of the GPU
# program lacks the figures of an architecture the program carries native
# code for (the sm_XY lines of gpu_architectures.txt, written by CMake), so
# every architecture built is checked. A program of PTX alone has no native
# code, so nothing to check.
#
#   scripts/check_ptxas.sh <build dir>
set -euo pipefail
build=${1:?usage: $0 <build dir>}
archs=()
if [ -f "$build/gpu_architectures.txt" ]; then
    mapfile -t archs < <(grep '^sm_' "$build/gpu_architectures.txt" || true)
    if [ ${#archs[@]} -eq 0 ]; then
        echo "check_ptxas: the GPU program carries PTX only ($(paste -sd ' ' "$build/gpu_architectures.txt")): no native code to check"
        exit 0
    fi
fi
mapfile -t reports < <(find "$build" -name '*.ptxas' | sort)
if [ ${#reports[@]} -eq 0 ]; then
    echo "check_ptxas: no ptxas reports under $build (is the GPU program built?)" >&2
    exit 1
fi
# Every kernel of the program's objects is reported once per architecture.
if [ ${#archs[@]} -gt 0 ]; then
    for report in "${reports[@]}"; do
        case "$report" in
        */CMakeFiles/corvane_gpu.dir/* | */CMakeFiles/corvane_cuda[0-9]*.dir/*) ;;
        *) continue ;;
        esac
        kernels=$(grep -c "Compiling entry function .* for '${archs[0]}'" "$report" || true)
        for arch in "${archs[@]}"; do
            n=$(grep -c "Compiling entry function .* for '$arch'" "$report" || true)
            if [ "$n" -ne "$kernels" ]; then
                echo "check_ptxas: $report has $n kernels for $arch, $kernels for ${archs[0]}" >&2
                exit 1
            fi
        done
        if [ "$kernels" -eq 0 ] && grep -q "Compiling entry function" "$report"; then
            echo "check_ptxas: $report has no kernel for ${archs[0]}" >&2
            exit 1
        fi
    done
fi

filter=cat
if command -v c++filt >/dev/null 2>&1; then filter=c++filt; fi
cat "${reports[@]}" | awk -v limit=65536 -v threads=1024 '
    /Compiling entry function/ {
        fn = $0; sub(/.*entry function '\''/, "", fn); sub(/'\''.*/, "", fn)
        arch = $0; sub(/.* for '\''/, "", arch); sub(/'\''.*/, "", arch)
        next
    }
    /bytes stack frame/ { stack = $1; spill_st = $5; spill_ld = $9; next }
    /Used [0-9]+ registers/ {
        if (fn == "") next
        regs = $0; sub(/.*Used /, "", regs); sub(/ registers.*/, "", regs)
        smem = 0
        if ($0 ~ /bytes smem/) { smem = $0; sub(/ bytes smem.*/, "", smem); sub(/.*, /, "", smem) }
        bad = ""
        if (spill_st + spill_ld > 0) bad = bad " SPILLS"
        if (regs * threads > limit) bad = bad " REGISTERS"
        printf "%s\t%s\t%d\t%d\t%d\t%d\t%d%s\n", fn, arch, regs, spill_st, spill_ld, stack, smem, bad
        if (bad != "") failed = 1
        fn = ""; stack = 0; spill_st = 0; spill_ld = 0
    }
    END { exit failed ? 3 : 0 }' >"$build/ptxas_figures.tsv" || status=$?
status=${status:-0}
if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    echo "check_ptxas: could not read the reports" >&2
    exit 1
fi
# The table goes to the console only when a kernel fails; otherwise one line
# says what was checked, and the figures stay in ptxas_figures.tsv.
if [ "$status" -eq 3 ]; then
    echo "kernel | arch | registers | spill stores | spill loads | stack | shared"
    sort -u "$build/ptxas_figures.tsv" | $filter | sed 's/\t/ | /g'
    echo "check_ptxas: a kernel spills or needs more than 64 registers per thread (marked above)"
    exit 1
fi
echo "check_ptxas: $(sort -u "$build/ptxas_figures.tsv" | wc -l) kernel figures ($(cut -f2 "$build/ptxas_figures.tsv" | sort -u | sort -t_ -k2n | paste -sd ' ')), no spill, every one fits 1024 threads (figures in $build/ptxas_figures.tsv)"
