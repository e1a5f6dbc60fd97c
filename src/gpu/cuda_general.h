// Device utilities: GPU selection, host/device copies, fills, boolean
// command-line options and file access tests.
#pragma once

#include <cstddef>

#include "platform/gpu.h"

// 0 when gid (possibly changed to the most capable device) can be used, -1
// otherwise. A device that none of the program's device code runs on (see
// platform/gpu_code.h) is refused with a line naming its compute capability,
// the program's code list and, where another device fits, the --gid that would.
int check_and_set_gid(int& gid);
// The same for a program that carries the device code list `gpu_code`
// ("sm_75 sm_86 compute_86", ...).
int check_and_set_gid_for(int& gid, const char* gpu_code);

// Blocking copies, destination first, byte counts.
void memcpy_H2D(void* dst_device, const void* src_host, size_t bytes);
void memcpy_D2H(void* dst_host, const void* src_device, size_t bytes);
void memcpy_D2D(void* dst_device, const void* src_device, size_t bytes);

void host_memset_float(float* p, float v, size_t n);
void host_memset_int(int* p, int v, size_t n);
void host_memset_uint(unsigned* p, unsigned v, size_t n);

__global__ void cuda_memset_float(float* p, float v, size_t n);
__global__ void cuda_memset_int(int* p, int v, size_t n);
__global__ void cuda_memset_uint(unsigned* p, unsigned v, size_t n);
__global__ void cuda_empty_float(float* p, size_t n);
__global__ void cuda_empty(void* p, size_t n);

int hcuda_memset_float(float* p, float v, size_t n);
int hcuda_memset_int(int* p, int v, size_t n);
int hcuda_memset_uint(unsigned* p, unsigned v, size_t n);
int hcuda_empty_float(float* p, size_t n);
int hcuda_empty(void* p, size_t n);

// Reads the optional value of a flag option at argv[i]; advances i when the
// next word is taken as the value.
int get_bool_keyword(int argc, char** argv, int& value, int& i);

// Tests the access modes ('f' exists, 'r', 'w', 'x') in order; 0 or -1.
int check_file_access(char* path, char* modes);
