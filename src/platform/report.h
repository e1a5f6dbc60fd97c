// Fatal and warning lines in the program's fixed console form.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace cvreport {

// The micrograph the run is working on, empty between micrographs. An error
// that ends the run while it is set names it on the line before the fatal
// line, so a user of a long batch knows which file stopped it.
inline std::string current_micrograph;

inline void set_current_micrograph(const char* name) { current_micrograph = name ? name : ""; }
inline void clear_current_micrograph() { current_micrograph.clear(); }

// Whether the console's last line is still open: progress dots printed
// without their line end. An error then starts on a line of its own.
inline std::atomic<bool> progress_line_open{false};

// Prints n progress dots on the open progress line.
inline void progress_dots(size_t n)
{
    for (size_t i = 0; i < n; ++i) putchar('.');
    progress_line_open = true;
    fflush(stdout);
}

// Ends the progress line.
inline void end_progress_line()
{
    progress_line_open = false;
    putchar('\n');
}

// "Error while processing micrograph %s:\n" when a micrograph is being
// handled; nothing otherwise; after a line end if progress dots left the
// line open. Every path that ends the run calls it first.
inline void name_current_micrograph()
{
    if (progress_line_open.exchange(false)) putchar('\n');
    if (!current_micrograph.empty())
        printf("Error while processing micrograph %s:\n", current_micrograph.c_str());
}

// Called with the status just before the process exits, when set. Harnesses
// that run library code over and over in one process (the fuzz harnesses)
// set one that throws, to get back control after an input was refused; the
// program sets none.
inline void (*exit_hook)(int status) = nullptr;

// Called by an exit that skips the exit handlers (a failed GPU call ends the
// process at once, since other threads' work may still need them): removes
// what must not outlive the run, the temporary output files. Set by the code
// that creates them.
inline void (*at_immediate_exit)() = nullptr;

// Ends the program with status: every path of the project's code that ends
// it comes through here (exit handlers then run as for any exit).
[[noreturn]] inline void exit_program(int status)
{
    fflush(stdout);
    if (exit_hook != nullptr) exit_hook(status);
    exit(status);
}

// Ends the run with status 1 after a failure whose lines are printed, naming
// the micrograph being handled last: the end of every failure that does not
// print the fatal line.
[[noreturn]] inline void exit_failure()
{
    name_current_micrograph();
    exit_program(1);
}

// Base name of a source path, so messages name the unit's file only.
constexpr const char* base_name(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// The micrograph line, if any, then
// "Error in function %s(), file %s on line %d: %s! Exit now!\n".
inline void print_fatal_lines(const char* func, const char* file, int line, const char* text)
{
    name_current_micrograph();
    printf("Error in function %s(), file %s on line %d: %s! Exit now!\n", func, base_name(file),
           line, text);
    fflush(stdout);
}

// The fatal lines, then exit 1.
[[noreturn]] inline void fatal(const char* func, const char* file, int line, const char* text)
{
    print_fatal_lines(func, file, line, text);
    exit_program(1);
}

// "Warning in function %s(), file %s on line %d: %s!\n"
inline void warn(const char* func, const char* file, int line, const char* text)
{
    printf("Warning in function %s(), file %s on line %d: %s!\n", func, base_name(file), line,
           text);
}

}  // namespace cvreport

#define CV_FATAL(func, text) ::cvreport::fatal((func), __FILE__, __LINE__, (text))
#define CV_WARN(func, text) ::cvreport::warn((func), __FILE__, __LINE__, (text))
