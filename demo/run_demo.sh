#!/bin/sh
# Demo: builds the host program if needed, writes a synthetic 3072 x 3072
# micrograph (particles of the program's default size, a dark contamination
# disc and a bright carbon strip) into demo/out/ and picks it with the
# default options.
#
#   demo/run_demo.sh [build-dir]      (default build dir: build-demo/)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-"$root/build-demo"}
out="$here/out"

# Debian packages the build needs, installed when missing.
bash "$root/scripts/setup.sh"

if [ ! -f "$build/CMakeCache.txt" ]; then
    generator=""
    if command -v ninja >/dev/null 2>&1; then generator="-G Ninja"; fi
    # shellcheck disable=SC2086
    cmake -S "$root" -B "$build" $generator -DCMAKE_BUILD_TYPE=Release \
        -DCORVANE_TESTS=OFF -DCORVANE_GPU=OFF >/dev/null
fi
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
cmake --build "$build" --target corvane_cpu make_synthetic -j "$jobs" >/dev/null

mkdir -p "$out"
cd "$out"
rm -f demo_mic*
"$build/make_synthetic" --out demo_mic.mrc --nx 3072 --ny 3072 --contamination --carbon --seed 2024
echo
"$build/corvane_cpu" demo_mic.mrc

echo
echo "Demo input and output in $out:"
for f in demo_mic.mrc demo_mic_truth.txt demo_mic_pellimark.box demo_mic_pellimark.star \
         demo_mic_rejected.box demo_mic_nonunique.box; do
    if [ -f "$f" ]; then echo "    $out/$f"; fi
done
if [ -f demo_mic_pellimark.box ]; then
    echo "$(grep -vc '^#' demo_mic_truth.txt) particles were pasted (demo_mic_truth.txt: centre x, y, angle);"
    echo "$(grep -c . demo_mic_pellimark.box) were picked (demo_mic_pellimark.star: centres;" \
         "demo_mic_pellimark.box: box corners), $(grep -c . demo_mic_rejected.box) rejected boxes" \
         "cover the contamination and the carbon strip."
fi
