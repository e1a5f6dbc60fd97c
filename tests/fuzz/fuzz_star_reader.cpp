// Fuzz harness of the STAR readers: the input is a file ending in ".star",
// read as a box list, as a header with its column index, positioned at data
// rows, counted, and listed for micrograph names.
#include <cstdlib>
#include <vector>

#include "files/boxfile.h"
#include "files/host_arrays.h"
#include "files/starfile.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::input_file(data, size, "in.star");
    fuzz::run_refusable([&] {
        std::vector<PTCL_BOX> list(PTCL_BOX_LIST_MAX);
        read_all_ptcl_boxes(list.data(), path.c_str());
        StarHead* head = star_head_new();
        ParticleInfoIndex* index = particle_info_index_new();
        starf_read_head_info_index(path.c_str(), head, index);
        FILE* fp = fopen(path.c_str(), "r");
        if (fp != nullptr) {
            for (int64_t row : {0, 1, 7, -1}) star_set_pointer(fp, row);
            star_set_next_line(fp);
            fclose(fp);
        }
        get_lineN_from_starf(path.c_str());
        char** names = get_all_micrographs_from_ctfstar(path.c_str());
        free2d(names);
        free(index);
        free(head);
    });
    return 0;
}
