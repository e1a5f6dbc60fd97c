// make_fft_wisdom: writes src/platform/host_fft_wisdom.cpp, the host layer's
// built-in FFTW wisdom: the algorithms FFTW_PATIENT chooses on this machine
// for the chunk plans of the split transforms of the shapes below. The host
// layer plans these shapes from the recorded wisdom alone, so every run
// makes the same plans and computes the same bits, as fast as FFTW_PATIENT
// plans; other shapes get FFTW_ESTIMATE plans. Run it on a quiet machine
// (it measures, for minutes) when the shapes or the FFTW version change:
//
//   build/make_fft_wisdom src/platform/host_fft_wisdom.cpp
//
// A new wisdom changes the transforms' rounding: outputs of those shapes
// differ in their last bits from those of the wisdom before.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_layer.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: %s <output .cpp file>\n", argv[0]);
        return 1;
    }
    // Rows x columns. 4096 x 4096 micrographs at the default speed: the
    // search frame (1024 x 1024) and the band-pass frame (2048 x 2048);
    // 3838 x 3710: the search's extended frame (1024 x 1080) and the
    // band-pass frame (1854 x 1918).
    const std::vector<std::pair<int, int>> shapes = {
        {1024, 1024}, {2048, 2048}, {1024, 1080}, {1854, 1918}};
    hostlayer::set_worker_count(1);
    const std::string wisdom = hostlayer::record_split_wisdom(shapes);
    if (wisdom.empty()) {
        fprintf(stderr, "%s: FFTW exported no wisdom\n", argv[0]);
        return 1;
    }
    FILE* out = fopen(argv[1], "w");
    if (out == nullptr) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    fprintf(out,
            "// Built-in FFTW wisdom of the host layer's split transforms, written by\n"
            "// tools/make_fft_wisdom (see there): the algorithms FFTW_PATIENT chose for\n"
            "// the chunk plans of");
    for (size_t i = 0; i < shapes.size(); ++i)
        fprintf(out, "%s %d x %d", i == 0 ? "" : (i + 1 == shapes.size() ? " and" : ","),
                shapes[i].first, shapes[i].second);
    fprintf(out, " transforms.\n#include \"platform/host_fft_split.h\"\n\n"
                 "const char* const hostlayer::kBuiltInFftWisdom = R\"wisdom(%s)wisdom\";\n",
            wisdom.c_str());
    if (fclose(out) != 0) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
