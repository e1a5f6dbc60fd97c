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
// the band-pass, or the search with the peak search beside it), the size of
// the run's workspace, which as one allocation holds that rounded to the
// device's pages, and what the run's cuFFT plans hold of their own beside
// their work areas.
struct Run_Device_Need {
    size_t run_buffers;
    size_t search_held;
    size_t stage_peak;
    // What the workspace of stage_peak bytes holds, as one allocation.
    size_t workspace;
    // The plans' own memory as counted (measured, at least an allowance per
    // plan), of which `plans_taken` is held already, as the device's free
    // memory showed; `plans_short`: a plan found the device short.
    size_t plans;
    size_t plans_taken;
    bool plans_short;
    size_t total() const { return run_buffers + search_held + workspace + plans; }
};

// For micrographs shrunk to nxs x nys, tnz templates of tnx x tny, `angles`
// angles and the pick grid's cell side. Makes the run's cuFFT plans, as
// many of each shape as are at work at once, held by `workspace` from then
// on; a plan that finds the device short is left unmade and noted, not
// fatal, so that the need can still be stated.
Run_Device_Need run_device_need(int nxs, int nys, int tnx, int tny, int tnz, size_t angles,
                                int grid_step, cvgpu::Device_Workspace* workspace);

// The run takes its device memory between these two calls, the run's plans
// made by run_device_need before them. The first ends the run (status 1)
// with one line naming the need, what the device had free when the run
// began taking it and that a larger --speed needs less, when a plan found
// the device short or the device lacks the rest of the need; from then on
// until the second an allocation that finds no device memory ends the run
// with the same line instead of the allocation's own.
void run_device_memory_taking(const char* micrograph, int speed, const Run_Device_Need& need);
void run_device_memory_taken();
