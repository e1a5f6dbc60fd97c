// A run's working memory: one device allocation taken before the first
// micrograph and held to the end of the run, from which every stage's
// buffers and cuFFT work areas are drawn, so that a run that has started
// never waits on the device (nor on other processes sharing it) for the
// memory of its next micrograph.
//
// The workspace also keeps the run's cuFFT plans, made while the run's need
// is worked out, as many of each shape as are at work at once, and reused
// by every micrograph; their work areas are drawn like buffers.
//
// Buffers are drawn from the calling thread's workspace (set by a
// Workspace_Scope) at the size the device would hold for them alone, from
// the bottom end, or from the top end for the work that runs beside the
// others (the peak search beside the next template's search): work that
// frees its buffers in reverse order of taking them, as scoped buffers do,
// then uses no more of the workspace than the device memory its buffers
// would hold when allocated one by one. A thread without a workspace, or a
// buffer the workspace has no room for, allocates from the device as before.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/gpu.h"

namespace cvgpu {

// One reading of the device's memory: what is free and its total, from one
// query, so that free never exceeds total.
struct Memory_Reading {
    size_t free_bytes = 0, total_bytes = 0;
};
inline Memory_Reading read_device_memory()
{
    Memory_Reading r;
    CV_CHECK(cudaMemGetInfo(&r.free_bytes, &r.total_bytes));
    return r;
}

// What a run's need counts for a cuFFT plan's own memory (its plan data,
// twiddle factors and whatever else cuFFT keeps on the device for it) at
// least: cuFFT states no figure for it, so one 2 MB page of the GPU's
// allocations is allowed where the device's free memory shows less, or
// where the plan could not be made.
constexpr size_t kFftPlanOwnAllowance = size_t(2) << 20;

// The first making of a run's plan that failed for what may be a shortage
// of device memory: its status, the device's memory read right after it,
// and where it was made (for the status's own line where it was none).
struct Plan_Failure {
    bool failed = false;
    cufftResult status = CUFFT_SUCCESS;
    Memory_Reading at;
    const char* func = "";
    const char* file = "";
    int line = 0;
};

class Device_Workspace {
public:
    Device_Workspace() = default;
    ~Device_Workspace() { release(); }
    Device_Workspace(const Device_Workspace&) = delete;
    Device_Workspace& operator=(const Device_Workspace&) = delete;

    // Takes `bytes` of device memory for the workspace (checked: a shortage
    // ends the run); the plans it holds stay.
    void hold(size_t bytes)
    {
        release_block();
        if (bytes == 0) return;
        CV_CHECK(cudaMalloc(reinterpret_cast<void**>(&base_), bytes));
        bytes_ = bytes;
        carve_device_block(base_, bytes_);
    }
    // Frees the workspace and destroys its plans; no piece may be taken any
    // more.
    void release()
    {
        for (auto& shape : plans_)
            for (const Held_Plan& plan : shape.second) CV_CHECK(cufftDestroy(plan.handle));
        plans_.clear();
        release_block();
    }
    size_t bytes() const { return bytes_; }

    // A piece for a buffer of `bytes` from one end; null when no free range
    // holds it.
    void* take(size_t bytes, bool from_top)
    {
        const size_t size = piece_bytes(bytes);
        std::lock_guard<std::mutex> lock(mutex_);
        if (base_ == nullptr || size > bytes_) return nullptr;
        bool found = false;
        size_t offset = 0;
        size_t gap_start = 0;
        auto consider = [&](size_t gap_end) {
            if (gap_end - gap_start < size || (found && !from_top)) return;
            found = true;
            offset = from_top ? gap_end - size : gap_start;
        };
        for (const auto& piece : pieces_) {
            consider(piece.first);
            gap_start = piece.first + piece.second;
        }
        consider(bytes_);
        if (!found) return nullptr;
        pieces_[offset] = size;
        take_device_piece(base_ + offset, bytes);
        return base_ + offset;
    }
    // Returns a piece; false when p is none of this workspace's.
    bool give(void* p)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        char* c = static_cast<char*>(p);
        if (base_ == nullptr || c < base_ || c >= base_ + bytes_) return false;
        auto it = pieces_.find(static_cast<size_t>(c - base_));
        if (it == pieces_.end()) return false;
        give_device_piece(p);
        pieces_.erase(it);
        return true;
    }

