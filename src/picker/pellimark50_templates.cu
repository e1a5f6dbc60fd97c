// Template preparation.
#include "picker/pellimark50_templates.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/file_io.h"
#include "files/mrcfile.h"
#include "files/str_utils.h"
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

// At least one element, so an empty stack is still a valid buffer.
float* alloc_floats(size_t n, const char* what, const char* func)
{
    return CV_HOST_ARRAY(float, n, what, func);
}

// Sizes beyond this do not fit the int sizes and 32-bit element counts of
// the image operations.
const long long kIntLimit = 2147483647LL;

// 4 * trunc(r), the side of the generated template (0 for a radius below 1);
// -1 when it is beyond the int range.
long long generated_side(float r)
{
    if (!(r >= 1.0f)) return 0;
    const double side = 4.0 * std::trunc(static_cast<double>(r));
    return side > static_cast<double>(kIntLimit) ? -1 : static_cast<long long>(side);
}

// trunc(n * s) with the product in single precision, as the rescale computes
// the side of a scaled image; -1 when it is no int size (beyond the int
// range, below 0, or not a number).
long long scaled_side(int n, float s)
{
    const float p = static_cast<float>(n) * s;
    if (!(p >= 0.0f && p < 2147483648.0f)) return -1;
    return static_cast<long long>(p);
}

bool is_generated_template(const char* T)
{
    return strcasecmp(T, "NULL") == 0 || strcasecmp(T, "NONE") == 0;
}

// Refuses a template stack size the image operations cannot hold: every
// image below 2^31 pixels, and the whole stack too (it is one device array).
void require_stack_size(long long nx, long long ny, long long nz, const char* stage)
{
    const bool image_fits = nx >= 0 && ny >= 0 && nx <= kIntLimit && ny <= kIntLimit &&
                            nx * ny <= kIntLimit;
    if (image_fits && (nx * ny == 0 || nz <= kIntLimit / (nx * ny))) return;
    char text[256];
    snprintf(text, sizeof text, "the %s template stack of %lld x %lld x %lld pixels is too large",
             stage, nx, ny, nz);
    CV_FATAL("get_or_create_template_data", text);
}

}  // namespace

Template_Sizes template_sizes(const char* T, float r, float apixT, float apixM, int shrink)
{
    Template_Sizes z;
    if (is_generated_template(T)) {
        const long long side = generated_side(r);
        z.read_nx = z.read_ny = z.scaled_nx = z.scaled_ny = z.nx = z.ny = side;
        z.nz = 1;
        return z;
    }
    MRC_HEAD head;
    mrc_init_head(&head);
    fclose(MRC_OPEN_VALID_FILE(T, &head, "get_template_data"));
    z.read_nx = head.nx;
    z.read_ny = head.ny;
    z.nz = head.nz;
    const float s = apixT / apixM;
    z.scaled_nx = s == 1.0f ? head.nx : scaled_side(head.nx, s);
    z.scaled_ny = s == 1.0f ? head.ny : scaled_side(head.ny, s);
    z.nx = z.scaled_nx < 0 || shrink < 1 ? z.scaled_nx : z.scaled_nx / shrink;
    z.ny = z.scaled_ny < 0 || shrink < 1 ? z.scaled_ny : z.scaled_ny / shrink;
    return z;
}

void check_template_setting(const char* T, float r, float apixT, float apixM, int shrink, int nxs,
                            int nys)
{
    const Template_Sizes z = template_sizes(T, r, apixT, apixM, shrink);
    char text[CV_TEXT_BUFFER_SIZE + 256];
    if (z.nx < 0 || z.ny < 0) {
        if (is_generated_template(T))
            snprintf(text, sizeof text,
                     "the generated template of radius %g shrunk pixels would be larger than any "
                     "image",
                     static_cast<double>(r));
        else
            snprintf(text, sizeof text,
                     "the templates of %s (%d x %d) rescaled by %g (--apixT / --apixM) would be "
                     "larger than any image",
                     T, static_cast<int>(z.read_nx), static_cast<int>(z.read_ny),
                     static_cast<double>(apixT / apixM));
        CV_FATAL("check_template_setting", text);
    }
    // Fit and emptiness, before anything is read or generated.
    check_templates_fit_micrograph(z.nx > kIntLimit ? INT_MAX : static_cast<int>(z.nx),
                                   z.ny > kIntLimit ? INT_MAX : static_cast<int>(z.ny), nxs, nys);
    // The read stack and the rescaled stack pass through the image operations.
    if (!is_generated_template(T)) {
        require_stack_size(z.read_nx, z.read_ny, z.nz, "read");
        require_stack_size(z.scaled_nx, z.scaled_ny, z.nz, "rescaled");
    }
    require_stack_size(z.nx, z.ny, z.nz, "prepared");
}

