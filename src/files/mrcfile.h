// MRC image files: the 1024-byte header record, header operations, readers
// of every supported pixel mode into floats, and float writers from host and
// device memory. Pixel data start at byte 1024; the file must hold exactly
// the header and nx * ny * nz pixels. Offsets and counts are 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/gpu.h"

#define MRC_MODE_BYTE 0
#define MRC_MODE_SHORT 1
#define MRC_MODE_FLOAT 2
#define MRC_MODE_COMPLEX_SHORT 3
#define MRC_MODE_COMPLEX_FLOAT 4
#define MRC_MODE_USHORT 6
#define MRC_HEAD_BYTES 1024

// The header exactly as stored in the file (little-endian, the host order).
struct MRC_HEAD {
    int32_t nx;       // columns
    int32_t ny;       // rows
    int32_t nz;       // sections
    int32_t mode;     // pixel mode
    int32_t nxstart;
    int32_t nystart;
    int32_t nzstart;
    int32_t mx;
    int32_t my;
    int32_t mz;
    float xlen;
    float ylen;
    float zlen;
    float alpha;
    float beta;
    float gamma;
    int32_t mapc;
    int32_t mapr;
    int32_t maps;
    float amin;
    float amax;
    float amean;
    int16_t ispg;
    int16_t nsymbt;
    int32_t next;     // extended-header bytes; never honoured
    int16_t creatid;
    char blank[30];
    char extra[80];
    char map[4];      // "MAP "
    char machst[4];   // machine stamp 'D', 'A', 0, 0
    float rms;
    int32_t nlabl;
    char labels[10][80];
};

static_assert(sizeof(MRC_HEAD) == 1024, "MRC_HEAD must be 1024 bytes");
static_assert(offsetof(MRC_HEAD, nx) == 0, "nx");
static_assert(offsetof(MRC_HEAD, ny) == 4, "ny");
static_assert(offsetof(MRC_HEAD, nz) == 8, "nz");
static_assert(offsetof(MRC_HEAD, mode) == 12, "mode");
static_assert(offsetof(MRC_HEAD, nxstart) == 16, "nxstart");
static_assert(offsetof(MRC_HEAD, nystart) == 20, "nystart");
static_assert(offsetof(MRC_HEAD, nzstart) == 24, "nzstart");
static_assert(offsetof(MRC_HEAD, mx) == 28, "mx");
static_assert(offsetof(MRC_HEAD, my) == 32, "my");
static_assert(offsetof(MRC_HEAD, mz) == 36, "mz");
static_assert(offsetof(MRC_HEAD, xlen) == 40, "xlen");
static_assert(offsetof(MRC_HEAD, ylen) == 44, "ylen");
static_assert(offsetof(MRC_HEAD, zlen) == 48, "zlen");
static_assert(offsetof(MRC_HEAD, alpha) == 52, "alpha");
static_assert(offsetof(MRC_HEAD, beta) == 56, "beta");
static_assert(offsetof(MRC_HEAD, gamma) == 60, "gamma");
static_assert(offsetof(MRC_HEAD, mapc) == 64, "mapc");
static_assert(offsetof(MRC_HEAD, mapr) == 68, "mapr");
static_assert(offsetof(MRC_HEAD, maps) == 72, "maps");
static_assert(offsetof(MRC_HEAD, amin) == 76, "amin");
static_assert(offsetof(MRC_HEAD, amax) == 80, "amax");
static_assert(offsetof(MRC_HEAD, amean) == 84, "amean");
static_assert(offsetof(MRC_HEAD, ispg) == 88, "ispg");
static_assert(offsetof(MRC_HEAD, nsymbt) == 90, "nsymbt");
static_assert(offsetof(MRC_HEAD, next) == 92, "next");
static_assert(offsetof(MRC_HEAD, creatid) == 96, "creatid");
static_assert(offsetof(MRC_HEAD, blank) == 98, "blank");
static_assert(offsetof(MRC_HEAD, extra) == 128, "extra");
static_assert(offsetof(MRC_HEAD, map) == 208, "map");
static_assert(offsetof(MRC_HEAD, machst) == 212, "machst");
static_assert(offsetof(MRC_HEAD, rms) == 216, "rms");
static_assert(offsetof(MRC_HEAD, nlabl) == 220, "nlabl");
static_assert(offsetof(MRC_HEAD, labels) == 224, "labels");

