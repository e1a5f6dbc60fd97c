// Template preparation: generated and read stacks, rescale and shrink sizes,
// disc cut with whole-image zero mean, upload and negation, size checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "files/mrcfile.h"
#include "picker/pellimark50_templates.h"
#include "platform/gpu.h"
#include "test_support.h"

namespace {

TEST(GeneratedTemplate, NamesAndSides)
{
    struct Case {
        const char* T;
        float r;
        int side;
    };
    // r of the default diameter with shrink 4 (48.507) and with shrink 1 (194.03).
    const Case cases[] = {{"NULL", 48.507f, 192}, {"null", 48.507f, 192}, {"NONE", 48.507f, 192},
                          {"none", 194.03f, 776}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.T);
        int nx = -1, ny = -1, nz = -1;
        float* t = get_or_create_template_data(nx, ny, nz, c.T, c.r, 1.34f, 1.34f, 4);
        EXPECT_EQ(nx, c.side);
        EXPECT_EQ(ny, c.side);
        EXPECT_EQ(nz, 1);
        // A white disc: flat 1 at the centre, 0 in the corners.
        EXPECT_EQ(t[size_t(c.side / 2) * c.side + c.side / 2], 1.0f);
        EXPECT_EQ(t[0], 0.0f);
        destroy_template_data(t);
    }
}

TEST(ReadTemplates, RescaleAndShrinkSizes)
{
    struct Case {
        int n;
        float apixT, apixM;
        int shrink;
        int out;
    };
    const Case cases[] = {
        {64, 2.68f, 1.34f, 1, 128},  // apixT = 2 apixM doubles the size
        {64, 2.68f, 1.34f, 4, 32},   // then shrunk by 4
        {50, 1.34f, 1.34f, 4, 12},   // no rescale; the last two rows and columns dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.apixT << " " << c.shrink);
        std::vector<float> stack(size_t(c.n) * c.n * 2);
        for (size_t i = 0; i < stack.size(); ++i) stack[i] = i < stack.size() / 2 ? 1.0f : 3.0f;
        std::string path = scratch_path("templates.mrcs");
        mrcf_write_xyz_data(path.c_str(), stack.data(), c.n, c.n, 2, 1.0f);
        int nx, ny, nz;
        float* t = get_or_create_template_data(nx, ny, nz, path.c_str(), 10.0f, c.apixT, c.apixM,
                                               c.shrink);
        EXPECT_EQ(nx, c.out);
        EXPECT_EQ(ny, c.out);
        EXPECT_EQ(nz, 2);
        // Each section keeps its own value in its middle.
        size_t mid = size_t(c.out / 2) * c.out + c.out / 2;
        EXPECT_FLOAT_EQ(t[mid], 1.0f);
        EXPECT_FLOAT_EQ(t[size_t(c.out) * c.out + mid], 3.0f);
        destroy_template_data(t);
    }
}

TEST(ReadTemplates, MissingFileIsFatal)
{
    int nx, ny, nz;
    EXPECT_FATAL_STDOUT(get_template_data(nx, ny, nz, "/nonexistent/t.mrcs"),
                        "Cannot open file /nonexistent/t.mrcs. Permission denied or wrong file "
                        "name.\nError in function get_template_data\\(\\).*open file failed.");
}

TEST(SubtractBackgroundMask, ZeroMeanAndCommonOutsideValue)
{
    const int n = 20;
    std::vector<float> img(n * n);
    for (int i = 0; i < n * n; ++i) img[i] = float(i % 7) + 0.25f;
    EXPECT_EQ(subtract_background_mask(img.data(), 6.0f, n, n), 0);
    double sum = 0.0;
    for (float v : img) sum += v;
    EXPECT_NEAR(sum, 0.0, 1e-3);
    float outside = img[0];
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            float dx = x - 9.5f, dy = y - 9.5f;
            if (dx * dx + dy * dy > 36.0f) {
                ASSERT_EQ(img[y * n + x], outside);
            }
        }

    // A disc covering the whole image keeps every pixel and only loses the mean.
    std::vector<float> small = {1.0f, 2.0f, 3.0f, 6.0f};
    subtract_background_mask(small.data(), 5.0f, 2, 2);
    EXPECT_EQ(small, (std::vector<float>{-2.0f, -1.0f, 0.0f, 3.0f}));
}

TEST(UploadTemplates, MaskedAndNegatedUnlessKept)
{
    const int n = 8, nz = 2;
    std::vector<float> stack(n * n * nz);
    for (size_t i = 0; i < stack.size(); ++i) stack[i] = float(i % 5);
    std::vector<float> expected(stack);
    for (int t = 0; t < nz; ++t) subtract_background_mask(expected.data() + t * n * n, 3.0f, n, n);
    for (int keep : {0, 1}) {
        SCOPED_TRACE(keep);
        std::vector<float> scratch(n * n);
        float* d = nullptr;
        EXPECT_GPU_OK(cudaMalloc(&d, stack.size() * sizeof(float)));
        upload_prepared_templates(d, stack.data(), scratch.data(), n, n, nz, 3.0f, keep);
        std::vector<float> got(stack.size());
        EXPECT_GPU_OK(cudaMemcpy(got.data(), d, got.size() * sizeof(float), cudaMemcpyDeviceToHost));
        EXPECT_GPU_OK(cudaFree(d));
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], keep ? expected[i] : -expected[i]) << i;
    }
}

TEST(TemplateFit, LargerThanMicrographOrEmptyIsFatal)
{
    check_templates_fit_micrograph(192, 192, 192, 200);  // equal sizes fit
    EXPECT_FATAL_STDOUT(check_templates_fit_micrograph(192, 192, 128, 128),
                        "Error in function check_templates_fit_micrograph\\(\\).*192 x 192.*128 "
                        "x 128");
    EXPECT_FATAL_STDOUT(check_templates_fit_micrograph(0, 0, 128, 128), "empty");
}

}  // namespace
