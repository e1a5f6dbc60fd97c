// Template preparation: the generated Gaussian template or a template stack
// read from an MRC file, rescaled to the micrograph pixel size and block-mean
// shrunk; the disc cut with whole-image zero mean; upload into one device
// stack, negated unless the template contrast is kept.
#pragma once

#include <cstddef>

#include "platform/gpu.h"

// The run's template stack on the host (tnz images of tnx x tny floats). T
// "NULL"/"NONE" (any case) gives the generated template of radius r (shrunk
// pixels); otherwise the MRC stack at T is read, rescaled by apixT / apixM
// and shrunk by shrink. nx, ny, nz receive the sizes. The caller frees the
// stack with destroy_template_data.
float* get_or_create_template_data(int& nx, int& ny, int& nz, const char* T, float r, float apixT,
                                   float apixM, int shrink);

// The same in two steps, so that a run reads its templates at start-up and
// prepares them only once it takes its device memory: the generated template
// or the stack as read (host work alone), then the stack rescaled (on the
// device, in memory drawn like every buffer: see
// template_rescale_device_bytes) and shrunk, which consumes the stack read.
float* read_or_create_template_data(int& nx, int& ny, int& nz, const char* T, float r);
float* prepare_template_data(float* stack, int& nx, int& ny, int nz, const char* T, float apixT,
                             float apixM, int shrink);
// Device memory the rescale of a read stack of nz templates of nx x ny takes
// at once (the input and the rescaled image, one template at a time); 0 where
// nothing is rescaled.
size_t template_rescale_device_bytes(int nx, int ny, int nz, const char* T, float apixT,
                                     float apixM);

// The generated template: a soft disc of side 4 * trunc(r), flat out to
// 0.05 r and falling off over 0.95 r. nx = ny = side, nz = 1.
float* create_template_data(int& nx, int& ny, int& nz, float r);

// Every section of the MRC file at path as floats; sizes from its header.
float* get_template_data(int& nx, int& ny, int& nz, const char* path);

// Pixels farther than r from the image centre become 0; then the mean over
// the whole image (disc sum / (nx * ny)) is subtracted from every pixel.
int subtract_background_mask(float* image, float r, int nx, int ny);

// Subtracts the mean of the n values from each.
int subtract_background_all(float* values, unsigned n);

void destroy_template_data(float* stack);

// Warnings for a micrograph that does not exist or cannot be read. Return 0.
int check_input_file(const char* name);
int check_all_input_files(char** names, int n);

// Ends the run with a fatal line when the templates are empty or larger than
// the shrunk micrograph they are pasted into for the search.
void check_templates_fit_micrograph(int tnx, int tny, int nxs, int nys);

// Sizes of the template stack at each stage of its preparation, computed
// from the template setting alone in 64 bits: as read (or generated), after
// the rescale by apixT / apixM, and after the shrink (nx, ny, nz: tnx, tny,
// tnz). -1 marks a side beyond the int range.
struct Template_Sizes {
    long long read_nx = 0, read_ny = 0;
    long long scaled_nx = 0, scaled_ny = 0;
    long long nx = 0, ny = 0, nz = 0;
};
// For a stack file, reads its header and refuses a file that is not a valid
// MRC file (length rule included); nothing else is read.
Template_Sizes template_sizes(const char* T, float r, float apixT, float apixM, int shrink);

// Checks the template setting against the shrunk micrograph nxs x nys before
// anything is read or generated: the prepared templates must not be empty or
// larger than the micrograph, and no stage of the stack may exceed the sizes
// the image operations hold. Ends the run with a fatal line naming the cause.
void check_template_setting(const char* T, float r, float apixT, float apixM, int shrink, int nxs,
                            int nys);

// Masks each template of the host stack (through the host scratch of
// tnx * tny floats), uploads it into slot t of the device stack d_stack and
// negates the whole device stack unless dont_invertT is set.
void upload_prepared_templates(float* d_stack, const float* stack, float* scratch, int tnx,
                               int tny, int tnz, float r, int dont_invertT);
