// STAR header reader: header lines, the label-to-column index, data-row
// positioning and counting, micrograph lists and the particle STAR writer.
#include "files/starfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/coord_words.h"
#include "files/file_io.h"
#include "files/host_arrays.h"
#include "files/str_utils.h"
#include "platform/report.h"

namespace {

enum StarLineKind { STAR_LINE_LABEL, STAR_LINE_BLOCK, STAR_LINE_EMPTY, STAR_LINE_DATA };

// Classifies a line, splitting it in place into at most two words (words
// must hold two entries).
StarLineKind classify_star_line(char* line, char** words)
{
    const int n = strnsplit_inplace(line, " \t\n\r", words, 2);
    if (n == 0) return STAR_LINE_EMPTY;
    if (n >= 2 && is_star_head_keyword(words[0]) && words[1][0] == '#') return STAR_LINE_LABEL;
    if (strncmp(words[0], "data_", 5) == 0 || strncmp(words[0], "loop_", 5) == 0)
        return STAR_LINE_BLOCK;
    return STAR_LINE_DATA;
}

// Clears the line buffer and reads one line of at most 1023 bytes; false at
// end of file (the buffer then stays empty). A read error ends the run in the
// name of func.
bool read_star_line(char* line, FILE* fp, const char* func)
{
    return CV_READ_TEXT_LINE(line, STAR_LINE_SIZE, fp, nullptr, func);
}

using IndexMember = int ParticleInfoIndex::*;

struct IndexField {
    const char* label;
    IndexMember field;
};

const IndexField kIndexFields[] = {
    {"_rlnBfactor", &ParticleInfoIndex::rlnBfactor},
    {"_rlnMicrographName", &ParticleInfoIndex::rlnMicrographName},
    {"_rlnImageName", &ParticleInfoIndex::rlnImageName},
    {"_rlnCoordinateX", &ParticleInfoIndex::rlnCoordinateX},
    {"_rlnCoordinateY", &ParticleInfoIndex::rlnCoordinateY},
    {"_rlnVoltage", &ParticleInfoIndex::rlnVoltage},
    {"_rlnDefocusU", &ParticleInfoIndex::rlnDefocusU},
    {"_rlnDefocusV", &ParticleInfoIndex::rlnDefocusV},
    {"_rlnDefocusAngle", &ParticleInfoIndex::rlnDefocusAngle},
    {"_rlnSphericalAberration", &ParticleInfoIndex::rlnSphericalAberration},
    {"_rlnDetectorPixelSize", &ParticleInfoIndex::rlnDetectorPixelSize},
    {"_rlnMagnification", &ParticleInfoIndex::rlnMagnification},
    {"_rlnAmplitudeContrast", &ParticleInfoIndex::rlnAmplitudeContrast},
    {"_rlnCtfFigureOfMerit", &ParticleInfoIndex::rlnCtfFigureOfMerit},
    {"_rlnClassNumber", &ParticleInfoIndex::rlnClassNumber},
    {"_rlnGroupNumber", &ParticleInfoIndex::rlnGroupNumber},
    {"_rlnRandomSubset", &ParticleInfoIndex::rlnRandomSubset},
    {"_rlnNormCorrection", &ParticleInfoIndex::rlnNormCorrection},
    {"_rlnOriginX", &ParticleInfoIndex::rlnOriginX},
    {"_rlnOriginY", &ParticleInfoIndex::rlnOriginY},
    {"_rlnAngleRot", &ParticleInfoIndex::rlnAngleRot},
    {"_rlnAngleTilt", &ParticleInfoIndex::rlnAngleTilt},
    {"_rlnAnglePsi", &ParticleInfoIndex::rlnAnglePsi},
    {"_rlnLogLikeliContribution", &ParticleInfoIndex::rlnLogLikeliContribution},
    {"_rlnNrOfSignificantSamples", &ParticleInfoIndex::rlnNrOfSignificantSamples},
    {"_rlnMaxValueProbDistribution", &ParticleInfoIndex::rlnMaxValueProbDistribution},
    {"_rlnAutopickFigureOfMerit", &ParticleInfoIndex::rlnAutopickFigureOfMerit},
};

}  // namespace

