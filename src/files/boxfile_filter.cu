// Final pick filter: from the raw picks of all templates (shrunk pixels) to
// the final box file or STAR file of a micrograph (full-size pixels).
#include "files/boxfile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/coord_words.h"
#include "files/file_io.h"
#include "files/temp_files.h"
#include "platform/report.h"

namespace {

constexpr int RAW_PICK_FIELDS = 7;

// Splits a raw pick line in place: the first field ends at a blank, tab or
// newline, every later one at a blank or tab (a newline left on the last
// field does not disturb its number). Returns the number of fields (at most max).
int split_raw_pick_fields(char* line, char** fields, int max)
{
    int count = 0;
    char* p = line;
    while (count < max) {
        const char* delims = count == 0 ? " \t\n" : " \t";
        p += strspn(p, delims);
        if (*p == '\0') break;
        fields[count++] = p;
        p += strcspn(p, delims);
        if (*p == '\0') break;
        *p++ = '\0';
    }
    return count;
}

// Per-cell state of the filter grid.
struct FilterCells {
    unsigned* position;  // y * width + x of the cell's pick; 0 = none or dropped
    int* templ;          // template number; -1 = the cell never received a pick
    float* score;
    float* angle;
};

void allocate_cells(FilterCells& c, size_t ncells)
{
    c.position = CV_HOST_ARRAY(unsigned, ncells, "the pick-grid positions", "box_filter");
    c.templ = CV_HOST_ARRAY(int, ncells, "the pick-grid templates", "box_filter");
    c.score = CV_HOST_ARRAY(float, ncells, "the pick-grid scores", "box_filter");
    c.angle = CV_HOST_ARRAY(float, ncells, "the pick-grid angles", "box_filter");
    for (size_t k = 0; k < ncells; ++k) {
        c.position[k] = 0;
        c.templ[k] = -1;
        c.score[k] = 0.0f;
        c.angle[k] = 0.0f;
    }
}

void release_cells(FilterCells& c)
{
    free(c.position);
    free(c.templ);
    free(c.score);
    free(c.angle);
}

// A write to the final file failed (full disk, I/O error): the partial file
// is removed and the run ends.
[[noreturn]] void fail_final_write(FILE* fp, const std::string& tmp_name, const char* out_name)
{
    const int cause = errno;
    if (fp) fclose(fp);
    temp_file_discard(tmp_name);
    errno = cause;
    print_cannot_write(out_name);
    CV_FATAL("box_filter", "write file failed.");
}

// A pick whose full-size coordinates cannot be written ends the run; the
// partial output is removed.
[[noreturn]] void fail_final_write_range(FILE* fp, const std::string& tmp_name)
{
    fclose(fp);
    temp_file_discard(tmp_name);
    CV_FATAL("box_filter", "pick coordinate beyond the int range");
}

// A full-size coordinate converts to int (truncation toward zero) only when it
// lies within the int range.
bool converts_to_int(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }

}  // namespace

void output_starbox_head(FILE* fp)
{
    rewind(fp);
    fputs("\ndata_\n", fp);
    fputs("\nloop_\n", fp);
    fputs("_rlnCoordinateX #1\n", fp);
    fputs("_rlnCoordinateY #2\n", fp);
    fputs("_rlnClassNumber #3\n", fp);
    fputs("_rlnAnglePsi #4\n", fp);
    fputs("_rlnAutopickFigureOfMerit #5\n", fp);
}

