# Cross build of the host program and the tests for 64-bit ARM Linux
# (Grace GPU nodes, ARM workstations) on a Debian x86 machine, with what
# scripts/setup_aarch64.sh installs: Debian's cross compiler, the arm64
# FFTW, GoogleTest and C/C++ runtime libraries through multiarch, and qemu's
# user-mode emulator, through which CTest and the tests run what was built:
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCORVANE_GPU=OFF
#
# The emulator finds the aarch64 loader where the arm64 C library installs
# it (/lib/ld-linux-aarch64.so.1), so it needs no -L: pointing it at the
# cross compiler's own sysroot (/usr/aarch64-linux-gnu) instead mixes that
# loader with the multiarch libraries, and the program hangs when it starts
# its first thread.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The GPU program's host code, unless the build names another compiler (nvcc
# 11.8 needs aarch64-linux-gnu-g++-11).
if(NOT CMAKE_CUDA_HOST_COMPILER)
  set(CMAKE_CUDA_HOST_COMPILER aarch64-linux-gnu-g++)
endif()
# Libraries and CMake packages from the multiarch folders of arm64
# (/usr/lib/aarch64-linux-gnu), never the build machine's own.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

find_program(CORVANE_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_QEMU_AARCH64})
