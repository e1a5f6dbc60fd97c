// Fourier-space file tools: half spectrum, log-amplitude map and amplitude
// maps summed over the sections of a stack or over tiles of one image.
#include "gpu/cuda_fft_tools.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "files/file_io.h"
#include "files/math_utils.h"
#include "files/mrcfile.h"
#include "gpu/complex_arith.h"
#include "gpu/cuda_fft_amp.h"
#include "gpu/cuda_general.h"
#include "gpu/math_utils.h"
#include "gpu/process2d_mrc_tool_files.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"
#include "platform/report.h"

namespace {

// Box side of the background subtraction of the averaged spectra.
constexpr int kBackgroundBox = 39;

// Input and output of one tool, with the input's header and the output's
// header (read again from the input, to be adjusted).
struct ToolFiles {
    FILE* in = nullptr;
    FILE* out = nullptr;
    MRC_HEAD* in_head = nullptr;
    MRC_HEAD* out_head = nullptr;
};

[[noreturn]] void open_failed(const char* name, bool name_in_message)
{
    if (name_in_message)
        printf("Cannot open file %s strike any key exit!\n", name);
    else
        printf("\nCannot open file strike any key exit!");
    cvreport::exit_failure();
}

// Opens argv[1] for reading and argv[2] as a new output, reads the input's
// header into both records and requires even sizes. The output is refused
// when it is the input itself, before it is created.
ToolFiles open_tool_files(int argc, char** argv, const char* tool, bool name_in_message)
{
    mrc_tool_require_two_names(argc, argv, tool);
    ToolFiles f;
    f.in = fopen(argv[1], "r");
    if (!f.in) open_failed(argv[1], name_in_message);
    mrc_tool_refuse_output_over_input(f.in, argv[1], argv[2], tool);
    f.out = fopen(argv[2], "w+");
    if (!f.out) open_failed(argv[2], name_in_message);
    f.in_head = static_cast<MRC_HEAD*>(CV_HOST_CALLOC(1, MRC_HEAD_BYTES, "an MRC header", tool));
    f.out_head = static_cast<MRC_HEAD*>(CV_HOST_CALLOC(1, MRC_HEAD_BYTES, "an MRC header", tool));
    mrc_read_head(f.in, f.in_head);
    if (f.in_head->nx % 2 == 1 || f.in_head->ny % 2 == 1) {
        printf("Error in fuction '%s()'! image size must be even in both directon!\n", tool);
        cvreport::exit_failure();
    }
    mrc_read_head(f.in, f.out_head);
    return f;
}

// Writes the output header, an image of the input's pixel size, and its n
// values of value_bytes each, then closes both files and releases the records.
void finish_tool_files(ToolFiles& f, const void* data, size_t n, size_t value_bytes,
                       const char* tool)
{
    mrc_set_head_image_stack_like(f.out_head, f.in_head, 1.0f);
    mrc_write_head(f.out, f.out_head);
    mrc_fwrite_or_die(data, n * value_bytes, f.out, nullptr, tool);
    mrc_fclose_or_die(f.out, nullptr, tool);
    fclose(f.in);
    free(f.in_head);
    free(f.out_head);
}

inline size_t half_map_size(int nx, int ny) { return static_cast<size_t>(nx / 2 + 1) * ny; }

// Section 0 of the input into host, then into d_image (nx * ny floats each).
void read_section0(const ToolFiles& f, float* host, float* d_image)
{
    const MRC_HEAD* h = f.in_head;
    const size_t image = static_cast<size_t>(h->nx) * h->ny;
    mrc_read_slice(f.in, h, 0, 'z', host);
    memcpy_H2D(d_image, host, image * sizeof(float));
}

}  // namespace

int mrcf_fft_r2c_2d(int argc, char** argv)
{
    const char* tool = "mrcf_fft_r2c_2d";
    ToolFiles f = open_tool_files(argc, argv, tool, false);
    const int nx = f.in_head->nx, ny = f.in_head->ny;
    // One section is written, so the header describes one section.
    mrc_set_head_xyz_mode(f.out_head, nx / 2 + 1, ny, 1, MRC_MODE_COMPLEX_FLOAT);
    mrc_tool_require_exact_length(f.in, f.in_head, tool);

    const size_t image = static_cast<size_t>(nx) * ny;
    const size_t n = half_map_size(nx, ny);
    float* host = CV_HOST_ARRAY(float, image, "the image", "mrcf_fft_r2c_2d");
    float2* spectrum = CV_HOST_ARRAY(float2, n, "the spectrum", "mrcf_fft_r2c_2d");
    cvgpu::DeviceBuffer<float> d_image(image);
    cvgpu::DeviceBuffer<float2> d_spectrum(n);
    read_section0(f, host, d_image.get());
    cufftHandle plan;
    CV_CHECK(cufftPlan2d(&plan, ny, nx, CUFFT_R2C));
    CV_CHECK(cufftExecR2C(plan, d_image.get(), reinterpret_cast<cufftComplex*>(d_spectrum.get())));
    memcpy_D2H(spectrum, d_spectrum.get(), n * sizeof(float2));

    // Conjugated and scaled by 1/sqrt(nx * ny): the transform with the
    // opposite exponent sign, norm-preserving.
    const float s = static_cast<float>(sqrt(static_cast<double>(nx * ny)));
    float max = 0.0f, min = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        spectrum[i].x = spectrum[i].x / s;
        spectrum[i].y = -(spectrum[i].y / s);
        const float m = cx_abs(spectrum[i]);
        if (i == 0 || m > max) max = m;
        if (i == 0 || m < min) min = m;
    }
    f.out_head->amax = max;
    f.out_head->amin = min;
    // The spectrum's mean and deviation are not computed: a negative rms
    // says so.
    f.out_head->rms = -1.0f;

    finish_tool_files(f, spectrum, n, sizeof(float2), tool);
    CV_CHECK(cufftDestroy(plan));
    free(host);
    free(spectrum);
    return 0;
}

