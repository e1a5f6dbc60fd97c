// The run driver's reading ahead: the next micrograph read and shrunk on a
// thread of its own while the current one is picked.
#include "picker/corvane50_read_ahead.h"

#include <system_error>

#include "gpu/process2d_raw_resample.h"
#include "platform/gpu.h"

namespace {

// The reader thread's work: the same reading and shrinking as the driver's
// own, without a message; ready stays false for anything the driver must read
// the checked way.
void read_and_shrink(Read_Ahead* reader, const char* name)
{
    if (!mrc_read_first_section_quietly(name, reader->nx, reader->ny, &reader->head, reader->raw))
        return;
    cpu_2d_meanshrink(reader->shrunk, reader->raw, reader->nx, reader->ny, reader->shrink);
    reader->ready = true;
}

void wait_until_idle(Read_Ahead& reader)
{
    if (reader.thread.joinable()) reader.thread.join();
}

}  // namespace

void read_ahead_start(Read_Ahead& reader, int index, const char* name)
{
    wait_until_idle(reader);
    reader.index = index;
    reader.ready = false;
    try {
        reader.thread = std::thread(read_and_shrink, &reader, name);
    } catch (const std::system_error&) {
        reader.index = -1;  // no thread to spare: the driver reads it itself
    }
}

bool read_ahead_take(Read_Ahead& reader, int index)
{
    wait_until_idle(reader);
    const bool taken = reader.ready && reader.index == index;
    reader.index = -1;
    reader.ready = false;
    return taken;
}
