// Safety checks shared by the file-to-file tools, which take their file
// names and header sizes from the command line and from the files
// themselves.
#pragma once

#include <cstdio>

#include "files/mrcfile.h"

// Ends the program when out_name is the open input file: creating the output
// would empty the input before it has been read. Called before the output
// is opened for writing.
void mrc_tool_refuse_output_over_input(FILE* fin, const char* in_name, const char* out_name,
                                       const char* func);

// Ends the program with func's fatal line "File size error!" unless the file
// holds exactly the header and the pixels it describes, so that no buffer is
// sized from a header the readers would refuse.
void mrc_tool_require_exact_length(FILE* fp, const MRC_HEAD* head, const char* func);

// Ends the program with a usage line when argv does not hold the input and
// the output name (argv[1], argv[2]).
void mrc_tool_require_two_names(int argc, char** argv, const char* func);