int mrcf_fft_r2c_amp_2d(int argc, char** argv)
{
    const char* tool = "mrcf_fft_r2c_amp_2d";
    ToolFiles f = open_tool_files(argc, argv, tool, true);
    const int nx = f.in_head->nx, ny = f.in_head->ny;
    mrc_set_head_xyz_mode(f.out_head, nx / 2 + 1, ny, 1, MRC_MODE_FLOAT);
    mrc_tool_require_exact_length(f.in, f.in_head, tool);

    const size_t image = static_cast<size_t>(nx) * ny;
    const size_t n = half_map_size(nx, ny);
    float* host = CV_HOST_ARRAY(float, image, "the image", "mrcf_fft_r2c_amp_2d");
    float* map = CV_HOST_ARRAY(float, n, "the amplitude map", "mrcf_fft_r2c_amp_2d");
    cvgpu::DeviceBuffer<float> d_image(image);
    cvgpu::DeviceBuffer<float2> d_spectrum(n);
    cvgpu::DeviceBuffer<float> d_log(n);
    cvgpu::DeviceBuffer<float> d_map(n);
    read_section0(f, host, d_image.get());
    cufftHandle plan;
    CV_CHECK(cufftPlan2d(&plan, ny, nx, CUFFT_R2C));
    CV_CHECK(cufftExecR2C(plan, d_image.get(), reinterpret_cast<cufftComplex*>(d_spectrum.get())));
    CV_LAUNCH(cuda_complex_logmod, cvgpu::line_grid_plus_one(n), cvgpu::kLineThreads, 0,
              d_spectrum.get(), d_log.get(), static_cast<int>(n));
    const int w = nx / 2 + 1;
    CV_LAUNCH(cuda_float_center_swap, cvgpu::tiles_covering(w, ny), cvgpu::tile_block(), 0,
              d_log.get(), d_map.get(), w, ny);
    CV_CHECK(cudaDeviceSynchronize());
    memcpy_D2H(map, d_map.get(), n * sizeof(float));
    mrc_set_head_mmm_from_data(f.out_head, map, n);

    finish_tool_files(f, map, n, sizeof(float), tool);
    CV_CHECK(cufftDestroy(plan));
    free(host);
    free(map);
    return 0;
}

int mrcf_2ds_fft_r2c_amp_ave(int argc, char** argv)
{
    const char* tool = "mrcf_2ds_fft_r2c_amp_ave";
    ToolFiles f = open_tool_files(argc, argv, tool, true);
    const int nx = f.in_head->nx, ny = f.in_head->ny, nz = f.in_head->nz;
    mrc_set_head_xyz_mode(f.out_head, nx / 2 + 1, ny, 1, MRC_MODE_FLOAT);
    mrc_tool_require_exact_length(f.in, f.in_head, tool);

    const size_t image = static_cast<size_t>(nx) * ny;
    const size_t n = half_map_size(nx, ny);
    float* host = CV_HOST_ARRAY(float, image, "the image", "mrcf_2ds_fft_r2c_amp_ave");
    float* map = CV_HOST_ARRAY(float, n, "the amplitude map", "mrcf_2ds_fft_r2c_amp_ave");
    cvgpu::DeviceBuffer<float> d_image(image);
    cvgpu::DeviceBuffer<float2> d_spectrum(n);
    cvgpu::DeviceBuffer<float> d_log(n);
    cvgpu::DeviceBuffer<float> d_sum(n);
    hcuda_empty_float(d_sum.get(), n);
    cufftHandle plan;
    CV_CHECK(cufftPlan2d(&plan, ny, nx, CUFFT_R2C));
    for (int k = 0; k < nz; ++k) {
        mrc_read_slice(f.in, f.in_head, k, 'z', host);
        memcpy_H2D(d_image.get(), host, image * sizeof(float));
        CV_CHECK(cufftExecR2C(plan, d_image.get(),
                              reinterpret_cast<cufftComplex*>(d_spectrum.get())));
        CV_LAUNCH(cuda_complex_logmod_center_swap, cvgpu::line_grid_plus_one(n),
                  cvgpu::kLineThreads, 0, d_spectrum.get(), d_log.get(), static_cast<int>(n));
        hcuda_addto_float(d_sum.get(), d_log.get(), n);
    }
    memcpy_D2H(map, d_sum.get(), n * sizeof(float));
    mrc_set_head_mmm_from_data(f.out_head, map, n);

    finish_tool_files(f, map, n, sizeof(float), tool);
    CV_CHECK(cufftDestroy(plan));
    free(host);
    free(map);
    return 0;
}

