// Fatal and warning lines in the program's fixed console form.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace cvreport {

// Base name of a source path, so messages name the unit's file only.
constexpr const char* base_name(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// "Error in function %s(), file %s on line %d: %s! Exit now!\n", then exit 1.
[[noreturn]] inline void fatal(const char* func, const char* file, int line, const char* text)
{
    printf("Error in function %s(), file %s on line %d: %s! Exit now!\n", func, base_name(file),
           line, text);
    fflush(stdout);
    exit(1);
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
