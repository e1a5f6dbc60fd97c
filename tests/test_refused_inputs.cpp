// Inputs that cannot crash the run: a first micrograph that is not a valid
// MRC file, headers that claim huge images, and settings that would make the
// templates larger than any image are refused with a line naming the cause,
// at once and in little memory, before anything is written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "program_runs.h"

using namespace program_runs;

namespace {

TEST(RefusedInputs, AtOnceInLittleMemoryNamingTheCause)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(const fs::path&)> make;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"a text file", {"t.mrc"},
         [](const fs::path& d) { std::ofstream(d / "t.mrc") << "not an image\n"; },
         "File t.mrc is not a valid MRC file: it holds 13 bytes, fewer than the 1024-byte "
         "header."},
        {"an empty file", {"e.mrc"}, [](const fs::path& d) { std::ofstream(d / "e.mrc"); },
         "File e.mrc is not a valid MRC file: it holds 0 bytes"},
        {"a directory", {"dir.mrc"}, [](const fs::path& d) { fs::create_directory(d / "dir.mrc"); },
         "File dir.mrc is not a valid MRC file: it is a directory, not a regular file."},
        {"a FIFO without a writer", {"f.mrc"},
         [](const fs::path& d) { mkfifo((d / "f.mrc").c_str(), 0666); },
         "File f.mrc is not a valid MRC file: it is a FIFO, not a regular file."},
        {"a template stack that is a FIFO", {"--T", "t.mrcs", "a.mrc"},
         [](const fs::path& d) { mkfifo((d / "t.mrcs").c_str(), 0666); },
         "File t.mrcs is not a valid MRC file: it is a FIFO, not a regular file."},
        {"/dev/null", {"/dev/null"}, [](const fs::path&) {},
         "File /dev/null is not a valid MRC file: it is a character device, not a regular file."},
        {"a header claiming 2e9 x 2e9", {"h.mrc"},
         [](const fs::path& d) { write_header_only(d / "h.mrc", 2000000000, 2000000000, 1); },
         "File h.mrc is not a valid MRC file: its header gives 2000000000 x 2000000000 x 1 "
         "pixels"},
        {"a header claiming 60000 x 60000", {"h.mrc"},
         [](const fs::path& d) { write_header_only(d / "h.mrc", 60000, 60000, 1); },
         "File h.mrc is not a valid MRC file: its header gives 60000 x 60000 x 1 pixels, sections "
         "of 2^31 pixels or more."},
        {"a header claiming 30000 x 30000 without data", {"h.mrc"},
         [](const fs::path& d) { write_header_only(d / "h.mrc", 30000, 30000, 1); },
         "File h.mrc is not a valid MRC file: its header gives 30000 x 30000 x 1 pixels of mode "
         "2, but the file holds 1024 bytes"},
        {"a header claiming 297066635 x 128", {"h.mrc"},
         [](const fs::path& d) { write_header_only(d / "h.mrc", 297066635, 128, 1, 4096); },
         "File h.mrc is not a valid MRC file"},
        {"a micrograph smaller than the shrink", {"--speed", "4", "s.mrc"},
         [](const fs::path& d) { write_header_only(d / "s.mrc", 4, 4, 1, 64); },
         "micrograph s.mrc of 4 x 4 pixels is smaller than one pixel after the shrink by 8"},
        {"a micrograph too large for the filters", {"--speed", "0", "big.mrc"},
         [](const fs::path& d) {
             write_header_only(d / "big.mrc", 23200, 23200, 1, 23200ull * 23200, MRC_MODE_BYTE);
         },
         "micrograph big.mrc shrunk to 23200 x 23200 pixels is too large for the filters"},
        {"--diameter 1e6", {"--diameter", "1e6", "a.mrc"}, nullptr,
         "the templates (485072 x 485072) are larger than the shrunk micrograph (128 x 128)"},
        {"--diameter 4e5", {"--diameter", "4e5", "a.mrc"}, nullptr,
         "the templates (194028 x 194028) are larger than the shrunk micrograph (128 x 128)"},
        {"--diameter 1e30", {"--diameter", "1e30", "a.mrc"}, nullptr,
         "would be larger than any image"},
        {"--apixM 1e-30", {"--apixM", "1e-30", "a.mrc"}, nullptr,
         "would be larger than any image"},
        {"--apixT 1e6", {"--T", "t.mrcs", "--apixT", "1e6", "a.mrc"},
         [](const fs::path& d) {
             std::vector<float> t(32 * 32 * 2, 1.0f);
             mrcf_write_xyz_data((d / "t.mrcs").c_str(), t.data(), 32, 32, 2, 1.0f);
         },
         "are larger than the shrunk micrograph (128 x 128)"},
        {"a template stack that is a text file", {"--T", "t.mrcs", "a.mrc"},
         [](const fs::path& d) { std::ofstream(d / "t.mrcs") << "templates\n"; },
         "File t.mrcs is not a valid MRC file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_scratch_dir("refused");
        write_micrograph(dir / "a.mrc", 512, 512, {});
        if (c.make) c.make(dir);
        const auto before = dir_contents(dir);
        const ProgramRun r = run_freeing_fifos(dir, c.args);
        EXPECT_EQ(r.status, 1) << r.console;
        EXPECT_NE(r.console.find(c.cause), std::string::npos) << r.console;
        EXPECT_NE(r.console.find("Exit now!"), std::string::npos) << r.console;
        // Within a second of work (the time the program used, which a busy
        // machine does not stretch; a file the run waits on takes none) and
        // under 100 MB.
        EXPECT_LT(r.cpu_seconds, 1.0);
        EXPECT_LT(r.seconds, 5.0) << "the run waited on an input";
        EXPECT_LT(r.max_rss_kb, 100 * 1024);
        EXPECT_EQ(dir_contents(dir), before);
        fs::remove_all(dir);
    }
}

// A later micrograph that is a FIFO: the reader working ahead passes it by,
// and the run ends at its turn, naming it, with the earlier set complete.
TEST(RefusedInputs, ALaterMicrographThatIsAFifoEndsTheRunAtItsTurn)
{
    const fs::path dir = fresh_scratch_dir("fifo_later");
    write_micrograph(dir / "a.mrc", 512, 512, {{100, 100}});
    ASSERT_EQ(mkfifo((dir / "f.mrc").c_str(), 0666), 0);
    const ProgramRun r =
        run_freeing_fifos(dir, {"--diameter", "100", "--apixM", "2", "a.mrc", "f.mrc"});
    EXPECT_EQ(r.status, 1) << r.console;
    EXPECT_LT(r.seconds, 5.0) << "the run waited on the FIFO";
    EXPECT_NE(r.console.find("File f.mrc is not a valid MRC file: it is a FIFO, not a regular "
                             "file.\nError while processing micrograph f.mrc:\n"),
              std::string::npos)
        << r.console;
    EXPECT_TRUE(fs::exists(dir / "a_pellimark.box"));
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
}

}  // namespace
