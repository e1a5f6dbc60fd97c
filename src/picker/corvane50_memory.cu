// The run driver's device memory: the need of one micrograph's road and the
// check that the device holds it.
#include "picker/corvane50_memory.h"

#include <algorithm>
#include <cstdio>

#include "files/str_utils.h"
#include "gpu/img_filter_bandpass.h"
#include "gpu/math_utils.h"
#include "picker/pellimark50_ice.h"
#include "picker/pellimark50_peaks.h"
#include "picker/pellimark50_search.h"
#include "platform/device_buffer.h"
#include "platform/report.h"

Run_Device_Need run_device_need(int nxs, int nys, int tnx, int tny, int tnz, size_t angles,
                                int grid_step, cvgpu::Device_Workspace* workspace)
{
    // The plans that the stages' counts make are the workspace's.
    cvgpu::Workspace_Scope plans_made_for(workspace, false);
    using cvgpu::device_buffer_bytes;
    const size_t pixels = static_cast<size_t>(nxs) * static_cast<size_t>(nys);
    const size_t cells = pick_grid_cells(make_pick_grid(nxs, nys, grid_step));
    const size_t templates =
        static_cast<size_t>(tnx) * static_cast<size_t>(tny) * static_cast<size_t>(tnz);
    Run_Device_Need need;
    // The templates, the micrograph, two pairs of score and angle maps, the
    // mask and the outlier grid (the driver allocates a float for nothing).
    need.run_buffers = device_buffer_bytes<float>(std::max<size_t>(templates, 1)) +
                       6 * device_buffer_bytes<float>(std::max<size_t>(pixels, 1)) +
                       device_buffer_bytes<unsigned>(cells);
    const Search_Device_Bytes search = search_device_bytes(nxs, nys, tnx, tny, angles);
    need.search_held = search.held;
    need.stage_peak = std::max({hcuda_sum_device_bytes(pixels),
                                hcuda_2d_ice_detect_device_bytes(nxs, nys, grid_step),
                                hcuda_bandpass_mpad_device_bytes(nxs, nys),
                                search.at_work + gpu_find_filter_device_bytes(nxs, nys, grid_step)});
    need.workspace = cvgpu::device_allocation_bytes(need.stage_peak);
    need.plans = workspace->plans_counted();
    need.plans_taken = workspace->plans_taken();
    need.plans_short = workspace->plans_ran_short();
    return need;
}

namespace {

[[noreturn]] void device_lacks(const char* micrograph, int speed, size_t need, size_t free_bytes,
                               size_t total_bytes)
{
    const size_t mb = size_t(1) << 20;
    char text[CV_TEXT_BUFFER_SIZE + 256];
    snprintf(text, sizeof text,
             "micrograph %s needs %zu MB of device memory at --speed %d, but the device has %zu "
             "MB free of %zu MB; a larger --speed needs less",
             micrograph, (need + mb - 1) / mb, speed, free_bytes / mb, total_bytes / mb);
    CV_FATAL("main", text);
}

// The run whose device memory is being taken, for its need line.
struct Taking {
    const char* micrograph;
    int speed;
    size_t need, free_bytes, total_bytes;
};
Taking taking;

void taking_ran_short()
{
    device_lacks(taking.micrograph, taking.speed, taking.need, taking.free_bytes,
                 taking.total_bytes);
}

}  // namespace

void run_device_memory_taking(const char* micrograph, int speed, const Run_Device_Need& need)
{
    size_t free_bytes = 0, total_bytes = 0;
    CV_CHECK(cudaMemGetInfo(&free_bytes, &total_bytes));
    // What was free when the run began taking: its plans hold part of it.
    const size_t had_free = free_bytes + need.plans_taken;
    const size_t rest = need.total() - need.plans;
    if (need.plans_short || rest > free_bytes)
        device_lacks(micrograph, speed, need.total(), had_free, total_bytes);
    taking = Taking{micrograph, speed, need.total(), had_free, total_bytes};
    cvgpu::shortage_ending().store(taking_ran_short);
}

void run_device_memory_taken() { cvgpu::shortage_ending().store(nullptr); }
