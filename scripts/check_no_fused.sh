#!/usr/bin/env bash
# Fails when an object, archive or program of the host build holds a fused
# multiply-add instruction. The host build computes in single precision
# exactly as written and keeps every fmaf a call of the C library's correctly
# rounded fused multiply-add (CMakeLists.txt: -mno-fma and no AVX-512 on x86,
# -fno-builtin-fmaf on aarch64), so a fused instruction in its code is one
# the compiler placed where the source asks for none. By the architecture of
# each file (readelf):
#   x86-64:  FMA3, FMA4 and AVX-512 forms (vfmadd..., vfnmsub..., and the
#            alternating vfmaddsub/vfmsubadd), the complex FP16 forms
#            vfmaddc/vfcmaddc, the AVX512_4FMAPS v4fmadd/v4fnmadd and the BF16
#            dot product vdpbf16ps;
#   aarch64: the scalar fmadd, fmsub, fnmadd, fnmsub, the vector fmla, fmls
#            (by element too) and their widening fmlal/fmlsl forms, the complex
#            fcmla, the SVE fmad, fmsb, fnmad, fnmsb, fnmla, fnmls, the BF16
#            bfmla/bfmls/bfmlal/bfmlsl and bfdot, the matrix multiply-accumulates
#            fmmla and bfmmla, and the fused reciprocal steps frecps and
#            frsqrts.
# The count of fmaf calls is printed beside, as what the source asks for.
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
    machine=$(readelf -h "$f" 2>/dev/null | sed -n 's/^ *Machine: *//p' | head -n 1)
    case "$machine" in
    *X86-64* | "Intel 80386")
        objdump=objdump
        fused='^(vf(n?m(add|sub)|maddsub|msubadd)[0-9]*(ps|pd|ss|sd|ph|sh)|vfc?maddc(ph|sh)|v4fn?madd(ps|ss)|vdpbf16ps)$'
        fmaf_call='[[:space:]](call|jmp)q?[[:space:]].*<fmaf(@plt)?>|R_X86_64_(PLT|PC)32[[:space:]]+fmaf'
        ;;
    AArch64)
        objdump=aarch64-linux-gnu-objdump
        fused='^(fn?m(add|sub)|fn?ml[as]|fml[as]l([bt]|2)?|fcmla|fn?mad|fn?msb|bfml[as]|bfml[as]l[bt]|bfdot|b?fmmla|frecps|frsqrts)$'
        fmaf_call='[[:space:]]bl?[[:space:]].*<fmaf(@plt)?>|R_AARCH64_(CALL|JUMP)26[[:space:]]+fmaf'
        ;;
    *)
        echo "check_no_fused: $f: no rule for the machine '${machine:-unknown}'" >&2
        status=1
        continue
        ;;
    esac
    if ! command -v "$objdump" >/dev/null 2>&1; then
        echo "check_no_fused: $f is $machine code and $objdump is not installed" >&2
        status=1
        continue
    fi
    listing=$("$objdump" -d -r --no-show-raw-insn -C "$f")
    # A call shows as the instruction and, in an object, as its relocation
    # at the same address: each counts once.
    calls=$(awk -v call="$fmaf_call" \
            '/file format/ { file = $1 }
             /^[0-9a-f]+ <.*>:$/ { fn = $2 }
             $0 ~ call { addr = $1; sub(/:$/, "", addr); seen[file fn addr] = 1 }
             END { print length(seen) }' <<<"$listing")
    # Lines "<function>: <mnemonic>" for every fused instruction.
    found=$(awk -v fused="$fused" \
            '/^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ /, "", fn) }
             $2 ~ fused { print fn " " $2 }' <<<"$listing" | sort | uniq -c)
    if [ -n "$found" ]; then
        echo "check_no_fused: $f ($machine) holds fused multiply-add instructions, placed by the compiler" \
            "(a contraction, or an fmaf expanded in place; $calls fmaf calls are calls of the C library):"
        echo "$found"
        status=1
    else
        echo "check_no_fused: $f ($machine): no fused multiply-add instruction; $calls fmaf calls"
    fi
done
exit $status
