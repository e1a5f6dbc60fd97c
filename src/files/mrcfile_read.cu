// MRC readers: the exact-length test, planes along any axis, whole volumes
// and single pixels, every supported mode converted to float (or double, or
// scaled bytes), and the by-name readers that return new buffers.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "files/file_io.h"
#include "files/mrcfile.h"
#include "platform/report.h"

namespace {

// Bytes per pixel of the modes that are read; 0 for every other mode.
int mode_bytes(int mode)
{
    switch (mode) {
    case MRC_MODE_BYTE: return 1;
    case MRC_MODE_SHORT: return 2;
    case MRC_MODE_FLOAT: return 4;
    case MRC_MODE_USHORT: return 2;
    default: return 0;
    }
}

// Stored pixel at p as its value: unsigned bytes, signed and unsigned
// 16-bit integers and floats are all exact in float.
inline float pixel_value(const unsigned char* p, int mode)
{
    switch (mode) {
    case MRC_MODE_BYTE: return (float)p[0];
    case MRC_MODE_SHORT: {
        int16_t v;
        memcpy(&v, p, 2);
        return (float)v;
    }
    case MRC_MODE_USHORT: {
        uint16_t v;
        memcpy(&v, p, 2);
        return (float)v;
    }
    default: {
        float v;
        memcpy(&v, p, 4);
        return v;
    }
    }
}

// Turns a pixel value into the delivered element: float, double, or the
// scaled byte of the byte reader.
struct ToFloat {
    float operator()(float v) const { return v; }
};
struct ToDouble {
    double operator()(float v) const { return (double)v; }
};
struct ToScaledByte {
    float amax;
    float scale;
    unsigned char operator()(float v) const
    {
        float f = (amax - v) * scale;
        // amax == amin gives an infinite scale; such values and any beyond
        // the int range have no byte and are stored as 0.
        if (!(f > -2147483648.0f && f < 2147483648.0f)) return 0;
        return (unsigned char)((int)f & 0xFF);
    }
};

// Reads count consecutive pixels from the stream's position, converted, into
// out[0 .. count). Reads in chunks through one small buffer.
template <typename T, typename Conv>
void read_pixels(FILE* fp, int mode, int b, uint64_t count, T* out, Conv conv)
{
    const uint64_t chunk = 16384;
    unsigned char buf[chunk * 4];
    uint64_t done = 0;
    while (done < count) {
        uint64_t todo = count - done < chunk ? count - done : chunk;
        size_t got = fread(buf, (size_t)b, (size_t)todo, fp);
        // After a passed length test every read is complete; a short read
        // leaves zeros rather than stale values.
        if (got < todo) memset(buf + got * b, 0, (size_t)((todo - got) * b));
        for (uint64_t i = 0; i < todo; i++) out[done + i] = conv(pixel_value(buf + i * b, mode));
        done += todo;
    }
}

bool axis_is(char axis, char lower)
{
    return axis == lower || axis == lower - 'a' + 'A';
}

// Number of planes along the axis; -1 for a letter that names no axis.
int planes_along(const MRC_HEAD* head, char axis)
{
    if (axis_is(axis, 'z')) return head->nz;
    if (axis_is(axis, 'y')) return head->ny;
    if (axis_is(axis, 'x')) return head->nx;
    return -1;
}

// One plane: 'z' a section, 'y' an XZ plane at row n, 'x' a YZ plane at
// column n. block_float: float sections along z in one block read. The
// caller has applied the length test and checked n.
template <typename T, typename Conv>
void read_plane(FILE* fp, const MRC_HEAD* head, int n, char axis, T* out, Conv conv,
                bool block_float)
{
    const int mode = head->mode;
    const int64_t b = mode_bytes(mode);
    const int64_t nx = head->nx, ny = head->ny, nz = head->nz;
    if (axis_is(axis, 'z')) {
        fseek(fp, (long)(MRC_HEAD_BYTES + n * nx * ny * b), SEEK_SET);
        if (block_float && mode == MRC_MODE_FLOAT) {
            size_t got = fread(out, sizeof(float), (size_t)(nx * ny), fp);
            (void)got;
        } else {
            read_pixels(fp, mode, (int)b, (uint64_t)(nx * ny), out, conv);
        }
    } else if (axis_is(axis, 'y')) {
        for (int64_t z = 0; z < nz; z++) {
            fseek(fp, (long)(MRC_HEAD_BYTES + (z * nx * ny + n * nx) * b), SEEK_SET);
            read_pixels(fp, mode, (int)b, (uint64_t)nx, out + z * nx, conv);
        }
    } else if (axis_is(axis, 'x')) {
        fseek(fp, (long)(MRC_HEAD_BYTES + n * b), SEEK_SET);
        const int64_t count = ny * nz;
        for (int64_t i = 0; i < count; i++) {
            unsigned char px[4] = {0, 0, 0, 0};
            size_t got = fread(px, (size_t)b, 1, fp);
            (void)got;
            out[i] = conv(pixel_value(px, mode));
            fseek(fp, (long)((nx - 1) * b), SEEK_CUR);
        }
    }
}

}  // namespace