// ---------------------------------------------------------------------------
// Header record.
int mrc_init_head(MRC_HEAD* head);
MRC_HEAD* mrc_new_head();
void mrc_delete_head(MRC_HEAD* head);
int mrc_read_head(FILE* fp, MRC_HEAD* head);
int mrc_set_head_stmp(MRC_HEAD* head);
int mrc_write_head(FILE* fp, MRC_HEAD* head);
int mrc_replace_head(const char* name, MRC_HEAD* head);
int mrc_set_head_xyz(MRC_HEAD* head, int nx, int ny, int nz);
int mrc_set_head_mode(MRC_HEAD* head, int mode);
int mrc_set_head_xyz_mode(MRC_HEAD* head, int nx, int ny, int nz, int mode);
int mrc_set_head_xyz_mmm(MRC_HEAD* head, int nx, int ny, int nz, float min, float max, float mean);
int mrc_set_head_xyz_mmmm(MRC_HEAD* head, int nx, int ny, int nz, int mode, float min, float max,
                          float mean);
// Minimum, maximum and mean of the data into amin, amax, amean, and their
// root-mean-square deviation from the mean into rms.
void mrc_set_head_mmm_from_data(MRC_HEAD* head, const float* data, uint64_t count);
// The record describes nx x ny images, nz of them (MRC2014: space group 0,
// grid nx, ny, 1, a side of 0 counted as 1), of the given pixel sizes in A:
// cell grid x * apix_x, grid y * apix_y, apix_z, and the MRC2014 version
// word. Every image this program writes carries them, so that other programs
// read its pixel size.
void mrc_set_head_image_stack(MRC_HEAD* head, float apix_x, float apix_y, float apix_z);
// The pixel size along each axis that a record gives (cell over grid); 1 A
// along an axis where it gives none (a grid or cell that is not positive).
void mrc_get_head_pixel_size(const MRC_HEAD* head, float* apix_x, float* apix_y, float* apix_z);
// out (sized already) made an image stack of in's pixel sizes, those along x
// and y times factor: an image shrunk by s has pixels s times as large.
// out may be in.
void mrc_set_head_image_stack_like(MRC_HEAD* out, const MRC_HEAD* in, float factor);
// The MRC2014 version word (bytes 108-111), which the record keeps in blank.
const int32_t kMrc2014Version = 20140;
const size_t kMrcVersionOffset = 108;
const char* mrc_get_head_mode(const MRC_HEAD* head);
const char* mrcf_get_head_mode(const char* name);
int mrc_check_head(const MRC_HEAD* head);
int mrcf_check_head(const char* name);

// Length of an open file in bytes; the stream is left at its end.
long get_file_size(FILE* fp);

// Pixels in the volume the record describes: false when a size is below 1,
// the product overflows, or one section holds 2^31 pixels or more.
bool mrc_head_volume_pixels(const MRC_HEAD* head, int64_t& pixels);

// Checked output shared by the MRC writers: a short write or a failed flush
// or close (a full disk) prints "Cannot write to file ..." and the fatal line
// of func and ends the program. name may be null: the stream's own path is
// then named.
void mrc_fwrite_or_die(const void* data, size_t bytes, FILE* fp, const char* name,
                       const char* func);
void mrc_fflush_or_die(FILE* fp, const char* name, const char* func);
void mrc_fclose_or_die(FILE* fp, const char* name, const char* func);

// ---------------------------------------------------------------------------
// Readers. The record passed with a stream is the one read from it.
// The exact-length rule: 0 when the file holds the 1024-byte header and the
// pixels its header describes, nothing more or less. Otherwise -1, after the
// lines that say why (an extended header, which is not read; how many bytes
// the file lacks or has after its data) and the warning "File size error!".
int mrc_check_fsize(FILE* fp, const MRC_HEAD* head);
// For a caller about to size buffers from a header: head_read is the result
// of mrc_read_head on fp. The whole header must have been read, the mode must
// be one that is read, the sizes must describe a volume (mrc_head_volume_pixels)
// and the file must obey the exact-length rule. Otherwise prints "File <name>
// is not a valid MRC file: <cause>." (for a length that breaks the rule, the
// lines of mrc_check_fsize naming the file) and ends the run with the fatal
// line of func (at the calling statement) and "File size error!".
void mrc_require_valid_file_at(FILE* fp, const MRC_HEAD* head, int head_read, const char* name,
                               const char* func, const char* file, int line);
