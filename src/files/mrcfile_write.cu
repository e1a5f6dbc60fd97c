// MRC writers: float images (mode 2) from host or device memory with their
// true minimum, maximum and mean, header-only files, recomputed statistics,
// and opening and closing an input/output pair. Every write, flush and close
// is checked: a full disk ends the program instead of leaving a truncated
// image behind a successful run.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "files/file_io.h"
#include "files/mrcfile.h"
#include "files/temp_files.h"
#include "platform/report.h"

// ---------------------------------------------------------------------------
// Checked output.

[[noreturn]] static void write_failed(FILE* fp, const char* name, const char* func)
{
    const std::string path = name ? std::string(name) : stream_path(fp);
    print_cannot_write(path.c_str());
    CV_FATAL(func, "write file failed.");
}

void mrc_fwrite_or_die(const void* data, size_t bytes, FILE* fp, const char* name,
                       const char* func)
{
    if (bytes == 0) return;
    if (fwrite(data, 1, bytes, fp) != bytes) write_failed(fp, name, func);
}

void mrc_fflush_or_die(FILE* fp, const char* name, const char* func)
{
    if (fflush(fp) != 0) write_failed(fp, name, func);
}

void mrc_fclose_or_die(FILE* fp, const char* name, const char* func)
{
    CV_CLOSE_TEXT_OUTPUT(fp, name, func);
}

FILE* mrc_create_output(const char* name, const char* func)
{
    FILE* fp = open_output_file(name, "w+");
    if (!fp) {
        print_cannot_write(name);
        CV_FATAL(func, "open file failed.");
    }
    return fp;
}

// Pixels of the image the record describes (negative sizes count as none).
static uint64_t head_pixel_count(const MRC_HEAD* head)
{
    int64_t count = (int64_t)head->nx * head->ny * head->nz;
    return count > 0 ? (uint64_t)count : 0;
}

static void require_float_mode(const MRC_HEAD* head, const char* func)
{
    if (head->mode != MRC_MODE_FLOAT)
        CV_FATAL(func, "mrc_write_head_alldata() does not support writing float data to other "
                       "MRC format.");
}

// ---------------------------------------------------------------------------
// Float writers.

int mrc_write_head_data(FILE* fp, MRC_HEAD* head, const float* data)
{
    const uint64_t count = head_pixel_count(head);
    mrc_set_head_mmm_from_data(head, data, count);
    require_float_mode(head, "mrc_write_head_data");
    mrc_write_head(fp, head);
    mrc_fwrite_or_die(data, (size_t)count * sizeof(float), fp, nullptr, "mrc_write_head_data");
    mrc_fflush_or_die(fp, nullptr, "mrc_write_head_data");
    return 0;
}

int mrc_write_head_ddata(FILE* fp, MRC_HEAD* head, const float* d_data)
{
    require_float_mode(head, "mrc_write_head_ddata");
    const uint64_t count = head_pixel_count(head);
    const size_t bytes = (size_t)count * sizeof(float);
    float* host = (float*)malloc(bytes ? bytes : sizeof(float));
    if (!host) {
        printf("Cannot allocate %llu floats of host memory.\n", (unsigned long long)count);
        CV_FATAL("mrc_write_head_ddata", "host memory allocation failed");
    }
    if (bytes) CV_CHECK(cudaMemcpy(host, d_data, bytes, cudaMemcpyDeviceToHost));
    mrc_write_head_data(fp, head, host);
    free(host);
    return 0;
}

int mrcf_write_xyz_data(const char* name, const float* data, int nx, int ny, int nz, float apix)
{
    MRC_HEAD* head = mrc_new_head();
    FILE* fp = mrc_create_output(name, "mrcf_write_xyz_data");
    mrc_set_head_xyz_mode(head, nx, ny, nz, MRC_MODE_FLOAT);
    mrc_set_head_image_stack(head, apix, apix, apix);
    mrc_write_head_data(fp, head, data);
    mrc_delete_head(head);
    mrc_fclose_or_die(fp, name, "mrcf_write_xyz_data");
    return 0;
}