float* create_template_data(int& nx, int& ny, int& nz, float r)
{
    const long long wide = generated_side(r);
    if (wide < 0 || wide * wide > kIntLimit) {
        char text[160];
        snprintf(text, sizeof text,
                 "the generated template of radius %g shrunk pixels would be larger than any image",
                 static_cast<double>(r));
        CV_FATAL("create_template_data", text);
    }
    const int side = static_cast<int>(wide);
    nx = side;
    ny = side;
    nz = 1;
    float* image = alloc_floats(pixel_count(side, side, 1), "the generated template",
                                "create_template_data");
    cpu_2d_generate_rmask_soft(image, side, side, 0.05f * r, 0.95f * r);
    return image;
}

float* get_template_data(int& nx, int& ny, int& nz, const char* path)
{
    // The header sizes the stack only once the file has passed the length rule.
    MRC_HEAD* head = mrc_new_head();
    FILE* fp = MRC_OPEN_VALID_FILE(path, head, "get_template_data");
    int64_t pixels = 0;
    mrc_head_volume_pixels(head, pixels);
    nx = head->nx;
    ny = head->ny;
    nz = head->nz;
    float* stack =
        alloc_floats(static_cast<size_t>(pixels), "the template stack", "get_template_data");
    for (int i = 0; i < nz; ++i) mrc_read_slice(fp, head, i, 'z', stack + pixel_count(nx, ny, i));
    mrc_delete_head(head);
    fclose(fp);
    return stack;
}

float* get_or_create_template_data(int& nx, int& ny, int& nz, const char* T, float r, float apixT,
                                   float apixM, int shrink)
{
    float* stack = read_or_create_template_data(nx, ny, nz, T, r);
    return prepare_template_data(stack, nx, ny, nz, T, apixT, apixM, shrink);
}

float* read_or_create_template_data(int& nx, int& ny, int& nz, const char* T, float r)
{
    if (is_generated_template(T)) return create_template_data(nx, ny, nz, r);
    return get_template_data(nx, ny, nz, T);
}

size_t template_rescale_device_bytes(int nx, int ny, int nz, const char* T, float apixT,
                                     float apixM)
{
    const float s = apixT / apixM;
    if (is_generated_template(T) || s == 1.0f || nz < 1) return 0;
    // A size beyond int is refused before anything is rescaled.
    if (scaled_side(nx, s) < 0 || scaled_side(ny, s) < 0) return 0;
    return gpu_2ds_scale_device_bytes(nx, ny, s);
}

float* prepare_template_data(float* stack, int& nx, int& ny, int nz, const char* T, float apixT,
                             float apixM, int shrink)
{
    const char* func = "get_or_create_template_data";
    if (is_generated_template(T)) return stack;

    float s = apixT / apixM;
    if (!(s == 1.0f)) {
        const long long wide_x = scaled_side(nx, s), wide_y = scaled_side(ny, s);
        require_stack_size(wide_x, wide_y, nz, "rescaled");
        const int sx = static_cast<int>(wide_x), sy = static_cast<int>(wide_y);
        float* scaled = alloc_floats(pixel_count(sx, sy, nz), "the rescaled templates", func);
        gpu_2ds_scale(scaled, stack, nx, ny, nz, s);
        free(stack);
        stack = scaled;
        nx = sx;
        ny = sy;
    }
    if (shrink != 1) {
        int sx = nx / shrink;
        int sy = ny / shrink;
        float* shrunk = alloc_floats(pixel_count(sx, sy, nz), "the shrunk templates", func);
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
