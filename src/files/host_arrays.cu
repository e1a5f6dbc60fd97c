// Host 2D and 3D arrays in one allocation.
#include "files/host_arrays.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// a * b, or false when it does not fit in size_t.
bool mul_fits(size_t a, size_t b, size_t& out)
{
    if (a != 0 && b > SIZE_MAX / a) return false;
    out = a * b;
    return true;
}

bool add_fits(size_t a, size_t b, size_t& out)
{
    if (b > SIZE_MAX - a) return false;
    out = a + b;
    return true;
}

}  // namespace

void** malloc2d(size_t n, size_t m, size_t size)
{
    size_t row_bytes = 0, table_bytes = 0, rows_bytes = 0, total = 0;
    void** block = nullptr;
    if (mul_fits(m, size, row_bytes) && mul_fits(n, sizeof(void*), table_bytes) &&
        mul_fits(n, row_bytes, rows_bytes) && add_fits(table_bytes, rows_bytes, total))
        block = static_cast<void**>(malloc(total > 0 ? total : 1));
    if (block == nullptr) {
        printf("Function 'malloc()' error in 'malloc2d()' ! Not enough memory!\n");
        return nullptr;
    }
    char* rows = reinterpret_cast<char*>(block) + table_bytes;
    for (size_t i = 0; i < n; ++i) block[i] = rows + i * row_bytes;
    return block;
}

char** strmalloc2d(size_t n, size_t m) { return reinterpret_cast<char**>(malloc2d(n, m, 1)); }

void*** malloc3d(size_t p, size_t q, size_t m, size_t size)
{
    size_t pq = 0, row_bytes = 0, first = 0, second = 0, rows_bytes = 0, total = 0;
    void*** block = nullptr;
    if (mul_fits(p, q, pq) && mul_fits(m, size, row_bytes) &&
        mul_fits(p, sizeof(void*), first) && mul_fits(pq, sizeof(void*), second) &&
        mul_fits(pq, row_bytes, rows_bytes) && add_fits(first, second, total) &&
        add_fits(total, rows_bytes, total))
        block = static_cast<void***>(malloc(total > 0 ? total : 1));
    if (block == nullptr) {
        printf("\nFunction 'malloc()' error in 'malloc3d()' ! Not enough memory!");
        return nullptr;
    }
    char* base = reinterpret_cast<char*>(block);
    void** pointers = reinterpret_cast<void**>(base + first);
    char* rows = base + first + second;
    for (size_t i = 0; i < p; ++i) {
        block[i] = pointers + i * q;
        for (size_t j = 0; j < q; ++j) pointers[i * q + j] = rows + (i * q + j) * row_bytes;
    }
    return block;
}

void free2d(void* block) { free(block); }
void free3d(void* block) { free(block); }

void empty2d_array(void** rows, size_t n, size_t m, size_t size)
{
    for (size_t i = 0; i < n; ++i) memset(rows[i], 0, m * size);
}

void memcpy_1d_to_2d(void** rows, const void* flat, size_t n, size_t m, size_t size)
{
    const char* src = static_cast<const char*>(flat);
    for (size_t i = 0; i < n; ++i) memcpy(rows[i], src + i * m * size, m * size);
}

void memcpy_2d_to_1d(void* flat, void* const* rows, size_t n, size_t m, size_t size)
{
    char* dst = static_cast<char*>(flat);
    for (size_t i = 0; i < n; ++i) memcpy(dst + i * m * size, rows[i], m * size);
}

void memcpy_1d_to_3d(void*** rows, const void* flat, size_t p, size_t q, size_t m, size_t size)
{
    const char* src = static_cast<const char*>(flat);
    for (size_t i = 0; i < p; ++i)
        for (size_t j = 0; j < q; ++j) memcpy(rows[i][j], src + (i * q + j) * m * size, m * size);
}

void memcpy_3d_to_1d(void* flat, void** const* rows, size_t p, size_t q, size_t m, size_t size)
{
    char* dst = static_cast<char*>(flat);
    for (size_t i = 0; i < p; ++i)
        for (size_t j = 0; j < q; ++j) memcpy(dst + (i * q + j) * m * size, rows[i][j], m * size);
}
