# Sourced by the checks of a GPU program's build directory ($build), which
# define fail(): sets program (its path), name, nvcc (the build's CUDA
# compiler) and cuobjdump (the one beside that nvcc, the only one that reads
# its toolkit's fat binaries; it may not exist).
[ -f "$build/gpu_architectures.txt" ] || fail "$build has no GPU program (no gpu_architectures.txt)"
mapfile -t programs < <(find "$build" -maxdepth 1 -type f -name 'corvane_cuda[0-9]*' -perm -u+x)
[ ${#programs[@]} -eq 1 ] || fail "$build holds ${#programs[@]} GPU programs (corvane_cudaXY), not one"
program=$(realpath "${programs[0]}")
name=$(basename "$program")
nvcc=$(sed -n 's/^CMAKE_CUDA_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$nvcc" ] || fail "$build/CMakeCache.txt names no CUDA compiler"
cuobjdump=$(dirname "$nvcc")/cuobjdump
