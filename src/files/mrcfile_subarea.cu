// Reading parts of float MRC files: rectangular sub-areas and regular tiles,
// and particle windows cut at the boxes of a coordinate file.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "files/boxfile.h"
#include "files/file_io.h"
#include "files/mrcfile.h"
#include "files/process2d_raw.h"
#include "files/temp_files.h"
#include "files/tiling.h"
#include "platform/report.h"

namespace {

void require_float_file(const MRC_HEAD* head)
{
    if (head->mode != MRC_MODE_FLOAT) {
        printf("File Mode must be MRC_MODE_FLOAT!Exit now!\n");
        cvreport::exit_failure();
    }
}

// count floats from byte offset into out; what the file cannot deliver (an
// offset before the data or past the end) is 0 rather than stale memory.
void read_floats_at(FILE* fp, int64_t offset, float* out, int64_t count)
{
    if (count <= 0) return;
    size_t got = 0;
    if (offset >= 0 && fseek(fp, (long)offset, SEEK_SET) == 0)
        got = fread(out, sizeof(float), (size_t)count, fp);
    if (got < (size_t)count) memset(out + got, 0, ((size_t)count - got) * sizeof(float));
}

// Byte offset of float pixel (x, y, z) of the file; -1, which reads as
// outside the data, when the offset does not fit 64 bits (corners and sizes
// come from callers and headers).
int64_t float_pixel_offset(const MRC_HEAD* head, int64_t x, int64_t y, int64_t z)
{
    int64_t offset;
    if (__builtin_mul_overflow(z, (int64_t)head->ny, &offset) ||
        __builtin_add_overflow(offset, y, &offset) ||
        __builtin_mul_overflow(offset, (int64_t)head->nx, &offset) ||
        __builtin_add_overflow(offset, x, &offset) || __builtin_mul_overflow(offset, 4, &offset) ||
        __builtin_add_overflow(offset, MRC_HEAD_BYTES, &offset))
        return -1;
    return offset;
}

// A whole section 0 of an open file, read as the plane reader reads it. The
// buffer is sized only once the file is known to hold what its header says.
float* read_section_zero(FILE* fp, const MRC_HEAD* head, const char* func)
{
    if (mrc_check_fsize(fp, head) != 0) CV_FATAL(func, "File size error!");
    const size_t count = (size_t)head->nx * (size_t)head->ny;
    float* section = CV_HOST_ARRAY(float, count, "a micrograph section", func);
    mrc_read_slice(fp, head, 0, 'z', section);
    return section;
}

PTCL_BOX* new_box_list(const char* func)
{
    return CV_HOST_ARRAY(PTCL_BOX, PTCL_BOX_LIST_MAX, "the box list", func);
}

}  // namespace

int mrc_read_sub_area(FILE* fp, const MRC_HEAD* head, float* out, int x0, int y0, int z0, int w,
                      int h, int d)
{
    require_float_file(head);
    for (int64_t z = 0; z < d; z++) {
        for (int64_t y = 0; y < h; y++)
            read_floats_at(fp, float_pixel_offset(head, x0, y0 + y, z0 + z), out + (z * h + y) * w,
                           w);
    }
    return 0;
}

int mrc_2d_read_sub_area(FILE* fp, const MRC_HEAD* head, float* out, int x0, int y0, int w, int h)
{
    return mrc_read_sub_area(fp, head, out, x0, y0, 0, w, h, 1);
}

int mrc_2d_read_grids(FILE* fp, const MRC_HEAD* head, float* out, int size, int step)
{
    require_float_file(head);
    require_tile_step("mrc_2d_read_grids", step);
    float* section = read_section_zero(fp, head, "mrc_2d_read_grids");
    const int64_t nx = head->nx;
    const int ngx = tiles_along(head->nx, size, step);
    const int ngy = tiles_along(head->ny, size, step);
    const int64_t tile = (int64_t)size * size;
    for (int64_t gy = 0; gy < ngy; gy++) {
        for (int64_t gx = 0; gx < ngx; gx++) {
            float* dst = out + (gy * ngx + gx) * tile;
            for (int64_t r = 0; r < size; r++)
                memcpy(dst + r * size, section + (gy * step + r) * nx + gx * step,
                       (size_t)size * sizeof(float));
        }
    }
    free(section);
    return 0;
}

