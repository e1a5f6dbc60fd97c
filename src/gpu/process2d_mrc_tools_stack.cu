// Stack tools: axis exchange, section order reversal, one file per section.
#include <cstdio>
#include <cstdlib>

#include "files/mrcfile.h"
#include "files/file_io.h"
#include "files/str_utils.h"
#include "gpu/process2d_mrc_tool_files.h"
#include "gpu/process2d_mrc_tools.h"
#include "platform/report.h"

namespace {

[[noreturn]] void open_failed()
{
    printf("\nCannot open file strike any key exit!");
    cvreport::exit_failure();
}

[[noreturn]] void split_open_failed(const char* name)
{
    printf("\nError: in function 'mrc_split()'! Cannot open file '%s' strike any key exit!\n",
           name);
    cvreport::exit_failure();
}

float* section_buffer(const MRC_HEAD* head)
{
    return CV_HOST_ARRAY(float, static_cast<size_t>(head->nx) * head->ny, "a section",
                         "section_buffer");
}

}  // namespace

int mrcf_flipyz(const char* in_name, const char* out_name)
{
    return mrc_flipyz(in_name, out_name);
}

int mrcf_upsidedown(const char* in_name, const char* out_name)
{
    const char* tool = "mrcf_upsidedown";
    FILE* fin = fopen(in_name, "r");
    if (!fin) open_failed();
    mrc_tool_refuse_output_over_input(fin, in_name, out_name, tool);
    FILE* fout = fopen(out_name, "w+");
    if (!fout) open_failed();
    MRC_HEAD* in_head = mrc_new_head();
    MRC_HEAD* out_head = mrc_new_head();
    mrc_read_head(fin, in_head);
    mrc_read_head(fin, out_head);
    mrc_tool_require_exact_length(fin, in_head, tool);
    out_head->mode = MRC_MODE_FLOAT;
    mrc_set_head_image_stack_like(out_head, in_head, 1.0f);
    mrc_write_head(fout, out_head);

    float* section = section_buffer(in_head);
    const int nz = in_head->nz;
    for (int k = 0; k < nz; ++k) {
        mrc_read_slice(fin, in_head, nz - 1 - k, 'z', section);
        mrc_add_slice(fout, out_head, section);
    }
    mrc_rewrite_head_statistics(fout, out_head, out_name, tool);
    free(section);
    fclose(fin);
    mrc_fclose_or_die(fout, out_name, tool);
    mrc_delete_head(in_head);
    mrc_delete_head(out_head);
    return 0;
}

int mrcf_split(const char* in_name, const char* prefix)
{
    const char* tool = "mrcf_split";
    FILE* fin = fopen(in_name, "r");
    if (!fin) split_open_failed(in_name);
    MRC_HEAD* in_head = mrc_new_head();
    MRC_HEAD* out_head = mrc_new_head();
    mrc_read_head(fin, in_head);
    mrc_read_head(fin, out_head);
    mrc_tool_require_exact_length(fin, in_head, tool);
    mrc_set_head_xyz_mode(out_head, in_head->nx, in_head->ny, 1, MRC_MODE_FLOAT);
    mrc_set_head_image_stack_like(out_head, in_head, 1.0f);

    float* section = section_buffer(in_head);
    char name[CV_TEXT_BUFFER_SIZE];
    for (int k = 0; k < in_head->nz; ++k) {
        corvane::strlempty(name);
        // A name that does not fit the buffer would be cut and could name
        // some other file.
        int length = snprintf(name, sizeof(name), "%s%06d.mrc", prefix, k);
        if (length < 0 || length >= static_cast<int>(sizeof(name))) {
            printf("The name of section file %d of prefix %s is longer than %d characters.\n", k,
                   prefix, CV_TEXT_BUFFER_SIZE - 1);
            CV_FATAL(tool, "output file name too long");
        }
        mrc_tool_refuse_output_over_input(fin, in_name, name, tool);
        FILE* fout = fopen(name, "w+");
        if (!fout) split_open_failed(name);
        mrc_read_slice(fin, in_head, k, 'z', section);
        mrc_write_head(fout, out_head);
        mrc_add_slice(fout, out_head, section);
        mrc_fclose_or_die(fout, name, tool);
        mrcf_update_head(name);
    }
    free(section);
    fclose(fin);
    mrc_delete_head(in_head);
    mrc_delete_head(out_head);
    return 0;
}