#define MRC_REQUIRE_VALID_FILE(fp, head, head_read, name, func) \
    mrc_require_valid_file_at((fp), (head), (head_read), (name), (func), __FILE__, __LINE__)
// Opens an MRC file for reading (open_input_file of files/file_io.h): what is
// not a regular file is refused with "File <name> is not a valid MRC file: it
// is <kind>, not a regular file." without waiting on it, what cannot be
// opened with "Cannot open file <name>. Permission denied or wrong file
// name."; both end the run with the fatal line of func and "open file
// failed.".
FILE* mrc_open_input_at(const char* name, const char* func, const char* file, int line);
#define MRC_OPEN_INPUT(name, func) mrc_open_input_at((name), (func), __FILE__, __LINE__)
// Opens name as MRC_OPEN_INPUT does, reads its header into head and requires
// a valid MRC file as above. The stream is returned open.
FILE* mrc_open_valid_file_at(const char* name, MRC_HEAD* head, const char* func, const char* file,
                             int line);
#define MRC_OPEN_VALID_FILE(name, head, func) \
    mrc_open_valid_file_at((name), (head), (func), __FILE__, __LINE__)
int mrc_read_slice(FILE* fp, const MRC_HEAD* head, int n, char axis, float* out);
// Section 0 of the MRC file name into out (nx * ny floats) and its header into
// head, as MRC_OPEN_VALID_FILE and mrc_read_slice read them, but without a
// message and without ending the run: false, with head unchanged and out
// unspecified, when the file cannot be opened, would not pass
// MRC_OPEN_VALID_FILE, is not nx x ny pixels, or a read comes up short. For a
// reader working ahead of the run, which leaves any error to the checked
// readers.
bool mrc_read_first_section_quietly(const char* name, int nx, int ny, MRC_HEAD* head, float* out);
int mrc_read_slice_double(FILE* fp, const MRC_HEAD* head, int n, char axis, double* out);
int mrc_read_slice_byte(FILE* fp, const MRC_HEAD* head, int n, char axis, unsigned char* out);
int mrc_read_all(FILE* fp, const MRC_HEAD* head, float* out);
int mrc_read_pixel(void* out, FILE* fp, const MRC_HEAD* head, int x, int y, int z);
int mrcf_read_all(const char* name, float* out);
float* get_mrcf_data_all(const char* name);
float* get_mrcf_data_sliceN(const char* name, int n);
MRC_HEAD* get_mrcf_head(const char* name);
int mrc_check_even_size(const MRC_HEAD* head);

// ---------------------------------------------------------------------------
// Float writers (mode 2); every file carries the true min, max and mean.
// "ddata" forms take device memory.
// The xyz forms write an image stack (mrc_set_head_image_stack) of pixel size
// apix along x and y, and along z.
int mrcf_write_xyz_data(const char* name, const float* data, int nx, int ny, int nz, float apix);
int mrcf_write_xyz_ddata(const char* name, const float* d_data, int nx, int ny, int nz,
                         float apix);
int mrcf_write_head_data(const char* name, MRC_HEAD* head, const float* data);
int mrcf_write_head_ddata(const char* name, MRC_HEAD* head, const float* d_data);
int mrc_write_head_data(FILE* fp, MRC_HEAD* head, const float* data);
int mrc_write_head_ddata(FILE* fp, MRC_HEAD* head, const float* d_data);
int mrc_new_file(const char* name, MRC_HEAD* head);
int mrcf_update_head(const char* name);
// For writers that append float sections one by one after writing the
// header: the statistics of the nz sections as written (read back from the
// stream, which is open for reading and writing) into the record, which is
// then written again as the header. The stream is left at its end.
void mrc_rewrite_head_statistics(FILE* fp, MRC_HEAD* head, const char* name, const char* func);

// Creates name for writing (emptying a file of that name); when it cannot,
// prints "Cannot write to file %s. ..." and func's fatal line "open file failed.".
FILE* mrc_create_output(const char* name, const char* func);

