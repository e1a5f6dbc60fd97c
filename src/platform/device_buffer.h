// Scratch device memory held for the scope of an operation: taken when the
// buffer is made (from the thread's run workspace where it has one,
// platform/device_workspace.h), returned when it goes out of scope, both
// checked. A failure names the function and line that made the buffer.
#pragma once

#include <cstddef>

#include "platform/device_workspace.h"
#include "platform/gpu.h"

namespace cvgpu {

// Device memory a DeviceBuffer<T> of count elements (or a cudaMalloc of as
// many bytes) holds: none for a count of 0.
template <class T>
size_t device_buffer_bytes(size_t count)
{
    return count > 0 ? device_allocation_bytes(count * sizeof(T)) : 0;
}

template <class T>
class DeviceBuffer {
public:
    // count elements of T; no memory (a null pointer) for a count of 0.
    explicit DeviceBuffer(size_t count, const char* func = __builtin_FUNCTION(),
                          const char* file = __builtin_FILE(), int line = __builtin_LINE())
        : func_(func), file_(file), line_(line)
    {
        if (count > 0)
            check_status(device_take(reinterpret_cast<void**>(&data_), count * sizeof(T), &from_),
                         "cudaMalloc", func_, file_, line_);
    }
    ~DeviceBuffer()
    {
        if (data_ != nullptr)
            check_status(device_give(data_, from_), "cudaFree", func_, file_, line_);
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    T* get() const { return data_; }

private:
    T* data_ = nullptr;
    Device_Workspace* from_ = nullptr;  // null: an allocation of its own
    const char* func_;
    const char* file_;
    int line_;
};

}  // namespace cvgpu
