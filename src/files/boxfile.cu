// Particle boxes: box lists, reading box and STAR coordinate files,
// re-boxing, printing and weighted neighbour boxes.
#include "files/boxfile.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/coord_words.h"
#include "files/file_io.h"
#include "files/starfile.h"
#include "files/str_utils.h"
#include "platform/report.h"

namespace {

constexpr int BOX_FILE_WORDS = 7;

// A list that grows to hold every box of a file; never smaller than a fixed
// box list, so it can be handed to every list operation.
struct GrowingBoxList {
    PTCL_BOX* boxes;
    int count;
    int capacity;
};

void growing_list_init(GrowingBoxList& list)
{
    list.capacity = PTCL_BOX_LIST_MAX;
    list.count = 0;
    list.boxes = static_cast<PTCL_BOX*>(
        CV_HOST_CALLOC(list.capacity, sizeof(PTCL_BOX), "the box list", "read_all_ptcl_boxes"));
}

void growing_list_append(GrowingBoxList& list, const PTCL_BOX& box)
{
    if (list.count == list.capacity) {
        if (list.capacity > INT_MAX / 2)
            CV_FATAL("read_all_ptcl_boxes", "too many boxes in one coordinate file");
        const int capacity = list.capacity * 2;
        PTCL_BOX* grown =
            static_cast<PTCL_BOX*>(realloc(list.boxes, static_cast<size_t>(capacity) * sizeof(PTCL_BOX)));
        if (grown == nullptr) {
            printf("Cannot allocate the box list: %zu bytes of host memory.\n",
                   static_cast<size_t>(capacity) * sizeof(PTCL_BOX));
            CV_FATAL("read_all_ptcl_boxes", "host memory allocation failed");
        }
        memset(grown + list.capacity, 0, static_cast<size_t>(capacity - list.capacity) * sizeof(PTCL_BOX));
        list.boxes = grown;
        list.capacity = capacity;
    }
    list.boxes[list.count++] = box;
}

// Box file lines of 4 to 7 words; an empty line is skipped and a line of one
// to three words ends the program.
void read_box_lines(FILE* fp, const char* name, GrowingBoxList& list)
{
    char line[BOX_LINE_SIZE];
    char* words[BOX_FILE_WORDS];
    while (CV_READ_TEXT_LINE(line, BOX_LINE_SIZE, fp, name, "read_all_ptcl_boxes")) {
        const int n = strnsplit_inplace_byspace(line, words, BOX_FILE_WORDS);
        if (n == 0) continue;
        if (n < 4) CV_FATAL("read_all_ptcl_boxes", "unrecognized box format!");
        PTCL_BOX box = one_new_ptcl_box();
        box.x = coord_word_to_int(words[0]);
        box.y = coord_word_to_int(words[1]);
        box.w = coord_word_to_int(words[2]);
        box.h = coord_word_to_int(words[3]);
        if (n >= 5) box.cc = coord_word_to_float(words[4]);
        if (n >= 6) box.class_id = coord_word_to_int(words[5]);
        if (n >= 7) box.psi = coord_word_to_float(words[6]);
        growing_list_append(list, box);
    }
}

// A column the reader takes from a STAR row: absent (0) or among the labels.
bool star_column_usable(int column, int count) { return column >= 0 && column <= count; }

// STAR rows by their labelled columns: centres, w = h = 0. Both coordinate
// labels are required and every column used must lie within the row's words;
// otherwise nothing is read.
void read_star_rows(FILE* fp, const char* name, GrowingBoxList& list)
{
    StarHead* head = star_head_new();
    star_read_head(fp, head);
    ParticleInfoIndex* index = particle_info_index_new();
    set_info_index_from_star_head(head, index);
    const int count = head->count;
    const int cx = index->rlnCoordinateX, cy = index->rlnCoordinateY;
    const int ccc = index->rlnAutopickFigureOfMerit, ccls = index->rlnClassNumber,
              cpsi = index->rlnAnglePsi;
    if (cx < 1 || cy < 1 || !star_column_usable(cx, count) || !star_column_usable(cy, count) ||
        !star_column_usable(ccc, count) || !star_column_usable(ccls, count) ||
        !star_column_usable(cpsi, count)) {
        char text[BOX_LINE_SIZE + 160];
        snprintf(text, sizeof(text),
                 "STAR file %.1023s lacks _rlnCoordinateX or _rlnCoordinateY, or numbers a "
                 "column beyond its labels; no boxes read",
                 name);
        CV_WARN("read_all_ptcl_boxes", text);
        free(index);
        free(head);
        return;
    }
    char** words = CV_HOST_ARRAY(char*, count, "the words of a STAR row", "read_all_ptcl_boxes");
    star_set_pointer(fp, 0);
    char line[BOX_LINE_SIZE];
    while (CV_READ_TEXT_LINE(line, BOX_LINE_SIZE, fp, name, "read_all_ptcl_boxes")) {
        if (strnsplit_inplace_byspace(line, words, count) < count) continue;
        PTCL_BOX box = one_new_ptcl_box();
        box.x = coord_word_to_int(words[cx - 1]);
        box.y = coord_word_to_int(words[cy - 1]);
        if (ccc > 0) box.cc = coord_word_to_float(words[ccc - 1]);
        if (ccls > 0) box.class_id = coord_word_to_int(words[ccls - 1]);
        if (cpsi > 0) box.psi = coord_word_to_float(words[cpsi - 1]);
        growing_list_append(list, box);
    }
    free(words);
    free(index);
    free(head);
}

// Reads a box or STAR file into a growing list.
void read_coordinate_file(const char* name, GrowingBoxList& list)
{
    char line[BOX_LINE_SIZE];
    empty_line(line);
    FILE* fp = fopen(name, "r");
    if (fp == nullptr) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", name);
        CV_FATAL("read_all_ptcl_boxes", "open file failed.");
    }
    growing_list_init(list);
    switch (get_boxf_suffixf(name)) {
        case 2:
            read_box_lines(fp, name, list);
            break;
        case 1:
            read_star_rows(fp, name, list);
            break;
        default:
            CV_WARN("read_all_ptcl_boxes",
                    "unrecognized box file format, only EMAN .box and Relion .star file are "
                    "supported now.");
            break;
    }
    fclose(fp);
}

