#!/usr/bin/env bash
# Installs what the aarch64 cross build and its emulated tests need (Debian
# packages), only when missing: what scripts/setup.sh installs, the cross
# compiler, qemu's user-mode emulator, and through Debian's multiarch the
# arm64 C and C++ runtime libraries (which also give the emulator the
# aarch64 loader at /lib/ld-linux-aarch64.so.1), FFTW and GoogleTest.
#
#   source scripts/setup_aarch64.sh
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/setup.sh"

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "Adding the arm64 architecture to dpkg"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO dpkg --add-architecture arm64
fi
corvane_install_missing g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user \
    libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 \
    libfftw3-dev:arm64 libgtest-dev:arm64
