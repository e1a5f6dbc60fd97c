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
                                int grid_step, size_t template_rescale,
                                cvgpu::Device_Workspace* workspace)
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
                                search.at_work + gpu_find_filter_device_bytes(nxs, nys, grid_step),
                                template_rescale});
    need.workspace = cvgpu::device_allocation_bytes(need.stage_peak);
    need.plans = workspace->plans_counted();
    need.plan_failure = workspace->plan_failure();
    return need;
}

namespace {

// The run whose device memory is being taken, for its need line.
struct Taking {
    const char* micrograph;
    int speed;
    size_t need;
    bool at_least;                 // a plan could not be made
    cvgpu::Memory_Reading before;  // before the run's first plan
};
Taking taking;

// The need line, with the device's memory of one reading: `before` where
// it showed the device short of the need, else `now`, the reading that
// found it short.
[[noreturn]] void device_lacks(const Taking& t, const cvgpu::Memory_Reading& now)
{
    const cvgpu::Memory_Reading& shown = t.before.free_bytes < t.need ? t.before : now;
    const size_t mb = size_t(1) << 20;
    char text[CV_TEXT_BUFFER_SIZE + 256];
    snprintf(text, sizeof text,
             "micrograph %s needs %s%zu MB of device memory at --speed %d, but the device has %zu "
             "MB free of %zu MB; a larger --speed needs less",
             t.micrograph, t.at_least ? "at least " : "", (t.need + mb - 1) / mb, t.speed,
             shown.free_bytes / mb, shown.total_bytes / mb);
    CV_FATAL("main", text);
}

// An allocation found no device memory while the run takes its memory: the
// need line, unless the device has the whole need free now, which no
// shortage leaves (the allocation's own line follows then).
void taking_ran_short()
{
    const cvgpu::Memory_Reading now = cvgpu::read_device_memory();
    if (now.free_bytes < taking.need) device_lacks(taking, now);
}

}  // namespace

void run_device_memory_taking(const char* micrograph, int speed, const Run_Device_Need& need,
                              const cvgpu::Memory_Reading& before)
{
    const Taking t{micrograph, speed, need.total(), need.plan_failure.failed, before};
    const cvgpu::Plan_Failure& failure = need.plan_failure;
    if (failure.failed) {
        // The device had the whole need free right after the plan failed:
        // cuFFT failed for another reason than the device's memory.
        if (failure.at.free_bytes >= t.need)
            cvgpu::call_failed("cufftMakePlan2d", cvgpu::cufft_result_text(failure.status),
                               failure.func, failure.file, failure.line);
        device_lacks(t, failure.at);
    }
    // The plans are held already; the rest is taken now.
    const cvgpu::Memory_Reading now = cvgpu::read_device_memory();
    if (t.need - need.plans > now.free_bytes) device_lacks(t, now);
    taking = t;
    cvgpu::shortage_ending().store(taking_ran_short);
}

void run_device_memory_taken() { cvgpu::shortage_ending().store(nullptr); }
