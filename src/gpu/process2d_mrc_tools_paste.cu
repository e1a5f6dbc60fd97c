// Image tools on whole files: a soft disc mask, particles pasted back into a
// micrograph, and the cross-correlation map of two images.
#include <cstdio>
#include <cstdlib>

#include "files/boxfile.h"
#include "files/file_io.h"
#include "files/mrcfile.h"
#include "files/str_utils.h"
#include "gpu/img_filter_disc.h"
#include "gpu/process2d_mrc_tools.h"
#include "gpu/process2d_raw_ccf.h"
#include "gpu/process2d_raw_particles.h"
#include "platform/report.h"

namespace {

// A micrograph, a particle stack and (optionally) a reference stack, whole,
// with their headers, and the box list of the coordinate file.
struct PasteInputs {
    MRC_HEAD* micrograph_head = nullptr;
    float* micrograph = nullptr;
    MRC_HEAD* stack_head = nullptr;
    float* stack = nullptr;
    MRC_HEAD* reference_head = nullptr;
    float* references = nullptr;
    PTCL_BOX* boxes = nullptr;
    int box_count = 0;
};

void read_image(const char* name, MRC_HEAD*& head, float*& data)
{
    data = get_mrcf_data_all(name);
    head = get_mrcf_head(name);
}

PTCL_BOX* read_boxes(const char* coords, int& count)
{
    PTCL_BOX* boxes = CV_HOST_ARRAY(PTCL_BOX, PTCL_BOX_LIST_MAX, "the box list", "read_boxes");
    count = read_all_ptcl_boxes(boxes, coords);
    return boxes;
}

// Writes the pasted micrograph as its name with "_prp.mrc" in place of its
// ".mrc" or ".mrcs" ending, statistics recomputed, and releases the inputs.
void write_pasted(const char* micrograph, PasteInputs& in, const char* tool)
{
    char out_name[CV_TEXT_BUFFER_SIZE];
    // A cut name could be any other file.
    if (set_outname_by_suffix(out_name, micrograph, "_prp.mrc") != 0)
        CV_FATAL(tool, "output file name too long");
    mrc_set_head_image_stack_like(in.micrograph_head, in.micrograph_head, 1.0f);
    mrcf_write_head_data(out_name, in.micrograph_head, in.micrograph);
    free(in.micrograph);
    free(in.stack);
    free(in.references);
    free(in.boxes);
    mrc_delete_head(in.micrograph_head);
    mrc_delete_head(in.stack_head);
    if (in.reference_head) mrc_delete_head(in.reference_head);
}

}  // namespace

int mrcf_mask2d_create(const char* out_name, int nx, int ny, float R, float w)
{
    if (nx < 1 || ny < 1) CV_FATAL("mrcf_mask2d_create", "mask size must be at least 1 x 1");
    float* mask =
        CV_HOST_ARRAY(float, static_cast<size_t>(nx) * ny, "the mask", "mrcf_mask2d_create");
    cpu_2d_generate_rmask_soft(mask, nx, ny, R, w);
    mrcf_write_xyz_data(out_name, mask, nx, ny, 1, 1.0f);  // no input gives a pixel size
    free(mask);
    return 0;
}

int mrcf_x2d_cp_ptcls_to_micrograph(const char* micrograph, const char* stack, const char* coords)
{
    const char* tool = "mrcf_x2d_cp_ptcls_to_micrograph";
    PasteInputs in;
    read_image(micrograph, in.micrograph_head, in.micrograph);
    read_image(stack, in.stack_head, in.stack);
    in.boxes = read_boxes(coords, in.box_count);
    if (in.stack_head->nz != in.box_count)
        CV_FATAL(tool, "Particle number in the stack file does not equal that in box file");
    const MRC_HEAD* m = in.micrograph_head;
    const MRC_HEAD* s = in.stack_head;
    cpu_x2d_cp_ptcls_to_micrograph(in.micrograph, in.stack, m->nx, m->ny, s->nx, s->ny,
                                   in.box_count, in.boxes);
    write_pasted(micrograph, in, tool);
    return 0;
}

int mrcf_x2d_norm_cp_ptcls_to_micrograph(const char* micrograph, const char* stack,
                                         const char* references, const char* coords)
{
    const char* tool = "mrcf_x2d_norm_cp_ptcls_to_micrograph";
    PasteInputs in;
    read_image(micrograph, in.micrograph_head, in.micrograph);
    read_image(stack, in.stack_head, in.stack);
    read_image(references, in.reference_head, in.references);
    check_mrc_head_sizes_two(stack, references, in.stack_head, in.reference_head);
    in.boxes = read_boxes(coords, in.box_count);
    if (in.stack_head->nz != in.box_count)
        CV_FATAL(tool, "Particle number in the stack file does not equal that in box file");
    const MRC_HEAD* m = in.micrograph_head;
    const MRC_HEAD* s = in.stack_head;
    cpu_x2d_norm_cp_ptcls_to_micrograph(in.micrograph, in.stack, in.references, m->nx, m->ny,
                                        s->nx, s->ny, in.box_count, in.boxes);
    write_pasted(micrograph, in, tool);
    return 0;
}

int mrcf_x2d_ccf(const char* first, const char* second, const char* out_name)
{
    MRC_HEAD* head_a = nullptr;
    MRC_HEAD* head_b = nullptr;
    float* a = nullptr;
    float* b = nullptr;
    read_image(first, head_a, a);
    read_image(second, head_b, b);
    check_mrc_head_sizes_two(first, second, head_a, head_b);
    const int nx = head_a->nx, ny = head_a->ny;
    float* map =
        CV_HOST_ARRAY(float, static_cast<size_t>(nx) * ny, "the correlation map", "mrcf_x2d_ccf");
    gpu_x2d_ccf(a, b, map, nx, ny);
    float apix_x, apix_y, apix_z;
    mrc_get_head_pixel_size(head_a, &apix_x, &apix_y, &apix_z);
    mrcf_write_xyz_data(out_name, map, nx, ny, 1, apix_x);
    free(a);
    free(b);
    free(map);
    mrc_delete_head(head_a);
    mrc_delete_head(head_b);
    return 0;
}
