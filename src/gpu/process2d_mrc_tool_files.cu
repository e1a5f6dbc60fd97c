// Safety checks shared by the file-to-file tools.
#include "gpu/process2d_mrc_tool_files.h"

#include <cstdlib>

#include "platform/report.h"

void mrc_tool_refuse_output_over_input(FILE* fin, const char* in_name, const char* out_name,
                                       const char* func)
{
    if (!mrc_names_open_file(fin, out_name)) return;
    printf("Cannot write to file %s. It is the input file %s.\n", out_name, in_name);
    CV_FATAL(func, "output would overwrite the input");
}

void mrc_tool_require_exact_length(FILE* fp, const MRC_HEAD* head, const char* func)
{
    if (mrc_check_fsize(fp, head) != 0) CV_FATAL(func, "File size error!");
}

void mrc_tool_require_two_names(int argc, char** argv, const char* func)
{
    if (argc >= 3 && argv && argv[1] && argv[2]) return;
    printf("Usage: %s input.mrc output.mrc\n", func);
    cvreport::exit_failure();
}
