// Tests on the host layer's pretend device of fixed memory: what is free of
// it, and ballast that holds part of it without allocating.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "platform/host_layer.h"

// What is free of the pretend device, which must hold total bytes.
inline size_t pretend_device_free(size_t total)
{
    size_t free = 0, reported_total = 0;
    EXPECT_EQ(cudaMemGetInfo(&free, &reported_total), cudaSuccess);
    EXPECT_EQ(reported_total, total);
    return free;
}

// Holds `bytes` of the device without allocating them, until destroyed.
struct Ballast {
    size_t bytes;
    explicit Ballast(size_t b) : bytes(b) { EXPECT_TRUE(hostlayer::reserve_device_bytes(b)); }
    ~Ballast() { hostlayer::release_device_bytes(bytes); }
};
