// Raw pick output: the "_nonunique.box" file of a micrograph, one line per
// pick of every template, in shrunk pixels; and a STAR writer for the picks
// of one template.
#pragma once

#include <cstdio>

// Fills the 1024-byte out with the raw pick file name of the micrograph
// (name without ".mrc"/".mrcs", then "_nonunique.box"). shrink is not used.
// Returns 0.
int set_name_shrinked_box(char* out, const char* name, int shrink);

// Appends one line per cell entry whose box of side b lies inside the
// nx x ny micrograph:
// "%-8d%-8d%-8d%-8d%-8.6f\t%-8d\t%-8.3f\n" with corner x, corner y, b, b,
// score, template number (from 0) and angle. index, value and angle are host
// grids of ncells cells; index 0 means no entry. Returns 0, or -1 when a
// write to fp failed.
int output_pellimark_coord_one_temp(FILE* fp, const unsigned* index, const float* value,
                                    const float* angle, int template_number, int ncells, int nx,
                                    int ny, int b);

// Writes a STAR file of one template's picks (pick centres, shrunk pixels).
// Returns 0; a file that cannot be written ends the program.
int output_pellimark_star_one_temp(const char* name, const unsigned* index, const float* value,
                                   const float* angle, int template_number, int ncells, int nx,
                                   int ny, int b);

// Rewinds fp and writes the STAR header of output_pellimark_star_one_temp.
// Returns 0.
int corvane_output_star_head(FILE* fp);