// Open an input (and an output) MRC file in one call; head_b is head_a set
// to mode 2, ready to be adjusted and written as the output's header.
int mrcf_i_open_io_read_head(const char* in_name, FILE** fin, MRC_HEAD* head_a, MRC_HEAD* head_b);
// True when name is the file open as fin (the same file on disk, through
// any name or link): opening it "w+" would empty the input before it is read.
bool mrc_names_open_file(FILE* fin, const char* name);
int mrcf_io_open_io_read_head(const char* in_name, const char* out_name, FILE** fin, FILE** fout,
                              MRC_HEAD* head_a, MRC_HEAD* head_b);
int mrcf_io_open_io_read_write_head(const char* in_name, const char* out_name, FILE** fin,
                                    FILE** fout, MRC_HEAD* head_a, MRC_HEAD* head_b);
int mrc_io_close_io_free_head(FILE* f1, FILE* f2, MRC_HEAD* h1, MRC_HEAD* h2);
int mrc_io_close_io_free_head_data(FILE* f1, FILE* f2, MRC_HEAD* h1, MRC_HEAD* h2, void* buffer);

// ---------------------------------------------------------------------------
// Stack editing of float files. The record passed with a stream is the one
// read from it; every value is written as 4 bytes whatever the record's mode.

// Appends one nx * ny float section at the end of the file; 0.
int mrc_add_slice(FILE* fp, const MRC_HEAD* head, const float* section);
// The same for a section given as raw bytes: appends nx * ny * 4 bytes; 0.
int mrc_add_slice_byte(FILE* fp, const MRC_HEAD* head, const void* section);
// Writes nx * ny floats as section n (from byte 1024 + n * nx * ny * 4); 0.
int mrc_add_sliceN(FILE* fp, const MRC_HEAD* head, const float* section, int n);
// Writes ny * nz floats (y fastest, then z) as the YZ plane at column n of a
// stream open for reading and writing, whose header it reads itself.
void mrc_update_slcX(FILE* fp, int n, const float* plane);
// Writes a new float file whose pixel (x, z, y) is the input's (x, y, z); the
// output header is the input's with ny and nz exchanged and mode 2. An output
// that is the input file itself is refused before anything is written; 0.
int mrc_flipyz(const char* in_name, const char* out_name);
// Ends the program with a size report when the two records differ in nx, ny,
// nz or mode; 0 when they agree.
int check_mrc_head_sizes_two(const char* name1, const char* name2, const MRC_HEAD* head1,
                             const MRC_HEAD* head2);

// ---------------------------------------------------------------------------
// Sub-area readers of float files (mode 2 only; any other mode ends the
// program). Areas are not tested against the volume: the caller keeps them
// inside; values a read cannot deliver are 0.

// The w x h x d box with corner (x0, y0, z0): out[(z * h + y) * w + x]; 0.
int mrc_read_sub_area(FILE* fp, const MRC_HEAD* head, float* out, int x0, int y0, int z0, int w,
                      int h, int d);
// The w x h window of section 0 with corner (x0, y0): out[y * w + x]; 0.
int mrc_2d_read_sub_area(FILE* fp, const MRC_HEAD* head, float* out, int x0, int y0, int w,
                         int h);
// Section 0 cut into size x size tiles with corners step apart, row-major,
// ngx = (nx - size) / step + 1 per row and ngy = (ny - size) / step + 1 rows
// (none along an axis shorter than size); tile (gx, gy) at
// out[(gy * ngx + gx) * size * size]. A step below 1 ends the program; 0.
int mrc_2d_read_grids(FILE* fp, const MRC_HEAD* head, float* out, int size, int step);
// Opens the file, reads its header, then mrc_read_sub_area; 0.
int mrcf_read_sub_area(const char* name, float* out, int x0, int y0, int z0, int w, int h, int d);

// Particle windows at the boxes of a coordinate file (box or STAR), cut from
// section 0 of a micrograph: window size is the first box's w x h, box k
// fills section k, boxes over the edge are skipped with a warning.
// Into the caller's stack of n * w * h floats; 0.
int mrcf_2d_read_ptcls_to_data_from_boxf(float* stack, const char* mrc_name,
                                         const char* box_name);
// As a new float MRC stack (a skipped box leaves a zero section) whose header
// is the micrograph's with the window size, nz = n and mode 2. The inputs are
// read before the output is created; 0.
int mrcf_2d_read_ptcls_to_mrcf_from_boxf(const char* out_name, const char* mrc_name,
                                         const char* box_name);