int mrcf_2ds_fft_r2c_amp_ave2(int argc, char** argv)
{
    const char* tool = "mrcf_2ds_fft_r2c_amp_ave2";
    ToolFiles f = open_tool_files(argc, argv, tool, true);
    const int nx = f.in_head->nx, ny = f.in_head->ny, nz = f.in_head->nz;
    mrc_set_head_xyz_mode(f.out_head, nx / 2 + 1, ny, 1, MRC_MODE_FLOAT);
    mrc_tool_require_exact_length(f.in, f.in_head, tool);

    const size_t stack = static_cast<size_t>(nx) * ny * nz;
    const size_t n = half_map_size(nx, ny);
    float* host = CV_HOST_ARRAY(float, stack, "the image", "mrcf_2ds_fft_r2c_amp_ave2");
    float* map = CV_HOST_ARRAY(float, n, "the amplitude map", "mrcf_2ds_fft_r2c_amp_ave2");
    mrc_read_all(f.in, f.in_head, host);
    cvgpu::DeviceBuffer<float> d_stack(stack);
    cvgpu::DeviceBuffer<float> d_map(n);
    memcpy_H2D(d_stack.get(), host, stack * sizeof(float));
    hcuda_2ds_fft_r2c_amp_ave_log_sub_bg(d_stack.get(), d_map.get(), nx, ny, nz, kBackgroundBox);
    memcpy_D2H(map, d_map.get(), n * sizeof(float));
    mrc_set_head_mmm_from_data(f.out_head, map, n);

    finish_tool_files(f, map, n, sizeof(float), tool);
    free(host);
    free(map);
    return 0;
}

int mrcf_2ds_fft_r2c_amp_ave3(int argc, char** argv)
{
    const char* tool = "mrcf_2ds_fft_r2c_amp_ave3";
    const int tile = 512, step = 256;
    mrc_tool_require_two_names(argc, argv, tool);
    FILE* fin = fopen(argv[1], "r");
    if (!fin) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", argv[1]);
        CV_FATAL(tool, "open file failed.");
    }
    mrc_tool_refuse_output_over_input(fin, argv[1], argv[2], tool);
    FILE* fout = fopen(argv[2], "w+");
    if (!fout) {
        printf("Cannot write to file %s. Permission denied or no space left!\n", argv[2]);
        CV_FATAL(tool, "open file failed.");
    }
    MRC_HEAD* in_head = mrc_new_head();
    MRC_HEAD* out_head = mrc_new_head();
    mrc_read_head(fin, in_head);
    if (mrc_check_even_size(in_head) != 0)
        CV_FATAL(tool, "Image size must be even in both dimensions!");
    const int nx = in_head->nx, ny = in_head->ny;
    // A smaller image holds no complete tile.
    if (nx < tile || ny < tile) CV_FATAL(tool, "Image size must be at least 512 x 512");
    mrc_read_head(fin, out_head);
    mrc_set_head_xyz_mode(out_head, tile / 2 + 1, tile, 1, MRC_MODE_FLOAT);
    mrc_tool_require_exact_length(fin, in_head, tool);

    const size_t image = static_cast<size_t>(nx) * ny;
    const size_t n = half_map_size(tile, tile);
    float* host = CV_HOST_ARRAY(float, image, "the image", "mrcf_2ds_fft_r2c_amp_ave3");
    float* map = CV_HOST_ARRAY(float, n, "the amplitude map", "mrcf_2ds_fft_r2c_amp_ave3");
    mrc_read_slice(fin, in_head, 0, 'z', host);
    cvgpu::DeviceBuffer<float> d_image(image);
    cvgpu::DeviceBuffer<float> d_map(n);
    memcpy_H2D(d_image.get(), host, image * sizeof(float));
    hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg(d_image.get(), d_map.get(), nx, ny, tile, tile, step,
                                            kBackgroundBox);
    memcpy_D2H(map, d_map.get(), n * sizeof(float));
    mrc_set_head_mmm_from_data(out_head, map, n);
    mrc_set_head_image_stack_like(out_head, in_head, 1.0f);

    mrc_write_head(fout, out_head);
    mrc_fwrite_or_die(map, n * sizeof(float), fout, argv[2], tool);
    mrc_fclose_or_die(fout, argv[2], tool);
    fclose(fin);
    mrc_delete_head(in_head);
    mrc_delete_head(out_head);
    free(host);
    free(map);
    return 0;
}
