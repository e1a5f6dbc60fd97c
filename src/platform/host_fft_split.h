// Host layer cuFFT internals: large 2D transforms split into row and column
// passes over the worker pool.
#pragma once

#include <fftw3.h>

#include <mutex>

#include "platform/host_layer.h"

namespace hostlayer {

// Transforms of at least this many pixels (and out of place) are split.
constexpr long long kSplitTransformPixels = 256 * 256;

bool split_transform_applies(int rows, int cols);
// Unnormalised forward transform of a rows x cols real image into its half
// spectrum, and the inverse (which leaves NaN in its input).
void split_r2c(int rows, int cols, float* in, float2* out);
void split_c2r(int rows, int cols, float2* in, float* out);
void release_split_plans();

// Whether the forward transform copies its recorded zero-input output for
// chunks of rows that are all +0 instead of transforming them (on unless a
// test turns it off to compare the two).
void set_zero_chunk_shortcut(bool on);

// FFTW wisdom of the chunk plans that FFTW_PATIENT chose on the machine that
// made it, for the shapes the program transforms most (host_fft_wisdom.cpp,
// written by tools/make_fft_wisdom).
extern const char* const kBuiltInFftWisdom;

// FFTW's planner is not thread-safe: every plan is made under this lock.
std::mutex& fft_planner_mutex();

}  // namespace hostlayer
