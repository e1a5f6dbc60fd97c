// Checked file and memory helpers shared by the readers and writers: host
// buffers whose allocation is checked, text lines read until the end of the
// file or a read error, and text outputs whose writes are checked. A failure
// prints a line naming the file (or what could not be allocated) and ends the
// run through the fatal line of the calling function.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The fatal lines of these helpers name the calling function (func) and the
// calling statement's source file and line; use them through the macros.

// count elements of elem_size bytes from the C allocator (at least one byte,
// so an empty buffer is still a valid pointer). When the size overflows or
// the allocation fails: "Cannot allocate <what>: <bytes> bytes of host
// memory." and the fatal line. The calloc form clears the buffer.
void* cv_host_alloc_at(size_t count, size_t elem_size, bool clear, const char* what,
                       const char* func, const char* file, int line);
#define CV_HOST_ALLOC(count, elem_size, what, func) \
    cv_host_alloc_at((count), (elem_size), false, (what), (func), __FILE__, __LINE__)
#define CV_HOST_CALLOC(count, elem_size, what, func) \
    cv_host_alloc_at((count), (elem_size), true, (what), (func), __FILE__, __LINE__)
#define CV_HOST_ARRAY(T, count, what, func) \
    static_cast<T*>(CV_HOST_ALLOC((count), sizeof(T), (what), (func)))

// Opens an input (a micrograph, a template stack) for reading, refusing what
// is not a regular file without opening it or, should it change in between,
// without waiting on it (a FIFO without a writer would block the open and
// every read). Null when the file cannot be opened (errno tells why, *kind is
// null) or is not a regular file (*kind says what it is: "a FIFO", "a
// directory", "a character device", ...).
FILE* open_input_file(const char* name, const char** kind);

// What a file of st_mode mode is, for messages: "a FIFO", "a directory",
// "a character device", ..., "not a regular file" for any other kind.
const char* file_kind_text(unsigned mode);

// The path of an open stream (through /proc), for messages about streams
// whose name the caller does not know; "(unnamed stream)" when unknown.
std::string stream_path(FILE* fp);

// Clears size bytes of line and reads the next line (at most size - 1 bytes)
// into it. Returns false at the end of the file. A read error (the name is a
// directory, an I/O error) prints "Cannot read file <name>: <cause>." and
// ends the run with the fatal line of func; name may be null, the stream's
// own path is then named.
bool read_text_line_at(char* line, int size, FILE* fp, const char* name, const char* func,
                       const char* file, int source_line);
#define CV_READ_TEXT_LINE(line, size, fp, name, func) \
    read_text_line_at((line), (size), (fp), (name), (func), __FILE__, __LINE__)

// "Cannot write to file <name>. Permission denied or no space left!": for a
// temporary file of this process the final name it stands for is named. When
// errno holds the cause, a line before gives the system's own text of it:
// "Writing file <name> failed: No space left on device.".
void print_cannot_write(const char* name);

// A text output that was written with unchecked stream calls: its error
// flag, flush and close are checked. On failure "Cannot write to file
// <name>. Permission denied or no space left!" and the fatal line of func
// with "write file failed.". The stream is closed either way.
void close_text_output_at(FILE* fp, const char* name, const char* func, const char* file,
                          int line);
#define CV_CLOSE_TEXT_OUTPUT(fp, name, func) \
    close_text_output_at((fp), (name), (func), __FILE__, __LINE__)
