#!/bin/sh
# Demo: builds the host program if needed, writes a synthetic 3072 x 3072
# micrograph (particles of the program's default size, a dark contamination
# disc and a bright carbon strip) into demo/out/ and picks it with the
# default options.
#
#   demo/run_demo.sh [build-dir]      (default build dir: build/)
#
# By default it uses the Release build that scripts/test.sh and the
# benchmarks use (build/, configured by scripts/configure.sh) and builds only
# what it runs.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-"$root/build"}
out="$here/out"

# Debian packages the build needs, installed when missing.
bash "$root/scripts/setup.sh"

# The build shows its progress and, when it fails, the compiler's messages.
# It uses the cores this process may run on (nproc honours CPU affinity).
if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "Configuring the build in $build ..."
    if ! CORVANE_BUILD_DIR="$build" bash "$root/scripts/configure.sh"; then
        echo "demo: configuring the build in $build failed (messages above)." >&2
        exit 1
    fi
fi
jobs=$(nproc 2>/dev/null || echo 2)
echo "Building corvane_cpu and make_synthetic in $build with $jobs jobs ..."
if ! cmake --build "$build" --target corvane_cpu make_synthetic -j "$jobs"; then
    echo "demo: the build failed (messages above)." >&2
    exit 1
fi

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