int mrcf_write_xyz_ddata(const char* name, const float* d_data, int nx, int ny, int nz,
                         float apix)
{
    MRC_HEAD* head = mrc_new_head();
    FILE* fp = mrc_create_output(name, "mrcf_write_xyz_ddata");
    mrc_set_head_xyz_mode(head, nx, ny, nz, MRC_MODE_FLOAT);
    mrc_set_head_image_stack(head, apix, apix, apix);
    mrc_write_head_ddata(fp, head, d_data);
    mrc_delete_head(head);
    mrc_fclose_or_die(fp, name, "mrcf_write_xyz_ddata");
    return 0;
}

// The record's mode is checked before the file is created, so a refused
// record leaves an existing file of that name as it was.
int mrcf_write_head_data(const char* name, MRC_HEAD* head, const float* data)
{
    require_float_mode(head, "mrc_write_head_data");
    FILE* fp = mrc_create_output(name, "mrcf_write_head_data");
    mrc_write_head_data(fp, head, data);
    mrc_fclose_or_die(fp, name, "mrcf_write_head_data");
    return 0;
}

int mrcf_write_head_ddata(const char* name, MRC_HEAD* head, const float* d_data)
{
    require_float_mode(head, "mrc_write_head_ddata");
    FILE* fp = mrc_create_output(name, "mrcf_write_head_ddata");
    mrc_write_head_ddata(fp, head, d_data);
    mrc_fclose_or_die(fp, name, "mrcf_write_head_ddata");
    return 0;
}

int mrc_new_file(const char* name, MRC_HEAD* head)
{
    FILE* fp = fopen(name, "w+");
    if (!fp) {
        printf("\nCannot open file strike any key exit!");
        cvreport::exit_failure();
    }
    mrc_write_head(fp, head);
    mrc_fclose_or_die(fp, name, "mrc_new_file");
    return 0;
}

// ---------------------------------------------------------------------------
// Recomputed statistics of an existing file.

static double stored_value(const unsigned char* p, int mode)
{
    if (mode == MRC_MODE_BYTE) return (double)p[0];
    if (mode == MRC_MODE_SHORT) {
        int16_t v;
        memcpy(&v, p, 2);
        return (double)v;
    }
    float v;
    memcpy(&v, p, 4);
    return (double)v;
}

// Minimum, maximum, mean and root-mean-square deviation of the nz sections
// of stored pixels that follow the header of fp (modes 0, 1 and 2), read one
// section at a time; the stream's length must have been checked.
struct SectionStatistics {
    double min = 0.0, max = 0.0, mean = 0.0, rms = 0.0;
};

static SectionStatistics scan_sections(FILE* fp, const MRC_HEAD* head, const char* func)
{
    SectionStatistics st;
    const int mode = head->mode;
    fseek(fp, MRC_HEAD_BYTES, SEEK_SET);
    const int b = mode == MRC_MODE_BYTE ? 1 : mode == MRC_MODE_SHORT ? 2 : 4;
    const size_t section = (size_t)head->nx * (size_t)head->ny;
    unsigned char* buf = (unsigned char*)malloc(section * b);
    if (!buf) {
        printf("Function 'malloc' erro, while updating head!\n");
        cvreport::exit_failure();
    }
    double total = 0.0, squares = 0.0;
    for (int z = 0; z < head->nz; z++) {
        if (fread(buf, (size_t)b, section, fp) != section) CV_FATAL(func, "Reading file failed");
        if (z == 0) st.min = st.max = stored_value(buf, mode);
        double section_sum = 0.0, section_squares = 0.0;
        for (size_t i = 0; i < section; i++) {
            double v = stored_value(buf + i * b, mode);
            if (v > st.max) st.max = v;
            if (v < st.min) st.min = v;
            section_sum += v;
            section_squares += v * v;
        }
        total += section_sum;
        squares += section_squares;
    }
    free(buf);
    const double count = (double)section * (double)head->nz;
    if (count > 0) {
        st.mean = total / count;
        const double variance = squares / count - st.mean * st.mean;
        st.rms = variance > 0.0 ? sqrt(variance) : 0.0;
    }
    return st;
}

static void set_head_statistics(MRC_HEAD* head, const SectionStatistics& st)
{
    head->amin = (float)st.min;
    head->amax = (float)st.max;
    head->amean = (float)st.mean;
    head->rms = (float)st.rms;
}

