// Resampling tools: rotation, shift with rotation, affine transform and
// block-mean shrink of section 0, and rescaling of every section, on the GPU.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "files/file_io.h"
#include "files/mrcfile.h"
#include "gpu/cuda_general.h"
#include "gpu/process2d_mrc_tool_files.h"
#include "gpu/process2d_mrc_tools.h"
#include "gpu/process2d_raw_affine.h"
#include "gpu/process2d_raw_resample.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"
#include "platform/report.h"

namespace {


// Input and output of one tool with their header records; the output's is
// the input's set to mode 2.
struct ToolFiles {
    FILE* in = nullptr;
    FILE* out = nullptr;
    MRC_HEAD* in_head = nullptr;
    MRC_HEAD* out_head = nullptr;
};

// How a tool reports an input or output it cannot open.
enum class OpenMessages {
    kRotation,  // the rotation tools' own lines, status 1
    kChecked,   // the open messages and the tool's fatal line
};

// Opens the input and reads its header into both records (the output's set
// to mode 2), refusing an output that is the input and an input whose length
// the readers would refuse: all that can be known before the output exists,
// so that no refusal leaves an emptied output behind.
ToolFiles open_tool_input(const char* in_name, const char* out_name, const char* tool,
                          OpenMessages messages)
{
    ToolFiles f;
    f.in = fopen(in_name, "r");
    if (!f.in) {
        if (messages == OpenMessages::kRotation) {
            printf("Cannot open file strike any key exit!\n");
            cvreport::exit_failure();
        }
        printf("Cannot open file %s. Permission denied or wrong file name.\n", in_name);
        CV_FATAL(tool, "open file failed.");
    }
    mrc_tool_refuse_output_over_input(f.in, in_name, out_name, tool);
    f.in_head = mrc_new_head();
    f.out_head = mrc_new_head();
    mrc_read_head(f.in, f.in_head);
    mrc_read_head(f.in, f.out_head);
    f.out_head->mode = MRC_MODE_FLOAT;
    mrc_tool_require_exact_length(f.in, f.in_head, tool);
    return f;
}

// Creates the output, once the tool has checked its arguments.
void create_tool_output(ToolFiles& f, const char* out_name, const char* tool,
                        OpenMessages messages)
{
    if (messages == OpenMessages::kChecked) {
        f.out = mrc_create_output(out_name, tool);
        return;
    }
    f.out = fopen(out_name, "w+");
    if (!f.out) {
        printf("\nCannot open file strike any key exit!\n");
        cvreport::exit_failure();
    }
}

// The output's statistics are those of the sections it was given.
void close_tool_files(ToolFiles& f, const char* out_name, const char* tool)
{
    mrc_rewrite_head_statistics(f.out, f.out_head, out_name, tool);
    fclose(f.in);
    mrc_fclose_or_die(f.out, out_name, tool);
    mrc_delete_head(f.in_head);
    mrc_delete_head(f.out_head);
}

// Section 0 of the input through one device operation into the output,
// which holds that one section: op(d_in, d_out, nx, ny) on the device.
template <typename DeviceOp>
void resample_section0(ToolFiles& f, DeviceOp op)
{
    const int nx = f.in_head->nx, ny = f.in_head->ny;
    // Only section 0 is written, so the header describes one section.
    f.out_head->nz = 1;
    mrc_set_head_image_stack_like(f.out_head, f.in_head, 1.0f);
    mrc_write_head(f.out, f.out_head);
    const size_t bytes = static_cast<size_t>(nx) * ny * sizeof(float);
    float* image = static_cast<float*>(CV_HOST_ALLOC(bytes, 1, "the image", "resample_section0"));
    mrc_read_slice(f.in, f.in_head, 0, 'z', image);
    {
        cvgpu::DeviceBuffer<float> d_in(static_cast<size_t>(nx) * ny);
        cvgpu::DeviceBuffer<float> d_out(static_cast<size_t>(nx) * ny);
        memcpy_H2D(d_in.get(), image, bytes);
        op(d_in.get(), d_out.get(), nx, ny);
        memcpy_D2H(image, d_out.get(), bytes);
    }
    mrc_add_slice(f.out, f.out_head, image);
    free(image);
}

}  // namespace

