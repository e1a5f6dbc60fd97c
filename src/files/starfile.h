// STAR header reader: the "data_" and "loop_" lines and the column-label
// lines of one loop ("_rlnLabel #n"), the mapping of known labels to their
// column numbers, positioning at data rows, row counting, the micrograph
// names of a STAR file, and a 13-column particle STAR writer.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int STAR_HEAD_MAX_LABELS = 512;
constexpr int STAR_LABEL_SIZE = 256;
constexpr int STAR_LINE_SIZE = 1024;
// Lines examined for a header.
constexpr int STAR_HEAD_MAX_LINES = 512;

// Accepted label lines of a header, in file order.
struct StarHead {
    int count;                                        // number of accepted labels
    int column[STAR_HEAD_MAX_LABELS];                 // number written after "#"
    char label[STAR_HEAD_MAX_LABELS][STAR_LABEL_SIZE];  // label text
};

// The known labels, each in a 256-byte slot, ended by an empty slot.
constexpr int STAR_HEAD_KEYWORD_COUNT = 225;
extern const char STAR_HEAD_KEYWORDS[STAR_HEAD_KEYWORD_COUNT + 1][STAR_LABEL_SIZE];

// 1-based column of each label the system maps; 0 when the header lacks it.
struct ParticleInfoIndex {
    int rlnBfactor;
    int rlnMicrographName;
    int rlnImageName;
    int rlnCoordinateX;
    int rlnCoordinateY;
    int rlnVoltage;
    int rlnDefocusU;
    int rlnDefocusV;
    int rlnDefocusAngle;
    int rlnSphericalAberration;
    int rlnDetectorPixelSize;
    int rlnMagnification;
    int rlnAmplitudeContrast;
    int rlnCtfFigureOfMerit;
    int rlnClassNumber;
    int rlnGroupNumber;
    int rlnRandomSubset;
    int rlnNormCorrection;
    int rlnOriginX;
    int rlnOriginY;
    int rlnAngleRot;
    int rlnAngleTilt;
    int rlnAnglePsi;
    int rlnLogLikeliContribution;
    int rlnNrOfSignificantSamples;
    int rlnMaxValueProbDistribution;
    int rlnAutopickFigureOfMerit;
};

// One particle's values, in the order of ParticleInfoIndex after the names.
struct ParticleInfo {
    char rlnMicrographName[STAR_LABEL_SIZE];
    char rlnImageName[STAR_LABEL_SIZE];
    float rlnBfactor;
    float rlnCoordinateX;
    float rlnCoordinateY;
    float rlnVoltage;
    float rlnDefocusU;
    float rlnDefocusV;
    float rlnDefocusAngle;
    float rlnSphericalAberration;
    float rlnDetectorPixelSize;
    float rlnMagnification;
    float rlnAmplitudeContrast;
    float rlnCtfFigureOfMerit;
    int rlnClassNumber;
    int rlnGroupNumber;
    int rlnRandomSubset;
    float rlnNormCorrection;
    float rlnOriginX;
    float rlnOriginY;
    float rlnAngleRot;
    float rlnAngleTilt;
    float rlnAnglePsi;
    float rlnLogLikeliContribution;
    int rlnNrOfSignificantSamples;
    float rlnMaxValueProbDistribution;
    float rlnAutopickFigureOfMerit;
};

// --- Header record and labels.
StarHead* star_head_new();  // cleared; the caller frees it
int star_head_empty(StarHead* head);
int is_star_head_keyword(const char* word);
// Reads the header from the start of fp (at most 512 lines); the file is left
// behind the line that ended the header. 0.
int star_read_head(FILE* fp, StarHead* head);
int starf_read_head(const char* name, StarHead* head);

// --- Label-to-column index.
ParticleInfoIndex* particle_info_index_new();  // cleared; the caller frees it
int particle_info_index_init(ParticleInfoIndex* index);
int set_info_index_from_keyword_number(const char* label, int column, ParticleInfoIndex* index);
int get_info_index_from_keyword(const char* label, const ParticleInfoIndex* index);
int set_info_index_from_star_head(const StarHead* head, ParticleInfoIndex* index);
int set_info_index_from_starf(const char* name, ParticleInfoIndex* index);
int starf_read_head_info_index(const char* name, StarHead* head, ParticleInfoIndex* index);

// --- Data rows.
// Positions fp at the start of data row n (from 0); with fewer rows, at the
// start of the last line read (the end after a final newline). A negative n
// positions at the end of the file.
int star_set_pointer(FILE* fp, int64_t n);
int star_set_next_line(FILE* fp);
// 5 when the name is at least five characters long and ends in ".star", else 0.
int get_starf_suffixn(const char* name);
int get_lineN_from_star(FILE* fp);
int get_lineN_from_starf(const char* name);
// 1 when the words form a header line (none, a known label first, or a block word).
int is_words_starhead(char** words, int n);
// Reads one line and splits it at whitespace into at most n words. The words
// point into a line buffer of this unit that stays valid until the next call.
int read_words_from_star_line(char** words, int n, FILE* fp);
// The micrograph names of the data rows, one per 1024-byte row of a malloc2d
// block (free2d); rows after the last name hold empty text, and the block
// always ends with at least one empty row.
char** get_all_micrographs_from_ctfstar(const char* name);

// --- Particle record and writer.
int particle_info_init(ParticleInfo* info);
int particle_star_write_head(FILE* fp);
int particle_star_write_oneline(FILE* fp, const char* name, int x, int y, float defocus_u,
                                float defocus_v, float defocus_angle, float voltage, float cs,
                                float amplitude_contrast, float magnification,
                                float detector_pixel_size, float ctf_fom, float autopick_fom);

// --- Particle readers that do nothing and return 0.
int star_read_one_image(FILE* fp, ParticleInfoIndex* index, float* data, ParticleInfo* info,
                        int64_t n);
int starf_read_one_image(const char* name, float* data, int64_t n);
int starf_read_some_image(const char* name, float* data, int64_t first, int64_t last);
int starf_read_all_images(const char* name, float* data);
int starf_read_one_info(const char* name, float* data, int64_t n);
int starf_read_some_info(const char* name, char** info, int64_t first, int64_t last);
int starf_read_all_info(const char* name, char** info);
int star_particle_split(char* text);
