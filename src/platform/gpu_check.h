// The one check of CUDA runtime and cuFFT statuses, the same in both builds:
// a failed call ends the run with the fatal line naming the call and the
// runtime's or cuFFT's text, after the line naming the micrograph being
// processed. Included by platform/gpu.h.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/report.h"

namespace cvgpu {

// What a cuFFT result means, in the words of cuFFT's documentation.
inline const char* cufft_result_text(cufftResult result)
{
    switch (static_cast<int>(result)) {
    case 0: return "CUFFT_SUCCESS: the operation was successful";
    case 1: return "CUFFT_INVALID_PLAN: cuFFT was passed an invalid plan handle";
    case 2: return "CUFFT_ALLOC_FAILED: cuFFT failed to allocate GPU or CPU memory";
    case 3: return "CUFFT_INVALID_TYPE: invalid transform type";
    case 4: return "CUFFT_INVALID_VALUE: an invalid pointer or parameter was passed";
    case 5: return "CUFFT_INTERNAL_ERROR: driver or internal cuFFT library error";
    case 6: return "CUFFT_EXEC_FAILED: failed to execute an FFT on the GPU";
    case 7: return "CUFFT_SETUP_FAILED: the cuFFT library failed to initialize";
    case 8: return "CUFFT_INVALID_SIZE: invalid transform size";
    case 9: return "CUFFT_UNALIGNED_DATA: data not aligned as cuFFT requires";
    case 11: return "CUFFT_INVALID_DEVICE: execution of a plan was on a different GPU than plan "
                    "creation";
    case 13: return "CUFFT_NO_WORKSPACE: no workspace has been provided prior to plan execution";
    case 14: return "CUFFT_NOT_IMPLEMENTED: functionality not implemented";
    case 16: return "CUFFT_NOT_SUPPORTED: operation not supported for the given parameters";
    }
    return "unknown cuFFT result";
}

// Ends the run after a failed call. `call` is the call's source text (or a
// name); the fatal line names it up to its argument list. The run may be
// inside parallel work on the host, so the process ends at once, after
// flushing every output stream, without running exit handlers that other
// threads' work may still need; a second failure at the same time waits
// for the first to end the process. Standard output stays locked to the
// failing thread until the end, so that the fatal lines are the last lines
// even when another thread of the run is printing.
[[noreturn]] inline void call_failed(const char* call, const char* text, const char* func,
                                     const char* file, int line)
{
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;) pause();
    flockfile(stdout);
    size_t name_length = strcspn(call, "(");
    while (name_length > 0 && call[name_length - 1] == ' ') --name_length;
    char message[512];
    snprintf(message, sizeof message, "%.*s failed: %s", static_cast<int>(name_length), call,
             text);
    cvreport::print_fatal_lines(func, file, line, message);
    if (cvreport::at_immediate_exit != nullptr) cvreport::at_immediate_exit();
    fflush(nullptr);
    _exit(1);
}

inline bool out_of_memory(cudaError_t status) { return status == cudaErrorMemoryAllocation; }
inline bool out_of_memory(cufftResult status) { return status == CUFFT_ALLOC_FAILED; }

// Whether making a cuFFT plan may have failed for want of device memory,
// with `free_bytes` free on the device right after: cuFFT says so with
// CUFFT_ALLOC_FAILED; cuFFT of CUDA 11 says CUFFT_INTERNAL_ERROR instead,
// which counts as a shortage only where the device has less free than the
// least headroom the program leaves (then anything cuFFT allocates may have
// found none), and otherwise stays the error it names.
inline bool plan_short_of_memory(cufftResult status, size_t free_bytes)
{
    if (status == CUFFT_ALLOC_FAILED) return true;
    return status == CUFFT_INTERNAL_ERROR && free_bytes < least_device_headroom();
}

// What ends the run, in place of the failed call's own line, when device
// memory runs out where the run cannot start without it (the run driver's
// start-up: its need line); it returns where the device's memory shows that
// the call did not fail for want of it, and the call's own line follows.
// Null: the call's line.
using Shortage_Ending = void (*)();
inline std::atomic<Shortage_Ending>& shortage_ending()
{
    static std::atomic<Shortage_Ending> ending{nullptr};
    return ending;
}

template <class Status>
void end_on_shortage(Status status)
{
    if (!out_of_memory(status)) return;
    const Shortage_Ending ending = shortage_ending().load();
    if (ending != nullptr) ending();
}

inline void check_status(cudaError_t status, const char* call, const char* func,
                         const char* file, int line)
{
    if (status == cudaSuccess) return;
    end_on_shortage(status);
    call_failed(call, cudaGetErrorString(status), func, file, line);
}

inline void check_status(cufftResult status, const char* call, const char* func,
                         const char* file, int line)
{
    if (status == CUFFT_SUCCESS) return;
    end_on_shortage(status);
    call_failed(call, cufft_result_text(status), func, file, line);
}

// Device memory that the run holds for speed alone (the template spectra
// cache) can be given back when an allocation runs short: the giver releases
// what it can and says whether it released anything. One giver at a time;
// null: none.
using Memory_Giver = bool (*)();
inline std::atomic<Memory_Giver>& memory_giver()
{
    static std::atomic<Memory_Giver> giver{nullptr};
    return giver;
}

// A failed allocation leaves its error as the thread's last error, where the
// next launch check would find it; once the allocation is made after all,
// the error is gone. cuFFT keeps no last error.
inline void forget_failure(cudaError_t) { (void)cudaGetLastError(); }
inline void forget_failure(cufftResult) {}

// Whether the call whose source text is `call` allocates device memory
// (a buffer or a cuFFT plan): only such a call is made again. A transform
// may have overwritten its input before it failed.
inline bool allocating_call(const char* call)
{
    return strncmp(call, "cudaMalloc", 10) == 0 || strncmp(call, "cufftPlan", 9) == 0 ||
           strncmp(call, "cufftMakePlan", 13) == 0;
}

// call() once more when it is an allocation (source text `text`) that ran
// out of device memory and the giver released some; its status either way.
template <class Call>
auto with_memory_retry(Call call, const char* text) -> decltype(call())
{
    auto status = call();
    if (!out_of_memory(status) || !allocating_call(text)) return status;
    const Memory_Giver giver = memory_giver().load();
    if (giver == nullptr || !giver()) return status;
    forget_failure(status);
    return call();
}

}  // namespace cvgpu

// Checks the status of a CUDA runtime or cuFFT call. An allocation that runs
// out of device memory while the run holds memory it can give back is made
// once more after the memory has been given back.
#define CV_CHECK(call)                                                                        \
    ::cvgpu::check_status(::cvgpu::with_memory_retry([&] { return (call); }, #call), #call,  \
                          __func__, __FILE__, __LINE__)