bool mrc_head_volume_pixels(const MRC_HEAD* head, int64_t& pixels)
{
    pixels = 0;
    if (head->nx < 1 || head->ny < 1 || head->nz < 1) return false;
    int64_t section = (int64_t)head->nx * head->ny;
    if (section >= ((int64_t)1 << 31)) return false;
    int64_t total;
    if (__builtin_mul_overflow(section, (int64_t)head->nz, &total)) return false;
    pixels = total;
    return true;
}

// The exact-length rule without messages: 0 when the file holds exactly the
// header and nx * ny * nz pixels, 1 for a mode that is not read, 2 for sizes
// that describe no image or a length that differs.
static int length_rule(FILE* fp, const MRC_HEAD* head)
{
    const int b = mode_bytes(head->mode);
    if (b == 0) return 1;
    int64_t pixels, data_bytes;
    bool sizes_ok = mrc_head_volume_pixels(head, pixels) &&
                    !__builtin_mul_overflow(pixels, (int64_t)b, &data_bytes);
    long length = get_file_size(fp);
    if (!sizes_ok || (int64_t)length - MRC_HEAD_BYTES != data_bytes) return 2;
    return 0;
}

// Why a file of a mode that is read, whose sizes describe a volume of the
// given pixels, fails the length rule, as lines naming the file: the extended
// header its header announces (never read: data start at byte 1024), then how
// far its length is from the header, the extended header and the pixels that
// its header describes.
static void print_length_reasons(FILE* fp, const MRC_HEAD* head, int64_t pixels, const char* name)
{
    // In double: a header may describe more bytes than 64 bits count; every
    // length a file can have is exact.
    const double length = (double)get_file_size(fp);
    const double extended = head->next > 0 ? (double)head->next : 0.0;
    if (extended > 0.0)
        printf("File %s has an extended header of %.0f bytes, which is not read.\n", name,
               extended);
    const double described = MRC_HEAD_BYTES + extended + (double)pixels * mode_bytes(head->mode);
    char image[160];
    snprintf(image, sizeof image, "%d x %d x %d pixels of mode %d", head->nx, head->ny, head->nz,
             head->mode);
    const double lacking = described - length, after = length - described;
    if (lacking > 0.0)
        printf("File %s is %.0f %s shorter than its header describes (%s).\n", name, lacking,
               lacking == 1.0 ? "byte" : "bytes", image);
    else if (after > 0.0)
        printf("File %s has %.0f %s after its data (%s).\n", name, after,
               after == 1.0 ? "byte" : "bytes", image);
}

// Whether the checks of mrc_require_valid_file_at pass, without a message.
static bool file_is_valid(FILE* fp, const MRC_HEAD* head, int head_read)
{
    int64_t pixels;
    return head_read == 0 && mode_bytes(head->mode) != 0 && mrc_head_volume_pixels(head, pixels) &&
           length_rule(fp, head) == 0;
}

void mrc_require_valid_file_at(FILE* fp, const MRC_HEAD* head, int head_read, const char* name,
                               const char* func, const char* file, int line)
{
    const int read_errno = errno;
    char cause[320];
    const long length = get_file_size(fp);
    int64_t pixels = 0;
    const int b = mode_bytes(head->mode);
    if (head_read != 0) {
        if (ferror(fp))
            snprintf(cause, sizeof cause, "it cannot be read (%s)",
                     read_errno != 0 ? strerror(read_errno) : "read error");
        else
            snprintf(cause, sizeof cause, "it holds %ld bytes, fewer than the %d-byte header",
                     length < 0 ? 0L : length, MRC_HEAD_BYTES);
    } else if (b == 0) {
        snprintf(cause, sizeof cause, "its pixel mode %d is not one of 0, 1, 2 and 6", head->mode);
    } else if (!mrc_head_volume_pixels(head, pixels)) {
        const bool positive = head->nx >= 1 && head->ny >= 1 && head->nz >= 1;
        snprintf(cause, sizeof cause, "its header gives %d x %d x %d pixels, %s", head->nx,
                 head->ny, head->nz,
                 positive ? "sections of 2^31 pixels or more" : "not a positive size");
    } else if (length_rule(fp, head) != 0) {
        print_length_reasons(fp, head, pixels, name);
        cvreport::fatal(func, file, line, "File size error!");
    } else {
        return;
    }
    printf("File %s is not a valid MRC file: %s.\n", name, cause);
    cvreport::fatal(func, file, line, "File size error!");
}