int mrcf_cuda_2d_rotate(const char* in_name, const char* out_name, float angle)
{
    const char* tool = "mrcf_cuda_2d_rotate";
    printf("Begin Rotation %f:\n", angle);
    ToolFiles f = open_tool_input(in_name, out_name, tool, OpenMessages::kRotation);
    create_tool_output(f, out_name, tool, OpenMessages::kRotation);
    resample_section0(f, [angle](float* d_in, float* d_out, int nx, int ny) {
        CV_LAUNCH(cuda_2d_rotate, cvgpu::tiles_covering(nx, ny), cvgpu::tile_block(), 0, d_in,
                  d_out, nx, ny, angle);
        CV_CHECK(cudaDeviceSynchronize());
    });
    close_tool_files(f, out_name, tool);
    printf("Rotation finished!\n");
    return 0;
}

int mrcf_cuda_2d_translate_rotate(const char* in_name, const char* out_name, float tx, float ty,
                                  float angle)
{
    const char* tool = "mrcf_cuda_2d_translate_rotate";
    printf("Begin translating (%f, %f) and rotating %f:\n", tx, ty, angle);
    ToolFiles f = open_tool_input(in_name, out_name, tool, OpenMessages::kRotation);
    create_tool_output(f, out_name, tool, OpenMessages::kRotation);
    resample_section0(f, [tx, ty, angle](float* d_in, float* d_out, int nx, int ny) {
        CV_LAUNCH(cuda_2d_translate_rotate, cvgpu::tiles_covering(nx, ny), cvgpu::tile_block(), 0,
                  d_in, d_out, nx, ny, tx, ty, angle);
        CV_CHECK(cudaDeviceSynchronize());
    });
    close_tool_files(f, out_name, tool);
    printf("Translation and rotation finished!\n");
    return 0;
}

int mrcf_cuda_2d_transform(const char* in_name, const char* out_name, TransMat2D m, int flag)
{
    const char* tool = "mrcf_cuda_2d_transform";
    printf("Begin  transform :\n");
    printf("Transform Matrix (R11, R12, R21, R22, Tx, Ty):\n");
    printf("                 (%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f)\n", m.R11, m.R12, m.R21, m.R22, m.Tx,
           m.Ty);
    ToolFiles f = open_tool_input(in_name, out_name, tool, OpenMessages::kChecked);
    create_tool_output(f, out_name, tool, OpenMessages::kChecked);
    resample_section0(f, [m, flag](float* d_in, float* d_out, int nx, int ny) {
        const float cx = (static_cast<float>(nx) - 1.0f) / 2.0f;
        const float cy = (static_cast<float>(ny) - 1.0f) / 2.0f;
        hcuda_2d_transform(d_in, d_out, nx, ny, cx, cy, m, flag);
    });
    close_tool_files(f, out_name, tool);
    printf("transforming finished!\n");
    return 0;
}

