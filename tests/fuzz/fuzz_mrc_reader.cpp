// Fuzz harness of the MRC readers: the input is a whole file. Its header is
// read and checked as a caller that sizes buffers from it checks it; a valid
// file is then read every way the readers offer (every plane along every
// axis, the whole volume, single pixels, sub-areas, tiles), and as a
// template stack with a rescale and a shrink.
#include <cstdlib>
#include <vector>

#include "files/mrcfile.h"
#include "fuzz_support.h"
#include "picker/pellimark50_templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::input_file(data, size, "in.mrc");
    fuzz::run_refusable([&] {
        MRC_HEAD head;
        mrc_init_head(&head);
        FILE* fp = MRC_OPEN_VALID_FILE(path.c_str(), &head, "fuzz_mrc_reader");
        mrc_get_head_mode(&head);
        mrc_check_head(&head);
        // A valid file holds every pixel its header claims, so the sizes are
        // bounded by the input's size.
        const size_t nx = head.nx, ny = head.ny, nz = head.nz;
        std::vector<float> all(nx * ny * nz);
        mrc_read_all(fp, &head, all.data());
        std::vector<float> plane(std::max(nx * ny, std::max(nx * nz, ny * nz)));
        std::vector<double> plane_d(plane.size());
        std::vector<unsigned char> plane_b(plane.size());
        for (int z = 0; z < head.nz; ++z) mrc_read_slice(fp, &head, z, 'z', plane.data());
        for (int y = 0; y < head.ny; ++y) mrc_read_slice(fp, &head, y, 'y', plane.data());
        for (int x = 0; x < head.nx; ++x) mrc_read_slice(fp, &head, x, 'x', plane.data());
        mrc_read_slice_double(fp, &head, head.nz - 1, 'Z', plane_d.data());
        mrc_read_slice_byte(fp, &head, 0, 'y', plane_b.data());
        unsigned char pixel[4];
        mrc_read_pixel(pixel, fp, &head, head.nx - 1, head.ny - 1, head.nz - 1);
        mrc_check_even_size(&head);
        if (head.mode == MRC_MODE_FLOAT) {
            std::vector<float> area(4 * 4 * 2);
            mrc_read_sub_area(fp, &head, area.data(), head.nx / 2, head.ny / 2, head.nz / 2, 4, 4,
                              2);
            const int size = head.nx < 3 ? head.nx : 3;
            const int tiles = ((head.nx - size) / 2 + 1) * ((head.ny - size) / 2 + 1);
            std::vector<float> grid(static_cast<size_t>(tiles) * size * size + 1);
            if (head.ny >= size) mrc_2d_read_grids(fp, &head, grid.data(), size, 2);
        }
        fclose(fp);
        free(get_mrcf_data_all(path.c_str()));
        // As a template stack: twice the pixel size of the micrograph, shrunk by 2.
        int tnx = 0, tny = 0, tnz = 0;
        check_template_setting(path.c_str(), 10.0f, 2.68f, 1.34f, 2, 1 << 12, 1 << 12);
        free(get_or_create_template_data(tnx, tny, tnz, path.c_str(), 10.0f, 2.68f, 1.34f, 2));
    });
    return 0;
}
