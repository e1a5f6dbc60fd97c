// Checked host allocation, line reading and text-output closing.
#include "files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/temp_files.h"
#include "platform/report.h"

const char* file_kind_text(unsigned mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

void* cv_host_alloc_at(size_t count, size_t elem_size, bool clear, const char* what,
                       const char* func, const char* file, int line)
{
    size_t bytes = 0;
    char bytes_text[96];
    void* p = nullptr;
    if (__builtin_mul_overflow(count, elem_size, &bytes)) {
        snprintf(bytes_text, sizeof bytes_text, "%zu x %zu", count, elem_size);
    } else {
        if (bytes == 0) bytes = 1;
        p = clear ? calloc(bytes, 1) : malloc(bytes);
        if (p != nullptr) return p;
        snprintf(bytes_text, sizeof bytes_text, "%zu", bytes);
    }
    printf("Cannot allocate %s: %s bytes of host memory.\n", what, bytes_text);
    cvreport::fatal(func, file, line, "host memory allocation failed");
}

FILE* open_input_file(const char* name, const char** kind)
{
    *kind = nullptr;
    struct stat st;
    // Devices are not even opened (an open may act on one).
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        *kind = file_kind_text(st.st_mode);
        return nullptr;
    }
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        *kind = known ? file_kind_text(st.st_mode) : "not a regular file";
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* fp = fdopen(fd, "rb");
    if (fp == nullptr) {
        const int cause = errno;
        close(fd);
        errno = cause;
    }
    return fp;
}

std::string stream_path(FILE* fp)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(fp));
    char buf[4096];
    const ssize_t len = readlink(link, buf, sizeof buf - 1);
    if (len <= 0) return "(unnamed stream)";
    return std::string(buf, static_cast<size_t>(len));
}

bool read_text_line_at(char* line, int size, FILE* fp, const char* name, const char* func,
                       const char* file, int source_line)
{
    memset(line, 0, static_cast<size_t>(size));
    errno = 0;
    if (fgets(line, size, fp) != nullptr) return true;
    if (!ferror(fp)) return false;
    const int cause = errno;
    const std::string path = name != nullptr ? std::string(name) : stream_path(fp);
    printf("Cannot read file %s: %s.\n", path.c_str(),
           cause != 0 ? strerror(cause) : "read error");
    cvreport::fatal(func, file, source_line, "read file failed.");
}

void print_cannot_write(const char* name)
{
    const int cause = errno;
    const std::string shown = shown_output_name(name);
    if (cause != 0) printf("Writing file %s failed: %s.\n", shown.c_str(), strerror(cause));
    printf("Cannot write to file %s. Permission denied or no space left!\n", shown.c_str());
}

void close_text_output_at(FILE* fp, const char* name, const char* func, const char* file,
                          int line)
{
    const std::string path = name != nullptr ? std::string(name) : stream_path(fp);
    // The cause is that of the flush or close; a write that failed before
    // shows only in the error flag.
    bool failed = ferror(fp) != 0;
    int cause = 0;
    errno = 0;
    if (fflush(fp) != 0) {
        failed = true;
        cause = errno;
    }
    errno = 0;
    if (fclose(fp) != 0) {
        failed = true;
        if (cause == 0) cause = errno;
    }
    if (failed) {
        errno = cause;
        print_cannot_write(path.c_str());
        cvreport::fatal(func, file, line, "write file failed.");
    }
}
