// MRC header record: defaults, reading and writing the header of an open
// file, setters, statistics from pixel data, mode names and header checks.
#include "files/mrcfile.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "files/file_io.h"
#include "files/math_utils.h"
#include "platform/report.h"

int mrc_init_head(MRC_HEAD* head)
{
    memset(head, 0, sizeof(MRC_HEAD));
    head->nx = 1;
    head->ny = 1;
    head->nz = 1;
    head->mode = MRC_MODE_FLOAT;
    head->mx = 1;
    head->my = 1;
    head->mz = 1;
    head->xlen = 1.0f;
    head->ylen = 1.0f;
    head->zlen = 1.0f;
    head->alpha = 90.0f;
    head->beta = 90.0f;
    head->gamma = 90.0f;
    head->mapc = 1;
    head->mapr = 2;
    head->maps = 3;
    head->amin = 0.0f;
    head->amax = 255.0f;
    head->amean = 128.0f;
    head->ispg = 1;
    head->creatid = 1000;
    mrc_set_head_stmp(head);
    return 0;
}

MRC_HEAD* mrc_new_head()
{
    MRC_HEAD* head = CV_HOST_ARRAY(MRC_HEAD, 1, "an MRC header record", "mrc_new_head");
    mrc_init_head(head);
    return head;
}

void mrc_delete_head(MRC_HEAD* head)
{
    free(head);
}

static bool has_map_word(const MRC_HEAD* head)
{
    return head->map[0] == 'M' && head->map[1] == 'A' && head->map[2] == 'P';
}

int mrc_set_head_stmp(MRC_HEAD* head)
{
    memcpy(head->map, "MAP ", 4);
    head->machst[0] = 'D';
    head->machst[1] = 'A';
    head->machst[2] = 0;
    head->machst[3] = 0;
    return 0;
}

int mrc_read_head(FILE* fp, MRC_HEAD* head)
{
    if (ftell(fp) != 0) rewind(fp);
    // A file shorter than the header (an empty file, a directory) leaves the
    // rest of the record as it was and gives -1; the length rule refuses such
    // a file at the first data read, and callers that size buffers from the
    // header test the result first.
    const size_t got = fread(head, 1, sizeof(MRC_HEAD), fp);
    // A header without the map word is repaired in memory only.
    if (!has_map_word(head)) mrc_set_head_stmp(head);
    return got == sizeof(MRC_HEAD) ? 0 : -1;
}

int mrc_write_head(FILE* fp, MRC_HEAD* head)
{
    if (ftell(fp) != 0) rewind(fp);
    if (!head || !has_map_word(head)) {
        CV_WARN("mrc_write_head", "MRC format problem! Check file format!\n");
        if (!head) return 0;
    }
    mrc_fwrite_or_die(head, sizeof(MRC_HEAD), fp, nullptr, "mrc_write_head");
    return 0;
}

int mrc_replace_head(const char* name, MRC_HEAD* head)
{
    FILE* fp = fopen(name, "r+");
    if (!fp) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", name);
        CV_FATAL("mrc_replace_head", "open file failed.");
    }
    mrc_fwrite_or_die(head, sizeof(MRC_HEAD), fp, name, "mrc_replace_head");
    mrc_fclose_or_die(fp, name, "mrc_replace_head");
    return 0;
}

int mrc_set_head_xyz(MRC_HEAD* head, int nx, int ny, int nz)
{
    head->nx = nx;
    head->ny = ny;
    head->nz = nz;
    return 0;
}

int mrc_set_head_mode(MRC_HEAD* head, int mode)
{
    head->mode = mode;
    return 0;
}

int mrc_set_head_xyz_mode(MRC_HEAD* head, int nx, int ny, int nz, int mode)
{
    mrc_set_head_xyz(head, nx, ny, nz);
    head->mode = mode;
    return 0;
}

int mrc_set_head_xyz_mmm(MRC_HEAD* head, int nx, int ny, int nz, float min, float max, float mean)
{
    mrc_set_head_xyz(head, nx, ny, nz);
    if (min > max) swap_xy(min, max);
    head->amin = min;
    head->amax = max;
    head->amean = mean;
    return 0;
}

