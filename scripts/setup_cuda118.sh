#!/usr/bin/env bash
# Installs what the GPU programs of Debian's CUDA 11.8 need (Debian packages),
# only what is missing, and says what it changes on the machine:
# - the components contrib and non-free of the Debian archive's sources,
#   where the toolkit's packages are (scripts/add_debian_components.sh; a
#   machine that gets Debian from a mirror of another name needs them added
#   there by hand);
# - nvidia-cuda-toolkit (nvcc 11.8 at /usr/bin/nvcc, its tools in /usr/bin,
#   headers and libraries in Debian's own folders; about 1.6 GB to fetch) and
#   g++-11, the newest GCC that nvcc 11.8 accepts;
# - for the aarch64 GPU program: what scripts/setup_aarch64.sh installs, the
#   cross compiler g++-11-aarch64-linux-gnu, through Debian's multiarch the
#   arm64 CUDA runtime and cuFFT (libcudart11.0:arm64, libcufft10:arm64), and
#   the arm64 static CUDA runtime (below).
# A CUDA toolkit installed elsewhere (/usr/local/cuda) is left as it is; the
# builds never mix the tools of two toolkits (see CMakeLists.txt).
#
#   scripts/setup_cuda118.sh
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$scripts/setup_aarch64.sh"

"$scripts/add_debian_components.sh"

corvane_install_missing nvidia-cuda-toolkit g++-11 g++-11-aarch64-linux-gnu \
    libcudart11.0:arm64 libcufft10:arm64

# The arm64 development files: nvidia-cuda-dev:arm64 cannot be installed
# beside the amd64 toolkit (both ship /usr/include/cufftXt.h, and the two
# differ), so the static CUDA runtime and device runtime are taken from its
# package of the same version, unpacked into /usr/local/lib/aarch64-linux-gnu
# (where the aarch64 linker and CMake look), with the links to the arm64
# runtime and cuFFT libraries that the package would have made. Headers are
# the amd64 package's (cuda_runtime.h and cufft.h are the same in both).
arm64_lib=/usr/local/lib/aarch64-linux-gnu
version=$(dpkg-query -W -f='${Version}' nvidia-cuda-dev:amd64)
stamp="$arm64_lib/nvidia-cuda-dev-static.version"
if [ "$(cat "$stamp" 2>/dev/null)" != "$version" ]; then
    echo "Unpacking libcudart_static.a and libcudadevrt.a of nvidia-cuda-dev:arm64 $version into" \
        "$arm64_lib, with the links libcudart.so and libcufft.so to the arm64 libraries"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    unpack=$(mktemp -d)
    chmod 755 "$unpack"
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$unpack"; fi
    (cd "$unpack" && apt-get download -qq "nvidia-cuda-dev:arm64=$version")
    dpkg-deb --fsys-tarfile "$unpack"/nvidia-cuda-dev_*_arm64.deb |
        tar -x -C "$unpack" ./usr/lib/aarch64-linux-gnu/libcudart_static.a \
            ./usr/lib/aarch64-linux-gnu/libcudadevrt.a
    $SUDO mkdir -p "$arm64_lib"
    $SUDO install -m 644 "$unpack"/usr/lib/aarch64-linux-gnu/libcudart_static.a \
        "$unpack"/usr/lib/aarch64-linux-gnu/libcudadevrt.a "$arm64_lib/"
    $SUDO ln -sf /usr/lib/aarch64-linux-gnu/libcudart.so.11.0 "$arm64_lib/libcudart.so"
    $SUDO ln -sf /usr/lib/aarch64-linux-gnu/libcufft.so.10 "$arm64_lib/libcufft.so"
    echo "$version" | $SUDO tee "$stamp" >/dev/null
    rm -rf "$unpack"
fi