int mrcf_update_head(const char* name)
{
    MRC_HEAD* head = CV_HOST_ARRAY(MRC_HEAD, 1, "an MRC header record", "mrcf_update_head");
    FILE* fp = fopen(name, "r+");
    if (!fp) {
        printf("Cannot open file strike any key exit!\n");
        cvreport::exit_failure();
    }
    mrc_init_head(head);
    mrc_read_head(fp, head);
    const int mode = head->mode;
    SectionStatistics st;
    if (mode == MRC_MODE_BYTE || mode == MRC_MODE_SHORT || mode == MRC_MODE_FLOAT) {
        // The sections are read whole; a truncated file would leave them
        // stale, so the file must pass the length test of the readers.
        if (mrc_check_fsize(fp, head) != 0) CV_FATAL("mrcf_update_head", "File size error!");
        printf("updating head!\n");
        st = scan_sections(fp, head, "mrcf_update_head");
    }
    set_head_statistics(head, st);
    fclose(fp);
    mrc_replace_head(name, head);
    free(head);
    printf("updating head finished!\n");
    return 0;
}

void mrc_rewrite_head_statistics(FILE* fp, MRC_HEAD* head, const char* name, const char* func)
{
    mrc_fflush_or_die(fp, name, func);
    set_head_statistics(head, scan_sections(fp, head, func));
    mrc_write_head(fp, head);
    mrc_fflush_or_die(fp, name, func);
    fseek(fp, 0, SEEK_END);
}

// ---------------------------------------------------------------------------
// Input/output pairs.

int mrcf_i_open_io_read_head(const char* in_name, FILE** fin, MRC_HEAD* head_a, MRC_HEAD* head_b)
{
    FILE* fp = fopen(in_name, "r");
    if (!fp) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", in_name);
        CV_FATAL("mrcf_i_open_io_read_head", "open file failed.");
    }
    mrc_read_head(fp, head_a);
    mrc_read_head(fp, head_b);
    head_b->mode = MRC_MODE_FLOAT;
    *fin = fp;
    return 0;
}

bool mrc_names_open_file(FILE* fin, const char* name)
{
    struct stat in_st, out_st;
    return fstat(fileno(fin), &in_st) == 0 && stat(name, &out_st) == 0 &&
           in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
}

// The input is opened and read first and the output created only then, so a
// missing input leaves no emptied output behind, and an output that is the
// input itself (same name, a link to it) is refused before it is emptied.
int mrcf_io_open_io_read_head(const char* in_name, const char* out_name, FILE** fin, FILE** fout,
                              MRC_HEAD* head_a, MRC_HEAD* head_b)
{
    mrcf_i_open_io_read_head(in_name, fin, head_a, head_b);
    if (mrc_names_open_file(*fin, out_name)) {
        printf("Cannot write to file %s. It is the input file %s.\n", out_name, in_name);
        CV_FATAL("mrcf_io_open_io_read_head", "output would overwrite the input");
    }
    *fout = mrc_create_output(out_name, "mrcf_io_open_io_read_head");
    return 0;
}

int mrcf_io_open_io_read_write_head(const char* in_name, const char* out_name, FILE** fin,
                                    FILE** fout, MRC_HEAD* head_a, MRC_HEAD* head_b)
{
    mrcf_io_open_io_read_head(in_name, out_name, fin, fout, head_a, head_b);
    mrc_write_head(*fout, head_b);
    return 0;
}

int mrc_io_close_io_free_head(FILE* f1, FILE* f2, MRC_HEAD* h1, MRC_HEAD* h2)
{
    if (f1) mrc_fclose_or_die(f1, nullptr, "mrc_io_close_io_free_head");
    if (f2) mrc_fclose_or_die(f2, nullptr, "mrc_io_close_io_free_head");
    mrc_delete_head(h1);
    mrc_delete_head(h2);
    return 0;
}

int mrc_io_close_io_free_head_data(FILE* f1, FILE* f2, MRC_HEAD* h1, MRC_HEAD* h2, void* buffer)
{
    mrc_io_close_io_free_head(f1, f2, h1, h2);
    free(buffer);
    return 0;
}
