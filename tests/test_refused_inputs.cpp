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
         "File h.mrc is 3600000000 bytes shorter than its header describes (30000 x 30000 x 1 "
         "pixels of mode 2)."},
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
        const FifoRun watched = run_watching_fifos(dir, c.args);
        const ProgramRun& r = watched.run;
        EXPECT_EQ(r.status, 1) << r.console;
        EXPECT_EQ(watched.fifos_opened, std::vector<std::string>()) << "the run waited on an input";
        EXPECT_NE(r.console.find(c.cause), std::string::npos) << r.console;
        EXPECT_NE(r.console.find("Exit now!"), std::string::npos) << r.console;
        // Within a second of work (the time the program used, which a busy
        // machine does not stretch) and under 100 MB.
        EXPECT_LT(r.cpu_seconds, 1.0);
        EXPECT_LT(r.max_rss_kb, 100 * 1024);
        EXPECT_EQ(dir_contents(dir), before);
        fs::remove_all(dir);
    }
}

// A micrograph or template stack whose length is not the header's and its
// pixels': the lines before the size error say which it is, an extended
// header (never read), a file cut short or bytes after the data, wherever the
// file is met: as the first micrograph, a later one (passed by the reader
// working ahead) or the template stack.
TEST(RefusedInputs, ALengthThatIsNotTheHeadersSaysWhy)
{
    struct Defect {
        const char* name;
        std::function<std::string(std::string)> make;  // valid bytes to refused ones
        std::function<std::string(const std::string&, const std::string&)> reasons;  // file, image
    };
    const std::vector<Defect> defects = {
        {"an extended header",
         [](std::string b) {
             const int32_t next = 128;
             b.replace(92, 4, reinterpret_cast<const char*>(&next), 4);
             return b.insert(1024, std::string(128, '\0'));
         },
         [](const std::string& f, const std::string&) {
             return "File " + f + " has an extended header of 128 bytes, which is not read.\n";
         }},
        {"a file cut short", [](std::string b) { return b.substr(0, b.size() - 4); },
         [](const std::string& f, const std::string& image) {
             return "File " + f + " is 4 bytes shorter than its header describes (" + image +
                    ").\n";
         }},
        {"trailing bytes", [](std::string b) { return b + "end"; },
         [](const std::string& f, const std::string& image) {
             return "File " + f + " has 3 bytes after its data (" + image + ").\n";
         }},
        {"an extended header cut short",
         [](std::string b) {
             const int32_t next = 1024;
             b.replace(92, 4, reinterpret_cast<const char*>(&next), 4);
             return b.insert(1024, std::string(1000, '\0'));
         },
         [](const std::string& f, const std::string& image) {
             return "File " + f + " has an extended header of 1024 bytes, which is not read.\n" +
                    "File " + f + " is 24 bytes shorter than its header describes (" + image +
                    ").\n";
         }},
    };
    struct Place {
        const char* name;
        const char* file;
        std::vector<std::string> args;
        const char* image;
        const char* fatal;  // what follows the reason lines up to the line number
    };
    const std::vector<Place> places = {
        {"first micrograph", "x.mrc", {"x.mrc", "a.mrc"}, "512 x 512 x 1 pixels of mode 2",
         "Error in function main(), file corvane50.cu on line "},
        {"later micrograph", "x.mrc", {"a.mrc", "x.mrc"}, "512 x 512 x 1 pixels of mode 2",
         "Error while processing micrograph x.mrc:\n"
         "Error in function main(), file corvane50.cu on line "},
        {"template stack", "t.mrcs", {"--T", "t.mrcs", "a.mrc"}, "32 x 32 x 2 pixels of mode 2",
         "Error in function get_template_data(), file pellimark50_templates.cu on line "},
    };
    const fs::path dir = fresh_scratch_dir("length");
    write_micrograph(dir / "a.mrc", 512, 512, {{200, 200}});
    const std::string micrograph = read_all(dir / "a.mrc");
    const std::vector<float> templates(32 * 32 * 2, 1.0f);
    mrcf_write_xyz_data((dir / "t.mrcs").c_str(), templates.data(), 32, 32, 2, 2.0f);
    const std::string stack = read_all(dir / "t.mrcs");
    for (const Place& p : places) {
        for (const Defect& d : defects) {
            SCOPED_TRACE(std::string(d.name) + " as the " + p.name);
            const bool is_stack = std::string(p.file) == "t.mrcs";
            std::ofstream(dir / p.file, std::ios::binary)
                << d.make(is_stack ? stack : micrograph);
            std::vector<std::string> args = {"--diameter", "100", "--apixM", "2"};
            args.insert(args.end(), p.args.begin(), p.args.end());
            const ProgramRun r = run_program(dir, args);
            if (is_stack) std::ofstream(dir / p.file, std::ios::binary) << stack;
            EXPECT_EQ(r.status, 1) << r.console;
            const std::string expected = d.reasons(p.file, p.image) + p.fatal;
            const size_t at = r.console.find(expected);
            ASSERT_NE(at, std::string::npos) << r.console;
            // The kept text ends the fatal line, and nothing follows it.
            const size_t end = r.console.find('\n', at + expected.size());
            ASSERT_NE(end, std::string::npos) << r.console;
            EXPECT_TRUE(r.console.compare(end - 27, 28, "File size error!! Exit now!\n") == 0 &&
                        end + 1 == r.console.size())
                << r.console.substr(at);
        }
    }
    fs::remove_all(dir);
}

// A later micrograph that is a FIFO: the reader working ahead passes it by
// without opening it, and the run ends at its turn, naming it, with the
// earlier set complete.
TEST(RefusedInputs, ALaterMicrographThatIsAFifoEndsTheRunAtItsTurn)
{
    const fs::path dir = fresh_scratch_dir("fifo_later");
    write_micrograph(dir / "a.mrc", 512, 512, {{100, 100}});
    ASSERT_EQ(mkfifo((dir / "f.mrc").c_str(), 0666), 0);
    const FifoRun watched =
        run_watching_fifos(dir, {"--diameter", "100", "--apixM", "2", "a.mrc", "f.mrc"});
    const ProgramRun& r = watched.run;
    EXPECT_EQ(r.status, 1) << r.console;
    EXPECT_EQ(watched.fifos_opened, std::vector<std::string>()) << "the run waited on the FIFO";
    EXPECT_NE(r.console.find("File f.mrc is not a valid MRC file: it is a FIFO, not a regular "
                             "file.\nError while processing micrograph f.mrc:\n"),
              std::string::npos)
        << r.console;
    EXPECT_TRUE(fs::exists(dir / "a_pellimark.box"));
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
}

}  // namespace
