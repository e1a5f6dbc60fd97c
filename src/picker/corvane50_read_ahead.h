// The run driver's reading ahead: while one micrograph goes through the
// search, the peak search and its outputs, the next one is read and block-mean
// shrunk on a thread of its own, so that the driver finds it ready.
//
// The reader works in the run's raw and shrunk host buffers, which the driver
// uses only between taking a micrograph and starting the next read. It prints
// nothing and never ends the run: a micrograph that cannot be read quietly
// (missing, not a valid MRC file, of another size, read short) is left to the
// driver, which reads it the checked way when it comes to it, so that every
// message keeps its place in the console and names its micrograph, after the
// files of the micrographs before it are complete. Reading and shrinking are
// host work: the reader touches no device, so it needs no current device.
#pragma once

#include <thread>

#include "files/mrcfile.h"

struct Read_Ahead {
    int nx = 0, ny = 0, shrink = 1;  // the run's micrograph size and shrink factor
    float* raw = nullptr;            // nx * ny, the run's raw image buffer
    float* shrunk = nullptr;         // (nx / shrink) * (ny / shrink)
    MRC_HEAD head{};                 // header of the micrograph in the buffers
    int index = -1;                  // micrograph read last, -1 for none
    bool ready = false;              // the buffers hold micrograph index, shrunk
    std::thread thread;
};

// Starts reading micrograph index (file name) into the buffers; the reader
// must be idle (after read_ahead_take).
void read_ahead_start(Read_Ahead& reader, int index, const char* name);

// Waits until the reader is idle. True when the buffers hold micrograph index,
// read and shrunk, with its header in reader.head; false when the driver must
// read it itself (the buffers are then free).
bool read_ahead_take(Read_Ahead& reader, int index);
