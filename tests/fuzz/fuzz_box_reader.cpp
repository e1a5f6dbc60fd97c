// Fuzz harness of the box-file readers: the input is a coordinate file
// ending in ".box", read as a box list, counted, turned into neighbour boxes,
// filtered as raw picks into a final box file, and cut from a small
// micrograph as a particle stack both ways.
#include <climits>
#include <cstdlib>
#include <vector>

#include "files/boxfile.h"
#include "files/mrcfile.h"
#include "fuzz_support.h"
#include "gpu/process2d_mrc.h"

namespace {

// A 32 x 24 float micrograph, written once.
const std::string& micrograph()
{
    static const std::string path = [] {
        const std::string p = fuzz::scratch_path("mic.mrc");
        std::vector<float> pixels(32 * 24);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i % 7);
        mrcf_write_xyz_data(p.c_str(), pixels.data(), 32, 24, 1, 1.0f);
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string mic = micrograph();
    const std::string path = fuzz::input_file(data, size, "in.box");
    const std::string out = fuzz::scratch_path("out.box");
    const std::string stack = fuzz::scratch_path("out.mrcs");
    fuzz::run_refusable([&] {
        std::vector<PTCL_BOX> list(PTCL_BOX_LIST_MAX), near(PTCL_BOX_LIST_MAX);
        const int n = read_all_ptcl_boxes(list.data(), path.c_str());
        if (n < 0 || n > PTCL_BOX_LIST_MAX) abort();
        get_ptcl_number_from_boxf(path.c_str());
        resize_ptcl_boxes(list.data(), n, 16);
        auto_generate_neighbor_boxes(near.data(), list[0], static_cast<float>(list[1].x % 64),
                                     64, list[1].y == 0 ? 1 : list[1].y);
        generate_neighbor_boxes_from_boxf(near.data(), list[0], 30.0f, 8, path.c_str());
    });
    // The same lines as raw picks of a 64 x 64 shrunk micrograph.
    fuzz::run_refusable([&] {
        box_filter(64, 64, 14.2f, 0.1f, 4.0f, 16, 16, path.c_str(), out.c_str(), 2);
        box_filter(64, 64, 14.2f, 0.1f, 4.0f, 16, 16, path.c_str(), out.c_str(), 1);
    });
    fuzz::run_refusable([&] {
        mrcf_x2d_extract_ptcls_to(mic.c_str(), path.c_str(), 16, 0.0f, stack.c_str());
    });
    fuzz::run_refusable([&] {
        mrcf_2d_read_ptcls_to_mrcf_from_boxf(stack.c_str(), mic.c_str(), path.c_str());
    });
    return 0;
}