bool ends_with(const char* name, const char* suffix)
{
    const size_t n = strlen(name), s = strlen(suffix);
    return n >= s && strcmp(name + n - s, suffix) == 0;
}

// Gaussian weight of standard deviation radius / 3 at squared distance d2.
float neighbor_weight(float d2, float radius)
{
    return 0.3989423f * expf(-d2 / (radius * radius / 4.5f));
}

// A coordinate computed in 64 bits, held to the int range of a box field.
int clamp_to_int(long long v)
{
    return static_cast<int>(v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : v));
}

// Centre of a box, (x + w/2, y + h/2), in 64 bits: the fields come from files.
long long box_centre_x(const PTCL_BOX& b) { return static_cast<long long>(b.x) + b.w / 2; }
long long box_centre_y(const PTCL_BOX& b) { return static_cast<long long>(b.y) + b.h / 2; }

// The float value of the integer a * b + c * d for non-negative factors; the
// integer product where it fits 64 bits, else the same sum in long double
// (which was an overflow before).
float sum_of_products(long long a, long long b, long long c, long long d)
{
    long long ab, cd, sum;
    if (!__builtin_mul_overflow(a, b, &ab) && !__builtin_mul_overflow(c, d, &cd) &&
        !__builtin_add_overflow(ab, cd, &sum))
        return static_cast<float>(sum);
    return static_cast<float>(static_cast<long double>(a) * b + static_cast<long double>(c) * d);
}

PTCL_BOX weighted_box(long long cx, long long cy, int box_size, float weight)
{
    PTCL_BOX box = one_new_ptcl_box();
    box.x = clamp_to_int(cx - box_size / 2);
    box.y = clamp_to_int(cy - box_size / 2);
    box.w = box_size;
    box.h = box_size;
    box.cc = weight;
    return box;
}

// The print lines of the non-empty entries; false when a write failed.
bool print_box_lines(FILE* fp, const PTCL_BOX* list)
{
    for (int i = 0; i < PTCL_BOX_LIST_MAX; ++i) {
        const PTCL_BOX& b = list[i];
        if (b.w == 0 || b.h == 0) continue;
        if (fprintf(fp, "%-8d%-8d%-8d%-8d%-8.6f        %-8d%-8.6f\n", b.x, b.y, b.w, b.h, b.cc,
                    b.class_id, b.psi) < 0)
            return false;
    }
    return true;
}

}  // namespace

int empty_line(char* line)
{
    memset(line, 0, BOX_LINE_SIZE);
    return 0;
}

int read_one_line(char* line, FILE* fp)
{
    if (fgets(line, BOX_LINE_SIZE, fp) == nullptr) {
        // fgets leaves the buffer unchanged at end of file; after a read error
        // its contents are undefined, so it is cleared.
        if (ferror(fp)) empty_line(line);
    }
    return 0;
}

int empty_all_ptcl_boxes(PTCL_BOX* list)
{
    for (int i = 0; i < PTCL_BOX_LIST_MAX; ++i) list[i] = one_new_ptcl_box();
    return 0;
}

PTCL_BOX one_new_ptcl_box()
{
    PTCL_BOX box;
    box.x = box.y = box.w = box.h = 0;
    box.cc = 0.0f;
    box.class_id = 0;
    box.psi = 0.0f;
    return box;
}

int resize_ptcl_boxes(PTCL_BOX* list, int n, int s)
{
    for (int i = 0; i < n; ++i) {
        // 64-bit, so that the sizes of a hostile file cannot wrap around.
        list[i].x = clamp_to_int(list[i].x + (static_cast<long long>(list[i].w) - s) / 2);
        list[i].y = clamp_to_int(list[i].y + (static_cast<long long>(list[i].h) - s) / 2);
        list[i].w = s;
        list[i].h = s;
    }
    return 0;
}

