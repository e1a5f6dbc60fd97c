// Particle extraction from a micrograph file into an MRC particle stack.
#pragma once

// Cuts a window at every box of the coordinate file (a ".box" or ".star"
// file) out of section 0 of the micrograph, with 0 beyond its edges, and
// writes them as the float stack named from the micrograph with
// "_particles.mrcs". box_size s re-boxes every entry to s x s about its
// centre; 0 keeps the first box's size for every window. Returns 0, or -1
// with a warning and no stack when the boxes give no usable window size. A
// stack name longer than a name buffer holds ends the program. The stack's
// header gives the micrograph header's pixel size.
int mrcf_x2d_extract_ptcls_from_micrograph(const char* micrograph, const char* coords,
                                           int box_size);
// The same, writing the stack to out_name with the pixel size apix in its
// header; apix 0 takes the micrograph header's.
int mrcf_x2d_extract_ptcls_to(const char* micrograph, const char* coords, int box_size,
                              float apix, const char* out_name);
