#!/usr/bin/env bash
# Compiler launcher of the GPU build: runs the nvcc command it is given and
# keeps ptxas's resource report (-Xptxas -v) of the object beside it as
# <object>.ptxas, so scripts/check_ptxas.sh reads the figures of every
# kernel from any build, incremental or not. Everything else nvcc prints
# passes through. A first argument --tools=<folder> puts that folder (the
# toolkit's, where nvcc finds ptxas and the other tools) first in PATH.
set -uo pipefail
case "${1:-}" in
--tools=*)
    PATH="${1#--tools=}:$PATH"
    export PATH
    shift
    ;;
esac
out=""
prev=""
for a in "$@"; do
    if [ "$prev" = "-o" ]; then out=$a; fi
    prev=$a
done
if [ -z "$out" ]; then
    exec "$@"
fi
log=$(mktemp)
"$@" 2>"$log"
status=$?
grep -E '^ptxas info|^    [0-9]+ bytes stack frame' "$log" >"$out.ptxas.tmp" || true
mv "$out.ptxas.tmp" "$out.ptxas"
grep -vE '^ptxas info|^    [0-9]+ bytes stack frame' "$log" >&2 || true
rm -f "$log"
exit $status