bool mrc_read_first_section_quietly(const char* name, int nx, int ny, MRC_HEAD* head, float* out)
{
    const char* kind;
    FILE* fp = open_input_file(name, &kind);
    if (fp == nullptr) return false;
    MRC_HEAD h;
    const int got = mrc_read_head(fp, &h);
    bool ok = file_is_valid(fp, &h, got) && h.nx == nx && h.ny == ny;
    if (ok) {
        read_plane(fp, &h, 0, 'z', out, ToFloat(), true);
        // A file cut short or failing after the length test reads short.
        ok = !ferror(fp) && !feof(fp);
    }
    fclose(fp);
    if (ok) *head = h;
    return ok;
}

FILE* mrc_open_input_at(const char* name, const char* func, const char* file, int line)
{
    const char* kind;
    FILE* fp = open_input_file(name, &kind);
    if (kind != nullptr) {
        printf("File %s is not a valid MRC file: it is %s, not a regular file.\n", name, kind);
        cvreport::fatal(func, file, line, "open file failed.");
    }
    if (fp == nullptr) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", name);
        cvreport::fatal(func, file, line, "open file failed.");
    }
    return fp;
}

FILE* mrc_open_valid_file_at(const char* name, MRC_HEAD* head, const char* func, const char* file,
                             int line)
{
    FILE* fp = mrc_open_input_at(name, func, file, line);
    const int got = mrc_read_head(fp, head);
    mrc_require_valid_file_at(fp, head, got, name, func, file, line);
    return fp;
}

int mrc_check_fsize(FILE* fp, const MRC_HEAD* head)
{
    switch (length_rule(fp, head)) {
    case 0: return 0;
    case 1: CV_WARN("mrc_check_fsize", "File type unknown!"); return -1;
    default: {
        int64_t pixels;
        if (mrc_head_volume_pixels(head, pixels))
            print_length_reasons(fp, head, pixels, stream_path(fp).c_str());
        CV_WARN("mrc_check_fsize", "File size error!");
        return -1;
    }
    }
}

// A plane index outside its axis would read past the data or leave the
// output stale; it ends the program like a size error.
static void check_plane_index(const MRC_HEAD* head, int n, char axis, const char* func)
{
    int planes = planes_along(head, axis);
    if (planes >= 0 && (n < 0 || n >= planes)) {
        printf("Plane %d is outside the %d planes along axis '%c'.\n", n, planes, axis);
        CV_FATAL(func, "Plane index out of range");
    }
}

int mrc_read_slice(FILE* fp, const MRC_HEAD* head, int n, char axis, float* out)
{
    if (mrc_check_fsize(fp, head) != 0) CV_FATAL("mrc_read_slice", "File size error!");
    check_plane_index(head, n, axis, "mrc_read_slice");
    read_plane(fp, head, n, axis, out, ToFloat(), true);
    return 0;
}

int mrc_read_slice_double(FILE* fp, const MRC_HEAD* head, int n, char axis, double* out)
{
    if (mrc_check_fsize(fp, head) != 0) CV_FATAL("mrc_read_slice_double", "File size error!");
    check_plane_index(head, n, axis, "mrc_read_slice_double");
    read_plane(fp, head, n, axis, out, ToDouble(), false);
    return 0;
}

int mrc_read_slice_byte(FILE* fp, const MRC_HEAD* head, int n, char axis, unsigned char* out)
{
    if (mrc_check_fsize(fp, head) != 0) CV_FATAL("mrc_read_slice_byte", "File size error!");
    check_plane_index(head, n, axis, "mrc_read_slice_byte");
    ToScaledByte conv;
    conv.amax = head->amax;
    conv.scale = 255.0f / (head->amax - head->amin);
    read_plane(fp, head, n, axis, out, conv, false);
    return 0;
}

