// Host 2D and 3D arrays in one allocation: a table of row pointers followed
// by the rows, so that one free releases everything and elements are reached
// by ordinary double or triple indexing. Row contents are not initialised.
#pragma once

#include <cstddef>

// n row pointers, then n rows of m elements of `size` bytes; row i starts at
// byte 8n + i*m*size. NULL (after a message) when memory runs out.
void** malloc2d(size_t n, size_t m, size_t size);
// n text rows of m bytes.
char** strmalloc2d(size_t n, size_t m);
// p pointers, then p*q second-level pointers (group i at byte 8p + 8qi), then
// p*q rows of m elements of `size` bytes. NULL (after a message) when memory
// runs out.
void*** malloc3d(size_t p, size_t q, size_t m, size_t size);
void free2d(void* block);
void free3d(void* block);

// Row-wise clearing and copies through the pointer tables (so they also work
// on row-pointer arrays built otherwise).
void empty2d_array(void** rows, size_t n, size_t m, size_t size);
void memcpy_1d_to_2d(void** rows, const void* flat, size_t n, size_t m, size_t size);
void memcpy_2d_to_1d(void* flat, void* const* rows, size_t n, size_t m, size_t size);
void memcpy_1d_to_3d(void*** rows, const void* flat, size_t p, size_t q, size_t m, size_t size);
void memcpy_3d_to_1d(void* flat, void** const* rows, size_t p, size_t q, size_t m, size_t size);
