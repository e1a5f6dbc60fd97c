// The run driver's device memory: what one micrograph's road needs, known
// from the run's sizes. The run takes all of it when it first reaches a
// micrograph that needs work, before that micrograph's work, and holds it
// to the end (its buffers, the
// searches' storage, and a workspace that every stage draws its buffers and
// work areas from), so a run that cannot have it ends before its work
// begins and a run that has it never waits on the device for memory again;
// the template spectra cache only takes memory beyond it.
#pragma once

#include <cstddef>

#include "platform/device_workspace.h"

// Device memory of a run, in four parts, all taken before its first
// micrograph's work: the run's own buffers, the searches' run-long storage,
// the largest stage of a micrograph's road (normalisation, ice detection,
// the band-pass, the search with the peak search beside it, or the rescale
// of the templates, which the run prepares as it takes its memory), the
// size of the run's workspace, which as one allocation holds that rounded
// to the device's pages, and what the run's cuFFT plans hold of their own
// beside their work areas.
struct Run_Device_Need {
    size_t run_buffers;
    size_t search_held;
    size_t stage_peak;
    // What the workspace of stage_peak bytes holds, as one allocation.
    size_t workspace;
    // The plans' own memory as the workspace's ledger counts it.
    size_t plans;
    // Where a plan could not be made (`plan_failure.failed`, which says
    // why), that plan and those counted after it are counted at the
    // allowance and their work areas at cuFFT's estimate, so the run needs
    // at least total().
    cvgpu::Plan_Failure plan_failure;
    size_t total() const { return run_buffers + search_held + workspace + plans; }
};

// For micrographs shrunk to nxs x nys, tnz templates of tnx x tny, `angles`
// angles, the pick grid's cell side and the device memory the rescale of the
// templates takes. Makes the run's cuFFT plans, as many of each shape as are
// at work at once, held by `workspace` from then on; a plan that finds the
// device short is left unmade and noted, not fatal, so that the need can
// still be stated.
Run_Device_Need run_device_need(int nxs, int nys, int tnx, int tny, int tnz, size_t angles,
                                int grid_step, size_t template_rescale,
                                cvgpu::Device_Workspace* workspace);

// The run takes its device memory between these two calls, the run's plans
// made by run_device_need before them; `before` is the device's memory read
// before the first of those plans. The first ends the run (status 1) with
// one line naming the need ("at least" where a plan could not be made), the
// device's free and total memory of one reading, and that a larger --speed
// needs less, when the device lacks the need: where a plan found the device
// short, or the device lacks the rest of the need. The reading is `before`
// where that shows too little free, else the one that found the device
// short (other processes took memory meanwhile). From then on until the
// second an allocation that finds no device memory ends the run with the
// same line instead of the allocation's own. A failure where the device had
// the whole need free was no shortage: it ends the run with the failed
// call's own line.
void run_device_memory_taking(const char* micrograph, int speed, const Run_Device_Need& need,
                              const cvgpu::Memory_Reading& before);
void run_device_memory_taken();