int mrc_read_all(FILE* fp, const MRC_HEAD* head, float* out)
{
    if (mrc_check_fsize(fp, head) != 0) CV_FATAL("mrc_read_all", "File size error!");
    fseek(fp, MRC_HEAD_BYTES, SEEK_SET);
    const int64_t section = (int64_t)head->nx * head->ny;
    if (head->mode == MRC_MODE_FLOAT) {
        size_t blocks = fread(out, (size_t)section * sizeof(float), (size_t)head->nz, fp);
        if (blocks == 0) {
            CV_WARN("mrc_read_all", "Reading file failed!\n");
            return -1;
        }
    } else {
        read_pixels(fp, head->mode, mode_bytes(head->mode), (uint64_t)(section * head->nz), out,
                    ToFloat());
    }
    return 0;
}

int mrc_read_pixel(void* out, FILE* fp, const MRC_HEAD* head, int x, int y, int z)
{
    const int mode = head->mode;
    if (mode != MRC_MODE_BYTE && mode != MRC_MODE_SHORT && mode != MRC_MODE_FLOAT) return 0;
    // A position outside the volume would read header bytes or another
    // pixel; it ends the program like a plane index out of range.
    if (x < 0 || x >= head->nx || y < 0 || y >= head->ny || z < 0 || z >= head->nz) {
        printf("Pixel (%d, %d, %d) is outside the %d x %d x %d volume.\n", x, y, z, head->nx,
               head->ny, head->nz);
        CV_FATAL("mrc_read_pixel", "Pixel position out of range");
    }
    const int64_t b = mode_bytes(mode);
    const int64_t offset = (((int64_t)z * head->ny + y) * head->nx + x) * b;
    fseek(fp, (long)(MRC_HEAD_BYTES + offset), SEEK_SET);
    if (fread(out, (size_t)b, 1, fp) != 1) {
        printf("Error with Function 'mrc_read_pixel()'! Reading file failed!");
        return -1;
    }
    return 0;
}

int mrc_check_even_size(const MRC_HEAD* head)
{
    if (head->nx % 2 == 1 || head->ny % 2 == 1) return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// By-name readers.

// Room for the data of an open file. A file that fails the length rule gets
// one element: the reader then refuses it with its own size error.
static float* alloc_floats(FILE* fp, const MRC_HEAD* head, bool whole_volume, const char* func)
{
    uint64_t count = 1;
    if (length_rule(fp, head) == 0) {
        count = (uint64_t)head->nx * (uint64_t)head->ny;
        if (whole_volume) count *= (uint64_t)head->nz;
    }
    float* data = (float*)malloc(count * sizeof(float));
    if (!data) {
        printf("Cannot allocate %llu floats of host memory.\n", (unsigned long long)count);
        CV_FATAL(func, "host memory allocation failed");
    }
    return data;
}

int mrcf_read_all(const char* name, float* out)
{
    FILE* fp = MRC_OPEN_INPUT(name, "mrcf_read_all");
    MRC_HEAD* head = mrc_new_head();
    mrc_read_head(fp, head);
    mrc_read_all(fp, head, out);
    mrc_delete_head(head);
    fclose(fp);
    return 0;
}

float* get_mrcf_data_all(const char* name)
{
    FILE* fp = MRC_OPEN_INPUT(name, "get_mrcf_data_all");
    MRC_HEAD* head = mrc_new_head();
    mrc_read_head(fp, head);
    float* data = alloc_floats(fp, head, true, "get_mrcf_data_all");
    mrc_read_all(fp, head, data);
    mrc_delete_head(head);
    fclose(fp);
    return data;
}

float* get_mrcf_data_sliceN(const char* name, int n)
{
    FILE* fp = MRC_OPEN_INPUT(name, "get_mrcf_data_sliceN");
    MRC_HEAD* head = mrc_new_head();
    mrc_read_head(fp, head);
    float* data = alloc_floats(fp, head, false, "get_mrcf_data_sliceN");
    mrc_read_slice(fp, head, n, 'z', data);
    mrc_delete_head(head);
    fclose(fp);
    return data;
}

MRC_HEAD* get_mrcf_head(const char* name)
{
    FILE* fp = MRC_OPEN_INPUT(name, "get_mrcf_head");
    MRC_HEAD* head = mrc_new_head();
    mrc_read_head(fp, head);
    fclose(fp);
    return head;
}