// --- Header record and labels ----------------------------------------------

StarHead* star_head_new()
{
    StarHead* head = CV_HOST_ARRAY(StarHead, 1, "a STAR header record", "star_head_new");
    star_head_empty(head);
    return head;
}

int star_head_empty(StarHead* head)
{
    memset(head, 0, sizeof(StarHead));
    return 0;
}

int is_star_head_keyword(const char* word)
{
    for (int i = 0; STAR_HEAD_KEYWORDS[i][0] != '\0'; ++i)
        if (strcmp(word, STAR_HEAD_KEYWORDS[i]) == 0) return 1;
    return 0;
}

int star_read_head(FILE* fp, StarHead* head)
{
    star_head_empty(head);
    rewind(fp);
    char line[STAR_LINE_SIZE];
    char* words[2];
    for (int i = 0; i < STAR_HEAD_MAX_LINES; ++i) {
        if (!read_star_line(line, fp, "star_read_head")) break;
        const StarLineKind kind = classify_star_line(line, words);
        if (kind == STAR_LINE_DATA) break;
        if (kind != STAR_LINE_LABEL || head->count >= STAR_HEAD_MAX_LABELS) continue;
        head->column[head->count] = coord_word_to_int(words[1] + 1);
        strncpy(head->label[head->count], words[0], STAR_LABEL_SIZE - 1);
        head->count++;
    }
    return 0;
}

int starf_read_head(const char* name, StarHead* head)
{
    FILE* fp = fopen(name, "r");
    if (fp == nullptr) {
        printf("Erorr in function 'starf_read_head()' Cannot open file %s strike any key exit!\n",
               name);
        cvreport::exit_failure();
    }
    star_read_head(fp, head);
    fclose(fp);
    return 0;
}

// --- Label-to-column index -------------------------------------------------

ParticleInfoIndex* particle_info_index_new()
{
    ParticleInfoIndex* index =
        CV_HOST_ARRAY(ParticleInfoIndex, 1, "a STAR column index", "particle_info_index_new");
    particle_info_index_init(index);
    return index;
}

int particle_info_index_init(ParticleInfoIndex* index)
{
    memset(index, 0, sizeof(ParticleInfoIndex));
    return 0;
}

int set_info_index_from_keyword_number(const char* label, int column, ParticleInfoIndex* index)
{
    for (const IndexField& f : kIndexFields)
        if (strcmp(label, f.label) == 0) index->*f.field = column;
    return 0;
}

int get_info_index_from_keyword(const char* label, const ParticleInfoIndex* index)
{
    for (const IndexField& f : kIndexFields)
        if (strcmp(label, f.label) == 0) return index->*f.field;
    return 0;
}

int set_info_index_from_star_head(const StarHead* head, ParticleInfoIndex* index)
{
    particle_info_index_init(index);
    for (int i = 0; i < head->count; ++i)
        set_info_index_from_keyword_number(head->label[i], head->column[i], index);
    return 0;
}

int set_info_index_from_starf(const char* name, ParticleInfoIndex* index)
{
    StarHead* head = star_head_new();
    starf_read_head(name, head);
    set_info_index_from_star_head(head, index);
    free(head);
    return 0;
}

int starf_read_head_info_index(const char* name, StarHead* head, ParticleInfoIndex* index)
{
    starf_read_head(name, head);
    set_info_index_from_star_head(head, index);
    return 0;
}

// --- Data rows ---------------------------------------------------------------