    // cuFFT plans without work areas of their own, made once per shape and
    // held to the end, each used by one caller at a time: a spare plan of
    // ny rows by nx columns and its work area's size, or false for none.
    struct Held_Plan {
        cufftHandle handle;
        size_t work_bytes;
    };
    bool take_plan(int nx, int ny, cufftType type, Held_Plan* plan)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = plans_.find(std::make_tuple(nx, ny, static_cast<int>(type)));
        if (it == plans_.end() || it->second.empty()) return false;
        *plan = it->second.back();
        it->second.pop_back();
        return true;
    }
    // Keeps a plan of the shape for later takers.
    void give_plan(int nx, int ny, cufftType type, const Held_Plan& plan)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        plans_[std::make_tuple(nx, ny, static_cast<int>(type))].push_back(plan);
    }
    // The work area of a spare plan of the shape (false for none).
    bool spare_plan_work(int nx, int ny, cufftType type, size_t* work_bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = plans_.find(std::make_tuple(nx, ny, static_cast<int>(type)));
        if (it == plans_.end() || it->second.empty()) return false;
        *work_bytes = it->second.back().work_bytes;
        return true;
    }

    // The plans of the shape counted for the run's need, made or not.
    size_t plans_counted(int nx, int ny, cufftType type)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = ledger_.find(std::make_tuple(nx, ny, static_cast<int>(type)));
        return it == ledger_.end() ? 0 : it->second.made + it->second.unmade;
    }
    // The ledger of the plans' own memory beside their work areas, as the
    // device's free memory shows it (what cuFFT takes once per process is
    // taken before, fft_take_first_plan_memory). Plans of one shape hold the
    // same, so each shape counts at the least of its samples that were read
    // while free memory held still (the least of all where none was), never
    // below the allowance: another process's allocation during a making
    // raises a sample, and the least drops it; its free lowers one, and the
    // allowance bounds that from below. A plan that was not made counts at
    // the allowance.
    void count_made_plan(int nx, int ny, cufftType type)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ledger_[std::make_tuple(nx, ny, static_cast<int>(type))].made;
    }
    void count_unmade_plan(int nx, int ny, cufftType type)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ledger_[std::make_tuple(nx, ny, static_cast<int>(type))].unmade;
    }
    // A sample of what a plan of the shape holds of its own; `steady`: the
    // free memory read around it held still.
    void sample_plan_memory(int nx, int ny, cufftType type, size_t bytes, bool steady)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Shape_Ledger& shape = ledger_[std::make_tuple(nx, ny, static_cast<int>(type))];
        size_t& least = steady ? shape.least_steady : shape.least_any;
        least = std::min(least, bytes);
    }
    // Notes the first plan that failed; the plans counted after it are not
    // made.
    void note_plan_failure(const Plan_Failure& failure)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_.failed) failure_ = failure;
    }
    Plan_Failure plan_failure()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }
    // The plans' own memory as the ledger counts it.
    size_t plans_counted()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t bytes = 0;
        for (const auto& entry : ledger_) {
            const Shape_Ledger& shape = entry.second;
            const size_t sample = shape.least_steady != kNoSample ? shape.least_steady
                                  : shape.least_any != kNoSample  ? shape.least_any
                                                                  : 0;
            bytes += shape.made * std::max(sample, kFftPlanOwnAllowance) +
                     shape.unmade * kFftPlanOwnAllowance;
        }
        return bytes;
    }

private:
    void release_block()
    {
        if (base_ == nullptr) return;
        CV_CHECK(cudaFree(base_));
        base_ = nullptr;
        bytes_ = 0;
    }

    // What a buffer of `bytes` takes: what the device would hold for it
    // alone (what the run's need counts), in whole alignment steps.
    static size_t piece_bytes(size_t bytes)
    {
        const size_t step = 256;  // cudaMalloc's alignment
        return (device_allocation_bytes(bytes) + step - 1) / step * step;
    }

    char* base_ = nullptr;
    size_t bytes_ = 0;
    std::mutex mutex_;
    std::map<size_t, size_t> pieces_;  // offset -> bytes, of the live pieces
    std::map<std::tuple<int, int, int>, std::vector<Held_Plan>> plans_;  // spare, by shape
    static constexpr size_t kNoSample = ~size_t(0);
    struct Shape_Ledger {
        size_t made = 0, unmade = 0;
        size_t least_steady = kNoSample, least_any = kNoSample;
    };
    std::map<std::tuple<int, int, int>, Shape_Ledger> ledger_;  // plans counted, by shape
    Plan_Failure failure_;
};

// The workspace the calling thread draws its buffers from, and from which end.
struct Workspace_Use {
    Device_Workspace* workspace;
    bool from_top;
};
inline Workspace_Use& thread_workspace()
{
    thread_local Workspace_Use use{nullptr, false};
    return use;
}

// Makes `workspace` the calling thread's while it lives (null: none).
class Workspace_Scope {
public:
    Workspace_Scope(Device_Workspace* workspace, bool from_top) : saved_(thread_workspace())
    {
        thread_workspace() = Workspace_Use{workspace, from_top};
    }
    ~Workspace_Scope() { thread_workspace() = saved_; }
    Workspace_Scope(const Workspace_Scope&) = delete;
    Workspace_Scope& operator=(const Workspace_Scope&) = delete;

private:
    Workspace_Use saved_;
};

// Device memory for a buffer of `bytes`: a piece of the thread's workspace
// where it has one with room (*from: that workspace), else an allocation of
// its own (*from: null), made once more after a give-back when the device
// runs short.
inline cudaError_t device_take(void** p, size_t bytes, Device_Workspace** from)
{
    const Workspace_Use use = thread_workspace();
    *from = nullptr;
    if (use.workspace != nullptr) {
        *p = use.workspace->take(bytes, use.from_top);
        if (*p != nullptr) {
            *from = use.workspace;
            return cudaSuccess;
        }
    }
    return with_memory_retry([&] { return cudaMalloc(p, bytes); }, "cudaMalloc");
}

// Returns what device_take gave.
inline cudaError_t device_give(void* p, Device_Workspace* from)
{
    if (from == nullptr) return cudaFree(p);
    return from->give(p) ? cudaSuccess : cudaErrorInvalidValue;
}

}  // namespace cvgpu