int mrc_set_head_xyz_mmmm(MRC_HEAD* head, int nx, int ny, int nz, int mode, float min, float max,
                          float mean)
{
    mrc_set_head_xyz_mmm(head, nx, ny, nz, min, max, mean);
    head->mode = mode;
    return 0;
}

void mrc_set_head_mmm_from_data(MRC_HEAD* head, const float* data, uint64_t count)
{
    float max, min, mean;
    max_min_mean_value(data, count, max, min, mean);
    head->amax = max;
    head->amin = min;
    head->amean = mean;
    double squares = 0.0;
    for (uint64_t i = 0; i < count; i++) {
        const double d = (double)data[i] - (double)mean;
        squares += d * d;
    }
    head->rms = count ? (float)sqrt(squares / (double)count) : 0.0f;
}

void mrc_set_head_image_stack(MRC_HEAD* head, float apix_x, float apix_y, float apix_z)
{
    head->ispg = 0;
    head->nsymbt = 0;  // the upper half of MRC2014's 32-bit space group
    head->next = 0;    // no extended header is ever written
    // A grid of at least one point, so that an image without pixels (a
    // particle stack without particles) still gives its pixel size.
    head->mx = head->nx > 0 ? head->nx : 1;
    head->my = head->ny > 0 ? head->ny : 1;
    head->mz = 1;
    head->xlen = (float)head->mx * apix_x;
    head->ylen = (float)head->my * apix_y;
    head->zlen = apix_z;
    memcpy(reinterpret_cast<char*>(head) + kMrcVersionOffset, &kMrc2014Version,
           sizeof(kMrc2014Version));
}

// Cell length over grid points; 1 when either is not a positive number.
static float axis_pixel_size(float cell, int32_t grid)
{
    const float apix = cell / (float)grid;
    return grid > 0 && cell > 0.0f && std::isfinite(apix) && apix > 0.0f ? apix : 1.0f;
}

void mrc_get_head_pixel_size(const MRC_HEAD* head, float* apix_x, float* apix_y, float* apix_z)
{
    *apix_x = axis_pixel_size(head->xlen, head->mx);
    *apix_y = axis_pixel_size(head->ylen, head->my);
    *apix_z = axis_pixel_size(head->zlen, head->mz);
}

void mrc_set_head_image_stack_like(MRC_HEAD* out, const MRC_HEAD* in, float factor)
{
    float x, y, z;
    mrc_get_head_pixel_size(in, &x, &y, &z);
    mrc_set_head_image_stack(out, x * factor, y * factor, z);
}

const char* mrc_get_head_mode(const MRC_HEAD* head)
{
    switch (head->mode) {
    case 0: return "Byte";
    case 1: return "Short";
    case 2: return "Float";
    case 3: return "Complex Short";
    case 4: return "Complex Float";
    case 6: return "Unsigned Short";
    case 16: return "RGB";
    case 20: return "Complex Float (Real, Imag)";
    case 21: return "Complex Float (Amp, Rad)";
    case 22: return "Complex Float (Amp, Deg)";
    default: return "Unknown";
    }
}

const char* mrcf_get_head_mode(const char* name)
{
    FILE* fp = fopen(name, "r");
    if (!fp) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", name);
        CV_FATAL("mrcf_get_head_mode", "open file failed.");
    }
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_read_head(fp, &head);
    fclose(fp);
    return mrc_get_head_mode(&head);
}

int mrc_check_head(const MRC_HEAD* head)
{
    if (head && has_map_word(head)) return 0;
    printf("Warning: in function 'mrc_check_head()'! Not a valid mrc file head!\n");
    return -1;
}

int mrcf_check_head(const char* name)
{
    FILE* fp = fopen(name, "r");
    if (!fp) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", name);
        CV_FATAL("mrcf_check_head", "open file failed.");
    }
    // The bytes as stored: no repair of the map word here.
    unsigned char bytes[MRC_HEAD_BYTES];
    memset(bytes, 0, sizeof(bytes));
    size_t got = fread(bytes, 1, sizeof(bytes), fp);
    (void)got;
    fclose(fp);
    if (bytes[208] == 'M' && bytes[209] == 'A' && bytes[210] == 'P') return 0;
    printf("Warning: in function 'mrcf_check_head()'! '%s' is not a valid mrc file !\n", name);
    return -1;
}

long get_file_size(FILE* fp)
{
    fseek(fp, 0, SEEK_END);
    return ftell(fp);
}
