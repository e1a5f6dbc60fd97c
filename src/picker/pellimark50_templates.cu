// Template preparation.
#include "picker/pellimark50_templates.h"

#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/mrcfile.h"
#include "gpu/cuda_general.h"
#include "gpu/img_filter_disc.h"
#include "gpu/math_utils.h"
#include "gpu/process2d_raw_resample.h"
#include "platform/report.h"

namespace {

size_t pixel_count(int nx, int ny, int nz)
{
    return static_cast<size_t>(nx) * static_cast<size_t>(ny) * static_cast<size_t>(nz);
}

float* alloc_floats(size_t n)
{
    // At least one element, so an empty stack is still a valid buffer.
    return static_cast<float*>(malloc((n > 0 ? n : 1) * sizeof(float)));
}

}  // namespace

float* create_template_data(int& nx, int& ny, int& nz, float r)
{
    int side = 4 * static_cast<int>(r);
    if (side < 0) side = 0;
    nx = side;
    ny = side;
    nz = 1;
    float* image = alloc_floats(pixel_count(side, side, 1));
    cpu_2d_generate_rmask_soft(image, side, side, 0.05f * r, 0.95f * r);
    return image;
}

float* get_template_data(int& nx, int& ny, int& nz, const char* path)
{
    FILE* fp = fopen(path, "rb");
    if (fp == nullptr) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", path);
        CV_FATAL("get_template_data", "open file failed.");
    }
    MRC_HEAD* head = mrc_new_head();
    mrc_read_head(fp, head);
    int64_t pixels = 0;
    if (!mrc_head_volume_pixels(head, pixels)) {
        printf("Template file %s has an invalid size %d x %d x %d.\n", path, head->nx, head->ny,
               head->nz);
        CV_FATAL("get_template_data", "invalid template size.");
    }
    nx = head->nx;
    ny = head->ny;
    nz = head->nz;
    float* stack = alloc_floats(static_cast<size_t>(pixels));
    for (int i = 0; i < nz; ++i) mrc_read_slice(fp, head, i, 'z', stack + pixel_count(nx, ny, i));
    mrc_delete_head(head);
    fclose(fp);
    return stack;
}

float* get_or_create_template_data(int& nx, int& ny, int& nz, const char* T, float r, float apixT,
                                   float apixM, int shrink)
{
    if (strcasecmp(T, "NULL") == 0 || strcasecmp(T, "NONE") == 0)
        return create_template_data(nx, ny, nz, r);

    float* stack = get_template_data(nx, ny, nz, T);

    float s = apixT / apixM;
    if (!(s == 1.0f)) {
        int sx = scaled_size(nx, s);
        int sy = scaled_size(ny, s);
        float* scaled = alloc_floats(pixel_count(sx, sy, nz));
        gpu_2ds_scale(scaled, stack, nx, ny, nz, s);
        free(stack);
        stack = scaled;
        nx = sx;
        ny = sy;
    }
    if (shrink != 1) {
        int sx = nx / shrink;
        int sy = ny / shrink;
        float* shrunk = alloc_floats(pixel_count(sx, sy, nz));
        cpu_2ds_meanshrink(shrunk, stack, nx, ny, nz, shrink);
        free(stack);
        stack = shrunk;
        nx = sx;
        ny = sy;
    }
    return stack;
}

int subtract_background_mask(float* image, float r, int nx, int ny)
{
    float cx = (nx - 1) / 2.0f;
    float cy = (ny - 1) / 2.0f;
    float r2 = r * r;
    double sum = 0.0;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            float dx = x - cx;
            float dy = y - cy;
            float d2 = dx * dx + dy * dy;
            float& v = image[static_cast<size_t>(y) * nx + x];
            if (d2 > r2)
                v = 0.0f;
            else
                sum += v;
        }
    float m = static_cast<float>(sum / (static_cast<double>(nx) * static_cast<double>(ny)));
    size_t n = pixel_count(nx, ny, 1);
    for (size_t i = 0; i < n; ++i) image[i] -= m;
    return 0;
}

int subtract_background_all(float* values, unsigned n)
{
    double sum = 0.0;
    for (unsigned i = 0; i < n; ++i) sum += values[i];
    float m = static_cast<float>(sum / n);
    for (unsigned i = 0; i < n; ++i) values[i] -= m;
    return 0;
}

void destroy_template_data(float* stack) { free(stack); }

int check_input_file(const char* name)
{
    const char* what = nullptr;
    if (access(name, F_OK) != 0)
        what = "does NOT exsit";
    else if (access(name, R_OK) != 0)
        what = "are NOT readable";
    if (what != nullptr)
        printf("\033[41m\033[1m\033[5mWarning in function %s(), file %s on line %d: the micrograph "
               "%s %s! Automatically ignored!\033[m\n\n",
               "check_input_file", cvreport::base_name(__FILE__), __LINE__, name, what);
    return 0;
}

int check_all_input_files(char** names, int n)
{
    for (int i = 0; i < n; ++i) check_input_file(names[i]);
    return 0;
}

void check_templates_fit_micrograph(int tnx, int tny, int nxs, int nys)
{
    char text[256];
    if (tnx < 1 || tny < 1) {
        snprintf(text, sizeof text, "the prepared templates are empty (%d x %d pixels)", tnx, tny);
        CV_FATAL("check_templates_fit_micrograph", text);
    }
    if (tnx > nxs || tny > nys) {
        // The search pastes each template centred into a frame of the shrunk
        // micrograph's size; a larger template would be written past it.
        snprintf(text, sizeof text,
                 "the templates (%d x %d) are larger than the shrunk micrograph (%d x %d)", tnx,
                 tny, nxs, nys);
        CV_FATAL("check_templates_fit_micrograph", text);
    }
}

void upload_prepared_templates(float* d_stack, const float* stack, float* scratch, int tnx,
                               int tny, int tnz, float r, int dont_invertT)
{
    size_t n = pixel_count(tnx, tny, 1);
    for (int t = 0; t < tnz; ++t) {
        memcpy(scratch, stack + n * t, n * sizeof(float));
        subtract_background_mask(scratch, r, tnx, tny);
        memcpy_H2D(d_stack + n * t, scratch, n * sizeof(float));
    }
    if (!dont_invertT) hcuda_invert_inplace(d_stack, pixel_count(tnx, tny, tnz));
}