int star_set_pointer(FILE* fp, int64_t n)
{
    if (n < 0) {
        fseeko(fp, 0, SEEK_END);
        return 0;
    }
    rewind(fp);
    char line[STAR_LINE_SIZE];
    char* words[2];
    off_t start = 0;
    int64_t rows = 0;
    while (rows < n + 1) {
        start = ftello(fp);
        if (!read_star_line(line, fp, "star_set_pointer")) break;
        if (classify_star_line(line, words) == STAR_LINE_DATA) rows++;
        if (feof(fp)) break;  // a last line without a line end
    }
    fseeko(fp, start, SEEK_SET);
    return 0;
}

int star_set_next_line(FILE* fp)
{
    char line[STAR_LINE_SIZE];
    read_star_line(line, fp, "star_set_next_line");
    return 0;
}

int get_starf_suffixn(const char* name)
{
    const size_t len = strlen(name);
    if (len >= 5 && strcmp(name + len - 5, ".star") == 0) return 5;
    return 0;
}

int get_lineN_from_star(FILE* fp)
{
    StarHead* head = star_head_new();
    star_read_head(fp, head);
    const int nwords = head->count + 1;
    char** words = CV_HOST_ARRAY(char*, nwords, "the words of a STAR row", "get_lineN_from_star");
    star_set_pointer(fp, 0);
    char line[STAR_LINE_SIZE];
    int lines = 0;
    while (read_star_line(line, fp, "get_lineN_from_star")) {
        if (head->count == 1) {
            if (line[0] != '\0' && strcmp(line, "\n") != 0) lines++;
        } else if (strnsplit_inplace_byspace(line, words, nwords) > 0) {
            lines++;
        }
    }
    free(words);
    free(head);
    return lines;
}

int get_lineN_from_starf(const char* name)
{
    FILE* fp = fopen(name, "r");
    if (fp == nullptr) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", name);
        CV_FATAL("get_lineN_from_starf", "open file failed.");
    }
    const int n = get_lineN_from_star(fp);
    fclose(fp);
    return n;
}

int is_words_starhead(char** words, int n)
{
    if (n <= 0) return 1;
    if (n <= 2 && is_star_head_keyword(words[0])) return 1;
    if (strncmp(words[0], "data_", 5) == 0 || strncmp(words[0], "loop_", 5) == 0) return 1;
    return 0;
}

int read_words_from_star_line(char** words, int n, FILE* fp)
{
    static char line[STAR_LINE_SIZE];
    read_star_line(line, fp, "read_words_from_star_line");
    if (n <= 0) return 0;
    return strnsplit_inplace_byspace(line, words, n);
}

char** get_all_micrographs_from_ctfstar(const char* name)
{
    StarHead* head = star_head_new();
    FILE* fp = fopen(name, "r");
    if (fp == nullptr) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", name);
        CV_FATAL("get_all_micrographs_from_ctfstar", "open file failed.");
    }
    star_read_head(fp, head);
    ParticleInfoIndex* index = particle_info_index_new();
    set_info_index_from_star_head(head, index);
    const int count = head->count;
    char** words = CV_HOST_ARRAY(char*, static_cast<size_t>(count) + 1, "the words of a STAR row",
                                 "get_all_micrographs_from_ctfstar");
    star_set_pointer(fp, 0);

    // One row per counted data line plus an empty row that ends the list.
    const int rows = get_lineN_from_star(fp) + 1;
    char** list = strmalloc2d(rows, STAR_LINE_SIZE);
    if (list != nullptr) empty2d_array(reinterpret_cast<void**>(list), rows, STAR_LINE_SIZE, 1);

    // The name column must lie among the words of a row.
    const int name_column = index->rlnMicrographName;
    const bool has_names = name_column >= 1 && name_column <= count;
    rewind(fp);
    char line[STAR_LINE_SIZE];
    int row = 0;
    while (list != nullptr && read_star_line(line, fp, "get_all_micrographs_from_ctfstar")) {
        const int n = count > 0 ? strnsplit_inplace_byspace(line, words, count) : 0;
        if (is_words_starhead(words, n) || n != count) continue;
        // The last row stays empty, also when more rows qualify here than
        // the counter found.
        if (row >= rows - 1) break;
        if (has_names) corvane::strlcpy(list[row], words[name_column - 1]);
        row++;
    }
    free(head);
    free(words);
    free(index);
    fclose(fp);
    return list;
}

