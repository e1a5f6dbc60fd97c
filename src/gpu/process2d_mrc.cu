// Particle extraction from a micrograph file into an MRC particle stack.
#include "gpu/process2d_mrc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "files/boxfile.h"
#include "files/file_io.h"
#include "files/mrcfile.h"
#include "files/str_utils.h"
#include "gpu/process2d_raw_particles.h"
#include "platform/report.h"

int mrcf_x2d_extract_ptcls_from_micrograph(const char* micrograph, const char* coords,
                                           int box_size)
{
    // The stack is named from the micrograph; a name that does not fit is
    // refused before anything is read, never written under a cut name.
    char name[CV_TEXT_BUFFER_SIZE];
    if (set_outname_by_suffix(name, micrograph, "_particles.mrcs") != 0)
        CV_FATAL("mrcf_x2d_extract_ptcls_from_micrograph", "output file name too long");
    return mrcf_x2d_extract_ptcls_to(micrograph, coords, box_size, 0.0f, name);
}

int mrcf_x2d_extract_ptcls_to(const char* micrograph, const char* coords, int box_size,
                              float apix, const char* out_name)
{
    const char* func = "mrcf_x2d_extract_ptcls_from_micrograph";
    float* data = get_mrcf_data_all(micrograph);
    MRC_HEAD* head = get_mrcf_head(micrograph);

    // Every box of the file, however many there are.
    int n = 0;
    PTCL_BOX* boxes = get_all_ptcl_boxes_from_boxf(coords, &n);
    if (box_size != 0) resize_ptcl_boxes(boxes, n, box_size);

    // One window size for the whole stack: the first box's. Boxes come from
    // files, so the size is checked before it sizes an allocation; a window
    // holds fewer than 2^31 pixels like every image. A stack without
    // particles still has windows of the box size, so that readers take its
    // pixel size from its header.
    const int w = n == 0 && box_size > 0 ? box_size : boxes[0].w;
    const int h = n == 0 && box_size > 0 ? box_size : boxes[0].h;
    if (n > 0 && (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > INT32_MAX)) {
        char text[CV_TEXT_BUFFER_SIZE + 160];
        snprintf(text, sizeof(text),
                 "boxes of %.1023s have no usable size (%d x %d); no particles extracted", coords,
                 w, h);
        CV_WARN(func, text);
        free(boxes);
        mrc_delete_head(head);
        free(data);
        return -1;
    }
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(w) * static_cast<size_t>(h);
    float* stack = CV_HOST_ARRAY(float, count, "the particle stack", func);
    cpu_x2d_extract_ptcls_from_micrograph(stack, w, h, n, data, head->nx, head->ny, boxes);
    if (apix == 0.0f) {
        float apix_y, apix_z;
        mrc_get_head_pixel_size(head, &apix, &apix_y, &apix_z);
    }
    mrcf_write_xyz_data(out_name, stack, w, h, n, apix);

    free(stack);
    free(boxes);
    mrc_delete_head(head);
    free(data);
    return 0;
}
