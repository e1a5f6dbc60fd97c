// Device image objects (the library's D_Image2D and the picker's Pellimark),
// the radial profile and the host circle mask.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "files/mrcfile.h"
#include "gpu/cuda_general.h"
#include "gpu/process2d_raw_image.h"
#include "gpu/process2d_raw_resample.h"
#include "picker/pellimark50_holder.h"
#include "platform/host_layer.h"
#include "test_support.h"

namespace {

std::vector<float> ramp_image(int nx, int ny)
{
    std::vector<float> v((size_t)nx * ny);
    for (size_t i = 0; i < v.size(); i++) v[i] = 0.5f * (float)i - 3.0f + (float)(i % 7);
    return v;
}

// Reads section 0 of an MRC file and checks its size.
std::vector<float> read_back(const std::string& path, int nx, int ny)
{
    MRC_HEAD* head = get_mrcf_head(path.c_str());
    EXPECT_EQ(head->nx, nx);
    EXPECT_EQ(head->ny, ny);
    EXPECT_EQ(head->nz, 1);
    EXPECT_EQ(head->mode, MRC_MODE_FLOAT);
    mrc_delete_head(head);
    float* data = get_mrcf_data_sliceN(path.c_str(), 0);
    std::vector<float> v(data, data + (size_t)nx * ny);
    free(data);
    return v;
}

}  // namespace

static_assert(!std::is_copy_constructible<D_Image2D>::value, "one owner per buffer");
static_assert(!std::is_copy_assignable<D_Image2D>::value, "one owner per buffer");
static_assert(!std::is_copy_constructible<Pellimark>::value, "one owner per buffer");
static_assert(!std::is_copy_assignable<Pellimark>::value, "one owner per buffer");
static_assert(!std::is_polymorphic<D_Image2D>::value && !std::is_polymorphic<Pellimark>::value,
              "plain classes");

// ---------------------------------------------------------------------------
TEST(DeviceImage, AllocateUploadAndWrite)
{
    const int nx = 7, ny = 5;
    std::vector<float> img = ramp_image(nx, ny);
    D_Image2D im;
    EXPECT_FALSE(im.has_data);
    EXPECT_EQ(im.malloc_data(nx, ny), 0);
    EXPECT_TRUE(im.has_data);
    float* buffer = im.data;
    EXPECT_EQ(im.set_data(img.data(), nx, ny), 0);
    EXPECT_EQ(im.data, buffer);  // the held buffer is reused
    std::string path = scratch_path("write.mrc");
    EXPECT_EQ(im.write_image(path.c_str()), 0);
    EXPECT_EQ(read_back(path, nx, ny), img);
    unlink(path.c_str());
    im.free_data();
}

TEST(DeviceImage, SetDataAllocatesWhenEmpty)
{
    std::vector<float> img = ramp_image(4, 3);
    D_Image2D im;
    im.set_data(img.data(), 4, 3);
    ASSERT_TRUE(im.has_data);
    EXPECT_EQ(host_copy(im.data, img.size()), img);
    EXPECT_EQ(im.nx, 4);
    EXPECT_EQ(im.ny, 3);
    im.free_data();
}

TEST(DeviceImage, ReleaseIsSafeOnFreshAndReleasedObjects)
{
    size_t before = hostlayer::device_bytes_in_use();
    D_Image2D fresh;
    EXPECT_EQ(fresh.free_data(), 0);
    D_Image2D im;
    im.malloc_data(6, 4);
    EXPECT_GT(hostlayer::device_bytes_in_use(), before);
    im.free_data();
    EXPECT_FALSE(im.has_data);
    im.free_data();
    EXPECT_EQ(hostlayer::device_bytes_in_use(), before);
}

TEST(DeviceImage, AdoptsBuffersWithoutReleasingTheOldOne)
{
    float* first = device_copy(ramp_image(3, 2));
    float* second = device_copy(ramp_image(2, 2));
    D_Image2D im(first, 3, 2);
    EXPECT_TRUE(im.has_data);
    im.set_data_d(second, 2, 2);
    EXPECT_EQ(im.data, second);
    EXPECT_EQ(im.nx, 2);
    EXPECT_TRUE(hostlayer::is_device_pointer(first));  // the owner still frees it
    cudaFree(first);
    im.free_data();
}