int box_filter(int width, int height, float distance, float cutoff, float scale, int box_w,
               int box_h, const char* raw_name, const char* out_name, int mode)
{
    // Cell side in shrunk pixels; below 1 there is no grid to tile with (NaN
    // distances included).
    const float side = (1.4142135f * distance) / 2.0f;
    if (!(side >= 1.0f))
        CV_FATAL("box_filter", "particle distance gives a grid cell side below 1 pixel");

    FILE* raw = fopen(raw_name, "r");
    if (raw == nullptr) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", raw_name);
        CV_FATAL("box_filter", "open file failed.");
    }
    // The final file is written under a temporary name beside it and renamed
    // into place when complete, so an interrupted run leaves no partial file
    // under the final name.
    const std::string tmp_name = temp_name_of(out_name);
    temp_file_register(tmp_name, out_name);
    FILE* out = open_output_file(tmp_name.c_str(), "w+");
    if (out == nullptr) {
        print_cannot_write(out_name);
        CV_FATAL("box_filter", "open file failed.");
    }

    // Grid. A side beyond the image gives a single cell either way; capping it
    // keeps the squared radius within 64 bits.
    long long g = side < 9.0e15f ? static_cast<long long>(side) : 9000000000000000LL;
    const long long longest = width > height ? width : height;
    if (g > longest && longest > 0) g = longest;
    const long long gnx = width > 0 ? (width + g - 1) / g : 0;
    const long long gny = height > 0 ? (height + g - 1) / g : 0;
    const size_t ncells = static_cast<size_t>(gnx * gny);
    FilterCells cells;
    allocate_cells(cells, ncells);

    // Best pick per cell over all templates; of equal scores the first read stays.
    char line[BOX_LINE_SIZE];
    char* fields[RAW_PICK_FIELDS];
    while (CV_READ_TEXT_LINE(line, BOX_LINE_SIZE, raw, raw_name, "box_filter")) {
        if (static_cast<unsigned char>(line[0]) == 0xFF) break;
        // Lines without all seven fields, or whose centre lies outside the
        // image, carry no usable pick.
        if (split_raw_pick_fields(line, fields, RAW_PICK_FIELDS) < RAW_PICK_FIELDS) continue;
        const int corner_x = coord_word_to_int(fields[0]);
        const int corner_y = coord_word_to_int(fields[1]);
        const int w = coord_word_to_int(fields[2]);
        const int h = coord_word_to_int(fields[3]);
        const float score = coord_word_to_float(fields[4]);
        const int templ = coord_word_to_int(fields[5]);
        const float angle = coord_word_to_float(fields[6]);
        const long long x = static_cast<long long>(corner_x) + w / 2;
        const long long y = static_cast<long long>(corner_y) + h / 2;
        if (x < 0 || x >= width || y < 0 || y >= height) continue;
        const size_t k = static_cast<size_t>((y / g) * gnx + x / g);
        if (score > cells.score[k]) {
            cells.position[k] = static_cast<unsigned>(y) * static_cast<unsigned>(width) +
                                static_cast<unsigned>(x);
            cells.score[k] = score;
            cells.templ[k] = templ;
            cells.angle[k] = angle;
        }
    }

    // Suppression, in place, row by row: a pick is dropped when an adjacent
    // cell holds a pick within the radius scoring at least as high, or when
    // it scores below the cutoff.
    static const int kNeighbour[8][2] = {{0, 1},  {0, -1}, {-1, 0}, {1, 0},
                                         {-1, 1}, {1, 1},  {-1, -1}, {1, -1}};
    const long long radius2 = 2 * g * g;
    const unsigned uw = static_cast<unsigned>(width > 0 ? width : 1);
    for (size_t k = 0; k < ncells; ++k) {
        const long long px = cells.position[k] % uw, py = cells.position[k] / uw;
        const long long gx = static_cast<long long>(k) % gnx, gy = static_cast<long long>(k) / gnx;
        bool dropped = false;
        for (int d = 0; d < 8 && !dropped; ++d) {
            const long long nx = gx + kNeighbour[d][0], ny = gy + kNeighbour[d][1];
            if (nx < 0 || nx >= gnx || ny < 0 || ny >= gny) continue;
            const size_t n = static_cast<size_t>(ny * gnx + nx);
            if (cells.position[n] == 0) continue;
            const long long qx = cells.position[n] % uw, qy = cells.position[n] / uw;
            const long long d2 = (px - qx) * (px - qx) + (py - qy) * (py - qy);
            if (d2 < radius2 && cells.score[n] >= cells.score[k]) dropped = true;
        }
        if (!dropped && cutoff > cells.score[k]) dropped = true;
        if (dropped) cells.position[k] = 0;
    }

    // Output: picks whose full-size box lies inside the micrograph, strictly.
    bool write_ok = true;
    if (mode == 1) {
        output_starbox_head(out);
        write_ok = ferror(out) == 0;
    }
    const float half_w = static_cast<float>(box_w / 2);
    const float half_h = static_cast<float>(box_h / 2);
    const float right = static_cast<float>(width) * scale - half_w;
    const float bottom = static_cast<float>(height) * scale - half_h;
    for (size_t k = 0; k < ncells && write_ok; ++k) {
        if (cells.templ[k] == -1 || cells.position[k] == 0) continue;
        const float X = static_cast<float>(cells.position[k] % uw) * scale;
        const float Y = static_cast<float>(cells.position[k] / uw) * scale;
        if (!(half_w < X && X < right && half_h < Y && Y < bottom)) continue;
        const float col = mode == 1 ? X : X - half_w, row = mode == 1 ? Y : Y - half_h;
        if (!converts_to_int(col) || !converts_to_int(row)) {
            printf("A pick of %s at full-size position (%g, %g) (scale %g) lies beyond the "
                   "coordinates a pick file can hold.\n",
                   raw_name, static_cast<double>(X), static_cast<double>(Y),
                   static_cast<double>(scale));
            fail_final_write_range(out, tmp_name);
        }
        int written;
        if (mode == 1)
            written = fprintf(out, "%-8d%-8d%-8d%-8.6f\t%-8.6f\n", static_cast<int>(X),
                              static_cast<int>(Y), cells.templ[k], cells.angle[k], cells.score[k]);
        else
            written = fprintf(out, "%-8d%-8d%-8d%-8d%-8.6f\t%-8d%-8.6f\n",
                              static_cast<int>(X - half_w), static_cast<int>(Y - half_h), box_w,
                              box_h, cells.score[k], cells.templ[k], cells.angle[k]);
        write_ok = written >= 0;
    }
    release_cells(cells);
    fclose(raw);

    if (!write_ok || fflush(out) != 0 || ferror(out) != 0) fail_final_write(out, tmp_name, out_name);
    if (fclose(out) != 0) fail_final_write(nullptr, tmp_name, out_name);
    rename_temp_into_place(tmp_name, out_name, "box_filter");
    return 0;
}