int mrcf_cuda_2d_shrink(const char* in_name, const char* out_name, int s)
{
    const char* tool = "mrcf_cuda_2d_shrink";
    printf("Begin Shrinking %f:\n", static_cast<double>(s));
    // The output sizes divide by s; it is checked, against the input's size
    // too, before the output is created.
    if (s < 1) CV_FATAL(tool, "shrink factor must be at least 1");
    // The input and output are opened as mrcf_io_open_io_read_head opens a
    // pair, and report under its name.
    const char* pair = "mrcf_io_open_io_read_head";
    ToolFiles f;
    f.in_head = mrc_new_head();
    f.out_head = mrc_new_head();
    mrcf_i_open_io_read_head(in_name, &f.in, f.in_head, f.out_head);
    mrc_tool_refuse_output_over_input(f.in, in_name, out_name, pair);
    mrc_tool_require_exact_length(f.in, f.in_head, tool);
    const int nx = f.in_head->nx, ny = f.in_head->ny;
    if (nx / s < 1 || ny / s < 1) CV_FATAL(tool, "shrink factor larger than the image");
    f.out = mrc_create_output(out_name, pair);
    mrc_set_head_xyz_mode(f.out_head, nx / s, ny / s, 1, MRC_MODE_FLOAT);
    mrc_set_head_image_stack_like(f.out_head, f.in_head, static_cast<float>(s));
    mrc_write_head(f.out, f.out_head);

    const size_t in_bytes = static_cast<size_t>(nx) * ny * sizeof(float);
    const size_t out_bytes = static_cast<size_t>(nx / s) * (ny / s) * sizeof(float);
    float* image = static_cast<float*>(CV_HOST_ALLOC(in_bytes, 1, "the image", tool));
    float* shrunk = static_cast<float*>(CV_HOST_ALLOC(out_bytes, 1, "the shrunk image", tool));
    mrc_read_slice(f.in, f.in_head, 0, 'z', image);
    {
        cvgpu::DeviceBuffer<float> d_in(static_cast<size_t>(nx) * ny);
        cvgpu::DeviceBuffer<float> d_out(static_cast<size_t>(nx / s) * (ny / s));
        memcpy_H2D(d_in.get(), image, in_bytes);
        hcuda_2d_meanshrink(d_in.get(), d_out.get(), nx, ny, s);
        memcpy_D2H(shrunk, d_out.get(), out_bytes);
    }
    mrc_add_slice(f.out, f.out_head, shrunk);
    free(image);
    free(shrunk);
    close_tool_files(f, out_name, tool);
    printf("shrinking finished!\n");
    return 0;
}

int mrcf_cuda_2ds_scale(const char* in_name, const char* out_name, float s)
{
    const char* tool = "mrcf_cuda_2ds_scale";
    printf("Begin scaling %f:\n", s);
    ToolFiles f = open_tool_input(in_name, out_name, tool, OpenMessages::kChecked);
    const int nx = f.in_head->nx, ny = f.in_head->ny, nz = f.in_head->nz;
    // The output sizes come from s, so s is tested before they are formed,
    // and before the output is created.
    const float limit = 2147483520.0f;  // largest float below 2^31
    if (!std::isfinite(s) || !(s > 0.0f) || static_cast<float>(nx) * s > limit ||
        static_cast<float>(ny) * s > limit)
        CV_FATAL(tool, "scale factor must be a finite number above 0");
    const int NX = scaled_size(nx, s), NY = scaled_size(ny, s);
    if (NX < 1 || NY < 1) CV_FATAL(tool, "scale factor gives an empty image");
    create_tool_output(f, out_name, tool, OpenMessages::kChecked);
    mrc_set_head_xyz_mode(f.out_head, NX, NY, nz, MRC_MODE_FLOAT);
    mrc_set_head_image_stack_like(f.out_head, f.in_head, 1.0f / s);
    mrc_write_head(f.out, f.out_head);

    float* section = CV_HOST_ARRAY(float, static_cast<size_t>(nx) * ny, "a section", tool);
    float* scaled = CV_HOST_ARRAY(float, static_cast<size_t>(NX) * NY, "a scaled section", tool);
    for (int k = 0; k < nz; ++k) {
        mrc_read_slice(f.in, f.in_head, k, 'z', section);
        gpu_2d_scale(scaled, section, nx, ny, s);
        mrc_add_slice(f.out, f.out_head, scaled);
    }
    free(section);
    free(scaled);
    close_tool_files(f, out_name, tool);
    printf("Scaling finished!\n");
    return 0;
}