TEST(DeviceImage, RotationForms)
{
    const int nx = 9, ny = 6;
    std::vector<float> img = ramp_image(nx, ny);
    D_Image2D im(device_copy(img), nx, ny);

    im.rotate(0.0f);
    EXPECT_EQ(host_copy(im.data, img.size()), img);

    float* want = device_copy(img);
    hcuda_2d_rotate(im.data, want, nx, ny, 30.0f);
    std::vector<float> rotated = host_copy(want, img.size());

    float* out = device_copy(std::vector<float>(img.size(), 0.0f));
    im.rotate(out, 30.0f);
    EXPECT_EQ(host_copy(out, img.size()), rotated);
    EXPECT_EQ(host_copy(im.data, img.size()), img);

    // The other object's recorded size and flag stay as they were.
    D_Image2D other;
    other.set_data_d(out, 3, 1);
    other.has_data = false;
    im.rotate(other, 30.0f);
    EXPECT_EQ(host_copy(out, img.size()), rotated);
    EXPECT_EQ(other.nx, 3);
    EXPECT_EQ(other.ny, 1);
    EXPECT_FALSE(other.has_data);

    size_t before = hostlayer::device_bytes_in_use();
    im.rotate(30.0f);
    EXPECT_EQ(host_copy(im.data, img.size()), rotated);
    EXPECT_EQ(hostlayer::device_bytes_in_use(), before);

    cudaFree(want);
    cudaFree(out);
    im.free_data();
}

// ---------------------------------------------------------------------------
TEST(RadialProfile, ConstantAndIntegerRadii)
{
    struct Case {
        int nx, ny;
    };
    for (Case c : {Case{8, 8}, Case{5, 9}, Case{6, 1}, Case{1, 4}}) {
        std::vector<float> in((size_t)c.nx * c.ny, 2.5f), profile(c.nx + 1, -99.0f);
        EXPECT_EQ(rotational_average_2d_half(in.data(), profile.data(), c.nx, c.ny), 0);
        for (int i = 0; i < c.nx; i++) EXPECT_FLOAT_EQ(profile[i], 2.5f) << c.nx << "x" << c.ny;
        EXPECT_EQ(profile[c.nx], -99.0f);  // nothing beyond the nx bins
    }
    // One row: every pixel lies at its own integer radius.
    std::vector<float> row = {4.0f, -1.0f, 7.0f}, profile(3);
    rotational_average_2d_half(row.data(), profile.data(), 3, 1);
    EXPECT_EQ(profile, row);
}

TEST(RadialProfile, FractionalRadiiSplitBetweenBins)
{
    // 2 x 3, origin (0, 1). Radii: (0,1) 0; (1,1), (0,0), (0,2) 1; (1,0), (1,2)
    // sqrt(2), whose share 0.414 for bin 2 lies beyond the profile.
    std::vector<float> in = {1.0f, 10.0f,    // y = 0
                             2.0f, 20.0f,    // y = 1
                             3.0f, 30.0f};   // y = 2
    std::vector<float> profile(2);
    rotational_average_2d_half(in.data(), profile.data(), 2, 3);
    double keep = 1.0 - (std::sqrt(2.0) - 1.0);
    EXPECT_FLOAT_EQ(profile[0], 2.0f);
    EXPECT_NEAR(profile[1], (20.0 + 1.0 + 3.0 + keep * (10.0 + 30.0)) / (3.0 + 2.0 * keep), 1e-5);

    // 3 x 3, origin (0, 1): the pixels at sqrt(2) split between bins 1 and 2,
    // those at sqrt(5) keep 0.764 in bin 2. Every pixel has its own decade,
    // so each share of each neighbour shows in the bin it goes to.
    std::vector<float> v = {1.0f,    10.0f, 100.0f,    // y = 0: radii 1, sqrt 2, sqrt 5
                            1000.0f, 2.0f,  20.0f,     // y = 1: radii 0, 1, 2
                            3.0f,    30.0f, 300.0f};   // y = 2: as y = 0
    std::vector<float> p3(3);
    rotational_average_2d_half(v.data(), p3.data(), 3, 3);
    const double f1 = std::sqrt(2.0) - 1.0, f2 = std::sqrt(5.0) - 2.0;
    EXPECT_FLOAT_EQ(p3[0], 1000.0f);
    EXPECT_NEAR(p3[1], (1.0 + 2.0 + 3.0 + (1 - f1) * (10.0 + 30.0)) / (3.0 + 2.0 * (1 - f1)), 1e-4);
    EXPECT_NEAR(p3[2], (20.0 + f1 * (10.0 + 30.0) + (1 - f2) * (100.0 + 300.0)) /
                           (1.0 + 2.0 * f1 + 2.0 * (1 - f2)),
                1e-4);
}

