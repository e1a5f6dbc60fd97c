// Particle boxes and coordinate files: the box record, box lists, reading
// EMAN-style box files and STAR files with Relion column labels, re-boxing,
// printing, weighted neighbour boxes, and the final pick filter that turns
// the raw picks of a micrograph into its final box or STAR file.
#pragma once

#include <cstdio>

// One particle box. For an entry read from a STAR file x, y hold the particle
// centre and w = h = 0, so (x + w/2, y + h/2) is the centre for both kinds.
struct PTCL_BOX {
    int x;         // corner column (STAR: centre column), pixels
    int y;         // corner row (STAR: centre row)
    int w;         // box width; 0 from a STAR file
    int h;         // box height; 0 from a STAR file
    float cc;      // pick score
    int class_id;  // template or class number
    float psi;     // in-plane angle, degrees
};

// A box list is a caller-provided array of this many entries; readers clear
// all of them and fill from index 0. Lists from get_all_ptcl_boxes_from_boxf
// hold at least this many entries too, so every list operation accepts them.
constexpr int PTCL_BOX_LIST_MAX = 10240;

// Line buffers of the coordinate readers.
constexpr int BOX_LINE_SIZE = 1024;

// Clears all 1024 bytes of line; 0.
int empty_line(char* line);
// Reads one line of at most 1023 bytes into line; 0. At end of file the
// buffer keeps what it held.
int read_one_line(char* line, FILE* fp);

// Sets every field of all PTCL_BOX_LIST_MAX entries to 0; 0.
int empty_all_ptcl_boxes(PTCL_BOX* list);
PTCL_BOX one_new_ptcl_box();
// Re-boxes the first n entries to s x s about their centres; 0.
int resize_ptcl_boxes(PTCL_BOX* list, int n, int s);

// 1 for a name ending in ".star", 2 for ".box", else 0 (letter case counts).
int get_boxf_suffixf(const char* name);
// Number of lines with at least seven fields.
int get_ptcl_number_from_boxf(const char* name);

// Fills the list (PTCL_BOX_LIST_MAX entries) from a box or STAR file and
// returns the number of entries. A file holding more boxes than the list
// keeps the first PTCL_BOX_LIST_MAX and warns with the number dropped.
int read_all_ptcl_boxes(PTCL_BOX* list, const char* name);
// Reads every box of a box or STAR file into a new list that grows to hold
// them all (never fewer than PTCL_BOX_LIST_MAX entries, the unused ones
// cleared); *n receives the count. The caller frees the list.
PTCL_BOX* get_all_ptcl_boxes_from_boxf(const char* name, int* n);

// Prints the entries with non-zero w and h (of PTCL_BOX_LIST_MAX); 0.
int print_all_ptcl_boxes(const PTCL_BOX* list);
// Writes the same lines to a new file; 0.
int fprint_all_ptcl_boxes(const char* name, const PTCL_BOX* list);

// Boxes on a square lattice of the given step around the centre box's centre,
// weighted by a Gaussian of the distance; the number written (at most
// PTCL_BOX_LIST_MAX), or -1 with a warning when step is not above 0.
int auto_generate_neighbor_boxes(PTCL_BOX* out, PTCL_BOX center, float radius, int box_size,
                                 int step);
// The boxes of a file re-boxed to box_size and weighted by their distance to
// the centre box's centre; the number read.
int generate_neighbor_boxes_from_boxf(PTCL_BOX* out, PTCL_BOX center, float radius, int box_size,
                                      const char* name);

// Final pick filter: keeps the best raw pick of each grid cell, suppresses a
// pick when an adjacent cell holds one as good within the distance, drops
// picks below the cutoff or whose full-size box reaches over the edge, and
// writes the survivors scaled to full size, as a STAR file (mode 1) or a box
// file (any other mode). The output appears under its name only when
// complete. Returns 0.
int box_filter(int width, int height, float distance, float cutoff, float scale, int box_w,
               int box_h, const char* raw_name, const char* out_name, int mode);
// Rewinds fp and writes the header of the final STAR file.
void output_starbox_head(FILE* fp);
