// Helpers shared by the unit tests: host vectors copied to and from device
// memory, bit-exact float comparison, special float values, whole-file reads,
// scratch file names and a death test for fatal messages on standard output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gpu.h"

// A fresh device allocation holding a copy of h. An empty vector still gets
// one element of storage, so the pointer is never null. T defaults to float
// so that a braced list of values can be passed directly.
template <class T = float>
inline T* device_copy(const std::vector<T>& h)
{
    T* d = nullptr;
    cudaMalloc(&d, (h.empty() ? 1 : h.size()) * sizeof(T));
    if (!h.empty()) cudaMemcpy(d, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice);
    return d;
}

// The first n elements of device memory at d, copied to the host.
template <class T>
inline std::vector<T> host_copy(const T* d, size_t n)
{
    std::vector<T> h(n);
    cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost);
    return h;
}

// Equal as bit patterns, so -0.0 differs from 0.0 and NaN equals NaN.
inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The whole file as bytes (empty when it cannot be read).
inline std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A file name in GoogleTest's temporary directory.
inline std::string temp_path(const char* leaf) { return std::string(testing::TempDir()) + leaf; }

// A file name in the build directory, unique to this process: tag, process
// id and leaf.
inline std::string build_scratch_path(const char* tag, const char* leaf)
{
    return std::string(CORVANE_BINARY_DIR) + "/" + tag + "_" + std::to_string(getpid()) + "_" +
           leaf;
}

// Runs statement in a death test with its standard output sent to stderr,
// where the death-test matcher looks: fatal messages go to standard output.
#define EXPECT_FATAL_STDOUT(statement, regex)                                   \
    EXPECT_EXIT(                                                                \
        {                                                                       \
            fflush(stdout);                                                     \
            dup2(2, 1);                                                         \
            statement;                                                          \
        },                                                                      \
        testing::ExitedWithCode(1), regex)
