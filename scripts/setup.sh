#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages), only when missing.
set -euo pipefail

# Installs the packages named that are missing. A name without an
# architecture stands for this machine's (or an architecture-independent)
# package; name:arch for another architecture's, through Debian's multiarch.
# (dpkg -s cannot be asked: once another architecture's instance of a
# package is installed too, a bare name is ambiguous to it.)
corvane_install_missing() {
    local native p name arch missing=()
    native=$(dpkg --print-architecture)
    for p in "$@"; do
        name=${p%%:*}
        arch=$native
        if [ "$name" != "$p" ]; then arch=${p#*:}; fi
        { dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$name:$arch" "$name" 2>/dev/null ||
              true; } | grep -qE "^($arch|all) installed$" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        local SUDO=""
        if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
        $SUDO apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

corvane_install_missing cmake ninja-build g++ make libfftw3-dev libgtest-dev libgmock-dev python3 \
    python3-mrcfile python3-numpy

# The CUDA toolkit is not a Debian package here; use it where it is installed.
if ! command -v nvcc >/dev/null 2>&1 && [ -x /usr/local/cuda/bin/nvcc ]; then
    export CUDACXX=/usr/local/cuda/bin/nvcc
fi
