// Raw pick lines and the one-template STAR writer.
#include "picker/pellimark50_output.h"

#include "files/boxfile.h"
#include "files/file_io.h"
#include "files/str_utils.h"
#include "files/temp_files.h"
#include "platform/report.h"

namespace {

// Position of the cell entry e when its box of half side h lies inside the
// image (all four tests strict, in unsigned arithmetic).
bool entry_inside(unsigned e, int nx, int ny, int h, unsigned& x, unsigned& y)
{
    unsigned w = static_cast<unsigned>(nx);
    unsigned hh = static_cast<unsigned>(h);
    x = e % w;
    y = e / w;
    return x < w - hh && y < static_cast<unsigned>(ny) - hh && x > hh && y > hh;
}

}  // namespace

int set_name_shrinked_box(char* out, const char* name, int shrink)
{
    (void)shrink;
    set_outname_by_suffix(out, name, "_nonunique.box");
    return 0;
}

int output_pellimark_coord_one_temp(FILE* fp, const unsigned* index, const float* value,
                                    const float* angle, int template_number, int ncells, int nx,
                                    int ny, int b)
{
    int h = b / 2;
    int status = 0;
    for (int k = 0; k < ncells; ++k) {
        unsigned e = index[k];
        if (e == 0u) continue;
        unsigned x, y;
        if (!entry_inside(e, nx, ny, h, x, y)) continue;
        int written = fprintf(fp, "%-8d%-8d%-8d%-8d%-8.6f\t%-8d\t%-8.3f\n",
                              static_cast<int>(x) - h, static_cast<int>(y) - h, b, b,
                              static_cast<double>(value[k]), template_number,
                              static_cast<double>(angle[k]));
        if (written < 0) status = -1;
    }
    if (ferror(fp)) status = -1;
    return status;
}

// The same STAR head as the box filter writes.
int corvane_output_star_head(FILE* fp)
{
    output_starbox_head(fp);
    return 0;
}

int output_pellimark_star_one_temp(const char* name, const unsigned* index, const float* value,
                                   const float* angle, int template_number, int ncells, int nx,
                                   int ny, int b)
{
    FILE* fp = open_output_file(name, "w+");
    if (fp == nullptr) {
        print_cannot_write(name);
        CV_FATAL("output_pellimark_star_one_temp", "open file failed.");
    }
    corvane_output_star_head(fp);
    int h = b / 2;
    for (int k = 0; k < ncells; ++k) {
        unsigned e = index[k];
        if (e == 0u) continue;
        unsigned x, y;
        if (!entry_inside(e, nx, ny, h, x, y)) continue;
        fprintf(fp, "%-8d%-8d%-8d\t%-8.6f\t%-8.3f\n", static_cast<int>(x), static_cast<int>(y),
                template_number, static_cast<double>(angle[k]), static_cast<double>(value[k]));
    }
    fclose(fp);
    return 0;
}