// ---------------------------------------------------------------------------
TEST(MicrographHolder, AdoptingReleasesTheOldBufferUploadingDoesNot)
{
    std::vector<float> img = ramp_image(4, 3);
    Pellimark p;
    EXPECT_FALSE(p.has_mic);
    EXPECT_FALSE(p.spare_flag);

    p.set_mic(img.data(), 4, 3);
    float* uploaded = p.mic;
    p.set_mic(img.data(), 4, 3);  // a second upload leaves the first buffer alone
    EXPECT_TRUE(hostlayer::is_device_pointer(uploaded));
    EXPECT_NE(p.mic, uploaded);

    float* adopted = device_copy(img);
    float* held = p.mic;
    p.set_mic_d(adopted, 4, 3);
    EXPECT_FALSE(hostlayer::is_device_pointer(held));
    EXPECT_EQ(p.mic, adopted);

    // Adopting the held buffer again (with another size) keeps it alive.
    p.set_mic_d(adopted, 3, 4);
    EXPECT_TRUE(hostlayer::is_device_pointer(adopted));
    EXPECT_EQ(p.nx, 3);
    EXPECT_EQ(host_copy(p.mic, img.size()), img);

    p.free_mic();
    cudaFree(uploaded);
}

TEST(MicrographHolder, ReleaseKeepsSizeAndAllocationUsesIt)
{
    size_t before = hostlayer::device_bytes_in_use();
    Pellimark fresh;
    fresh.free_mic();  // nothing held: nothing released

    Pellimark p;
    p.malloc_mic(6, 5);
    EXPECT_EQ(p.nx, 6);
    EXPECT_EQ(p.ny, 5);
    size_t held = hostlayer::device_bytes_in_use() - before;
    EXPECT_GE(held, 30 * sizeof(float));
    p.free_mic();
    EXPECT_FALSE(p.has_mic);
    EXPECT_EQ(p.nx, 6);
    EXPECT_EQ(p.ny, 5);
    p.free_mic();  // twice is harmless
    p.malloc_mic();
    EXPECT_TRUE(p.has_mic);
    EXPECT_EQ(hostlayer::device_bytes_in_use() - before, held);
    p.free_mic();
    EXPECT_EQ(hostlayer::device_bytes_in_use(), before);
}

TEST(MicrographHolder, FileRoundTrip)
{
    const int nx = 6, ny = 4;
    std::vector<float> img = ramp_image(nx, ny);
    std::string in = scratch_path("mic_in.mrc"), out = scratch_path("mic_out.mrc");
    mrcf_write_xyz_data(in.c_str(), img.data(), nx, ny, 1, 1.0f);

    Pellimark p;
    p.set_mic(in.c_str());
    EXPECT_EQ(p.nx, nx);
    EXPECT_EQ(p.ny, ny);
    EXPECT_EQ(host_copy(p.mic, img.size()), img);
    EXPECT_EQ(p.write_mic(out.c_str()), 0);
    EXPECT_EQ(read_back(out, nx, ny), img);
    p.free_mic();
    unlink(in.c_str());
    unlink(out.c_str());
}

TEST(CircleMask, KeepsPixelsWithinRadius)
{
    struct Case {
        int cx, cy;
        float r;
        std::vector<int> kept;  // indices into a 4 x 3 image
    };
    const Case cases[] = {
        {0, 0, 0.0f, {0}},
        {1, 1, 1.0f, {1, 4, 5, 6, 9}},               // distance exactly 1 stays
        {1, 1, 1.5f, {0, 1, 2, 4, 5, 6, 8, 9, 10}},  // sqrt(2) < 1.5
        {-5, 0, 1.0f, {}},
        {1000000, 1000000, 2.0f, {}},  // far centre: no overflow
    };
    for (const Case& c : cases) {
        std::vector<float> img(12, 3.0f);
        mask_2d_inplace(img.data(), 4, 3, c.cx, c.cy, c.r);
        std::vector<float> want(12, 0.0f);
        for (int k : c.kept) want[k] = 3.0f;
        EXPECT_EQ(img, want) << "centre " << c.cx << "," << c.cy << " r " << c.r;
    }
}