// --- Particle record and writer ----------------------------------------------

int particle_info_init(ParticleInfo* info)
{
    memset(info->rlnMicrographName, 0, sizeof(info->rlnMicrographName));
    memset(info->rlnImageName, 0, sizeof(info->rlnImageName));
    info->rlnBfactor = 200.0f;
    info->rlnCoordinateX = 0.0f;
    info->rlnCoordinateY = 0.0f;
    info->rlnVoltage = 300.0f;
    info->rlnDefocusU = 20000.0f;
    info->rlnDefocusV = 20000.0f;
    info->rlnDefocusAngle = 0.0f;
    info->rlnSphericalAberration = 2.7f;
    info->rlnDetectorPixelSize = 14.0f;
    info->rlnMagnification = 78652.0f;
    info->rlnAmplitudeContrast = 0.1f;
    info->rlnCtfFigureOfMerit = 0.15f;
    info->rlnClassNumber = 1;
    info->rlnGroupNumber = 1;
    info->rlnRandomSubset = 1;
    info->rlnNormCorrection = 0.1f;
    info->rlnOriginX = 0.0f;
    info->rlnOriginY = 0.0f;
    info->rlnAngleRot = 0.0f;
    info->rlnAngleTilt = 0.0f;
    info->rlnAnglePsi = 0.0f;
    info->rlnLogLikeliContribution = 10000.0f;
    info->rlnNrOfSignificantSamples = 100;
    info->rlnMaxValueProbDistribution = 0.1f;
    info->rlnAutopickFigureOfMerit = 0.3f;
    return 0;
}

int particle_star_write_head(FILE* fp)
{
    rewind(fp);
    static const char* const kHeadLines[] = {
        "\ndata_\n",
        "\nloop_\n",
        "_rlnMicrographName #1\n",
        "_rlnCoordinateX #2\n",
        "_rlnCoordinateY #3\n",
        "_rlnVoltage #4\n",
        "_rlnDefocusU #5\n",
        "_rlnDefocusV #6\n",
        "_rlnDefocusAngle #7\n",
        "_rlnSphericalAberration #8\n",
        "_rlnDetectorPixelSize #9\n",
        "_rlnCtfFigureOfMerit #10\n",
        "_rlnMagnification #11\n",
        "_rlnAmplitudeContrast #12\n",
        "_rlnAutopickFigureOfMerit #13\n",
    };
    for (const char* text : kHeadLines) fputs(text, fp);
    return 0;
}

int particle_star_write_oneline(FILE* fp, const char* name, int x, int y, float defocus_u,
                                float defocus_v, float defocus_angle, float voltage, float cs,
                                float amplitude_contrast, float magnification,
                                float detector_pixel_size, float ctf_fom, float autopick_fom)
{
    fprintf(fp,
            "%s %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f "
            "%12.6f\n",
            name, static_cast<float>(x), static_cast<float>(y), voltage, defocus_u, defocus_v,
            defocus_angle, cs, detector_pixel_size, ctf_fom, magnification, amplitude_contrast,
            autopick_fom);
    return 0;
}

// --- Particle readers without effect -------------------------------------------

int star_read_one_image(FILE*, ParticleInfoIndex*, float*, ParticleInfo*, int64_t) { return 0; }
int starf_read_one_image(const char*, float*, int64_t) { return 0; }
int starf_read_some_image(const char*, float*, int64_t, int64_t) { return 0; }
int starf_read_all_images(const char*, float*) { return 0; }
int starf_read_one_info(const char*, float*, int64_t) { return 0; }
int starf_read_some_info(const char*, char**, int64_t, int64_t) { return 0; }
int starf_read_all_info(const char*, char**) { return 0; }
int star_particle_split(char*) { return 0; }