int mrcf_read_sub_area(const char* name, float* out, int x0, int y0, int z0, int w, int h, int d)
{
    FILE* fp = fopen(name, "r");
    if (!fp) {
        printf("Cannot open file %s strike any key exit!\n", name);
        cvreport::exit_failure();
    }
    MRC_HEAD* head = mrc_new_head();
    mrc_read_head(fp, head);
    mrc_read_sub_area(fp, head, out, x0, y0, z0, w, h, d);
    mrc_delete_head(head);
    fclose(fp);
    return 0;
}

int mrcf_2d_read_ptcls_to_data_from_boxf(float* stack, const char* mrc_name, const char* box_name)
{
    const char* func = "mrcf_2d_read_ptcls_to_data_from_boxf";
    FILE* fp = MRC_OPEN_INPUT(mrc_name, func);
    MRC_HEAD* head = mrc_new_head();
    mrc_read_head(fp, head);
    float* section = read_section_zero(fp, head, func);
    fclose(fp);
    PTCL_BOX* boxes = new_box_list(func);
    int n = read_all_ptcl_boxes(boxes, box_name);
    host_2d_read_ptcls_to_2ds_from_boxes(stack, boxes, n, section, head->nx, head->ny);
    free(boxes);
    free(section);
    mrc_delete_head(head);
    return 0;
}

int mrcf_2d_read_ptcls_to_mrcf_from_boxf(const char* out_name, const char* mrc_name,
                                         const char* box_name)
{
    const char* func = "mrcf_2d_read_ptcls_to_mrcf_from_boxf";
    // Both inputs are read before the output is created, so an output named
    // like the micrograph or the coordinate file never empties it unread.
    FILE* fp = MRC_OPEN_INPUT(mrc_name, func);
    MRC_HEAD* head_in = mrc_new_head();
    MRC_HEAD* head_out = mrc_new_head();
    mrc_read_head(fp, head_in);
    mrc_read_head(fp, head_out);
    float* section = read_section_zero(fp, head_in, func);
    fclose(fp);
    PTCL_BOX* boxes = new_box_list(func);
    const int n = read_all_ptcl_boxes(boxes, box_name);

    // The first box sizes every window and the whole stack: it comes from a
    // file, so it is checked first. A window copied from the micrograph lies
    // inside it (x + w < nx), so a window as wide or as high as the
    // micrograph would only give a stack of zeros.
    const int w = boxes[0].w, h = boxes[0].h;
    if (w < 0 || h < 0) {
        printf("Box size %d x %d in file %s is not a particle size.\n", w, h, box_name);
        CV_FATAL(func, "box size error");
    }
    if (n > 0 && w > 0 && h > 0 && (w >= head_in->nx || h >= head_in->ny)) {
        printf("Box size %d x %d in file %s: no window of that size lies inside the %d x %d "
               "micrograph %s.\n",
               w, h, box_name, head_in->nx, head_in->ny, mrc_name);
        CV_FATAL(func, "box size error");
    }
    const size_t count = (size_t)n * (size_t)w * (size_t)h;
    float* stack = (float*)CV_HOST_CALLOC(count, sizeof(float), "the particle stack", func);
    host_2d_read_ptcls_to_2ds_from_boxes(stack, boxes, n, section, head_in->nx, head_in->ny);
    head_out->nx = w;
    head_out->ny = h;
    head_out->nz = n;
    head_out->mode = MRC_MODE_FLOAT;
    mrc_set_head_image_stack_like(head_out, head_in, 1.0f);
    mrc_set_head_mmm_from_data(head_out, stack, count);

    FILE* out = open_output_file(out_name, "w+");
    if (!out) {
        print_cannot_write(out_name);
        CV_FATAL(func, "open file failed.");
    }
    mrc_write_head(out, head_out);
    mrc_fwrite_or_die(stack, count * sizeof(float), out, out_name, func);
    mrc_fclose_or_die(out, out_name, func);
    free(stack);
    free(boxes);
    free(section);
    mrc_delete_head(head_in);
    mrc_delete_head(head_out);
    return 0;
}
