#!/usr/bin/env bash
# Fails when an object, archive or program of the host build holds a fused
# multiply-add instruction (FMA3, FMA4 or AVX-512 forms, including the
# alternating vfmaddsub/vfmsubadd). The host build computes in single
# precision exactly as written; fmaf is the C library's call, never an
# instruction the compiler chose.
#
#   scripts/check_no_fused.sh build/libcorvane_host.a build/corvane_cpu
set -euo pipefail
if [ $# -eq 0 ]; then
    echo "usage: $0 <object, archive or program>..." >&2
    exit 2
fi
status=0
for f in "$@"; do
    if [ ! -f "$f" ]; then
        echo "check_no_fused: $f: no such file" >&2
        status=1
        continue
    fi
    # Lines "<function>: <mnemonic>" for every fused instruction.
    found=$(objdump -d --no-show-raw-insn -C "$f" |
        awk '/^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ /, "", fn) }
             $2 ~ /^vf(n?m(add|sub)|maddsub|msubadd)[0-9]*(ps|pd|ss|sd|ph|sh)$/ { print fn " " $2 }' |
        sort | uniq -c)
    if [ -n "$found" ]; then
        echo "check_no_fused: $f holds fused multiply-add instructions:"
        echo "$found"
        status=1
    else
        echo "check_no_fused: $f: no fused multiply-add instruction"
    fi
done
exit $status
