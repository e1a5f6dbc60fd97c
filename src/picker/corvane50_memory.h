// The run driver's device memory: what one micrograph's road needs, known
// from the run's sizes before any micrograph is read. The run takes all of
// it before the first micrograph and holds it to the end (its buffers, the
// searches' storage, and a workspace that every stage draws its buffers and
// work areas from), so a run that cannot have it ends before its work
// begins and a run that has it never waits on the device for memory again;
// the template spectra cache only takes memory beyond it.
#pragma once

#include <cstddef>

// Device memory of a run, in three parts, all taken at start-up: the run's
// own buffers, the searches' run-long storage, and the largest stage of a
// micrograph's road (normalisation, ice detection, the band-pass, or the
// search with the peak search beside it), the size of the run's workspace,
// which as one allocation holds that rounded to the device's pages.
struct Run_Device_Need {
    size_t run_buffers;
    size_t search_held;
    size_t stage_peak;
    // What the workspace of stage_peak bytes holds, as one allocation.
    size_t workspace;
    size_t total() const { return run_buffers + search_held + workspace; }
};

// For micrographs shrunk to nxs x nys, tnz templates of tnx x tny, `angles`
// angles and the pick grid's cell side.
Run_Device_Need run_device_need(int nxs, int nys, int tnx, int tny, int tnz, size_t angles,
                                int grid_step);

// The run takes its device memory between these two calls. The first ends
// the run (status 1) with one line naming the need, what the device has and
// that a larger --speed needs less, when the device lacks `need` free; from
// then on until the second an allocation that finds no device memory ends
// the run with the same line (the free memory as read at the first call)
// instead of the allocation's own.
void run_device_memory_taking(const char* micrograph, int speed, size_t need);
void run_device_memory_taken();