int get_boxf_suffixf(const char* name)
{
    if (ends_with(name, ".star")) return 1;
    if (ends_with(name, ".box")) return 2;
    return 0;
}

int get_ptcl_number_from_boxf(const char* name)
{
    FILE* fp = fopen(name, "r");
    if (fp == nullptr) {
        printf("Cannot open file %s!\n", name);
        CV_FATAL("get_ptcl_number_from_boxf", "open file failed.");
    }
    char line[BOX_LINE_SIZE];
    char* words[BOX_FILE_WORDS];
    int count = 0;
    while (CV_READ_TEXT_LINE(line, BOX_LINE_SIZE, fp, name, "get_ptcl_number_from_boxf")) {
        if (strnsplit_inplace_byspace(line, words, BOX_FILE_WORDS) == BOX_FILE_WORDS) count++;
    }
    fclose(fp);
    return count;
}

int read_all_ptcl_boxes(PTCL_BOX* list, const char* name)
{
    GrowingBoxList all;
    read_coordinate_file(name, all);
    const int kept = all.count < PTCL_BOX_LIST_MAX ? all.count : PTCL_BOX_LIST_MAX;
    memcpy(list, all.boxes, PTCL_BOX_LIST_MAX * sizeof(PTCL_BOX));
    if (all.count > kept) {
        char text[BOX_LINE_SIZE + 160];
        snprintf(text, sizeof(text),
                 "%.1023s holds %d boxes; the list keeps the first %d, %d boxes dropped", name,
                 all.count, PTCL_BOX_LIST_MAX, all.count - kept);
        CV_WARN("read_all_ptcl_boxes", text);
    }
    free(all.boxes);
    return kept;
}

PTCL_BOX* get_all_ptcl_boxes_from_boxf(const char* name, int* n)
{
    GrowingBoxList all;
    read_coordinate_file(name, all);
    *n = all.count;
    return all.boxes;
}

int print_all_ptcl_boxes(const PTCL_BOX* list)
{
    print_box_lines(stdout, list);
    return 0;
}

int fprint_all_ptcl_boxes(const char* name, const PTCL_BOX* list)
{
    FILE* fp = fopen(name, "w+");
    if (fp == nullptr) {
        printf("Cannot open file %s. strike any key exit!\n", name);
        CV_FATAL("fprint_all_ptcl_boxes", "open file failed.");
    }
    // A failed write (a full disk) is checked at the end: the error flag, the
    // flush and the close.
    print_box_lines(fp, list);
    CV_CLOSE_TEXT_OUTPUT(fp, name, "fprint_all_ptcl_boxes");
    return 0;
}

int auto_generate_neighbor_boxes(PTCL_BOX* out, PTCL_BOX center, float radius, int box_size,
                                 int step)
{
    if (step <= 0) {
        CV_WARN("auto_generate_neighbor_boxes", "lattice step must be above 0");
        return -1;
    }
    const long long cx = box_centre_x(center), cy = box_centre_y(center);
    empty_all_ptcl_boxes(out);
    int written = 0;
    const float r2 = radius * radius;
    for (long long i = 0; static_cast<float>(i * step) < radius; ++i) {
        for (long long j = 0; static_cast<float>(j * step) < radius; ++j) {
            const float d2 = sum_of_products(i * i, static_cast<long long>(step) * step, j * j,
                                             static_cast<long long>(step) * step);
            if (!(r2 >= d2)) continue;
            const float weight = neighbor_weight(d2, radius);
            const long long di = i * step, dj = j * step;
            const long long offsets[4][2] = {{dj, di}, {-dj, di}, {-dj, -di}, {dj, -di}};
            const bool wanted[4] = {true, j != 0, j != 0 && i != 0, i != 0};
            for (int q = 0; q < 4; ++q) {
                if (!wanted[q]) continue;
                // The output list holds PTCL_BOX_LIST_MAX boxes.
                if (written == PTCL_BOX_LIST_MAX) return written;
                out[written++] =
                    weighted_box(cx + offsets[q][0], cy + offsets[q][1], box_size, weight);
            }
        }
    }
    return written;
}

int generate_neighbor_boxes_from_boxf(PTCL_BOX* out, PTCL_BOX center, float radius, int box_size,
                                      const char* name)
{
    const long long cx = box_centre_x(center), cy = box_centre_y(center);
    PTCL_BOX* read = CV_HOST_ARRAY(PTCL_BOX, PTCL_BOX_LIST_MAX, "the box list",
                                   "generate_neighbor_boxes_from_boxf");
    const int n = read_all_ptcl_boxes(read, name);
    empty_all_ptcl_boxes(out);
    for (int k = 0; k < n; ++k) {
        const long long bx = box_centre_x(read[k]), by = box_centre_y(read[k]);
        const long long dx = bx - cx, dy = by - cy;
        const float d2 = sum_of_products(dx, dx, dy, dy);
        out[k] = weighted_box(bx, by, box_size, neighbor_weight(d2, radius));
    }
    free(read);
    return n;
}
