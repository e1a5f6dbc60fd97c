// scripts/add_debian_components.sh, which scripts/setup_cuda118.sh runs on
// /etc/apt, on a scratch copy of apt's sources in both forms: contrib and
// non-free are added to the entries of the Debian archive alone, each
// changed line is shown, and a second run changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "run_process.h"
#include "test_support.h"

namespace {

const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/scripts/add_debian_components.sh";

struct SourcesFile {
    const char* name;  // below the apt folder
    const char* before;
    const char* after;
};

// deb822: a stanza of main alone, one of another archive, one of the
// security archive whose components come before its URI and lack non-free.
const SourcesFile kDeb822 = {
    "sources.list.d/debian.sources",
    "Types: deb\n"
    "# http://snapshot.debian.org/archive/debian/20250520T000000Z\n"
    "URIs: http://deb.debian.org/debian\n"
    "Suites: bookworm bookworm-updates\n"
    "Components: main\n"
    "\n"
    "Types: deb\n"
    "URIs: https://download.docker.com/linux/debian\n"
    "Suites: bookworm\n"
    "Components: stable\n"
    "\n"
    "Types: deb\n"
    "Components: main non-free-firmware contrib\n"
    "URIs: http://security.debian.org/debian-security\n"
    "Suites: bookworm-security\n",
    "Types: deb\n"
    "# http://snapshot.debian.org/archive/debian/20250520T000000Z\n"
    "URIs: http://deb.debian.org/debian\n"
    "Suites: bookworm bookworm-updates\n"
    "Components: main contrib non-free\n"
    "\n"
    "Types: deb\n"
    "URIs: https://download.docker.com/linux/debian\n"
    "Suites: bookworm\n"
    "Components: stable\n"
    "\n"
    "Types: deb\n"
    "Components: main non-free-firmware contrib non-free\n"
    "URIs: http://security.debian.org/debian-security\n"
    "Suites: bookworm-security\n"};

// One-line form: a comment, options in brackets, a source line, another
// archive whose path ends in debian, an entry that has both already, and
// Debian 12's own line, whose non-free-firmware is not non-free.
const SourcesFile kOneLine = {
    "sources.list",
    "# deb http://deb.debian.org/debian bookworm main\n"
    "deb http://deb.debian.org/debian bookworm main\n"
    "deb-src http://ftp.de.debian.org/debian bookworm main\n"
    "deb [arch=amd64 signed-by=/k.gpg] http://security.debian.org/debian-security/ "
    "bookworm-security main non-free\n"
    "deb https://download.docker.com/linux/debian bookworm stable\n"
    "deb http://deb.debian.org/debian bookworm-updates main contrib non-free\n"
    "deb http://deb.debian.org/debian bookworm main non-free-firmware\n",
    "# deb http://deb.debian.org/debian bookworm main\n"
    "deb http://deb.debian.org/debian bookworm main contrib non-free\n"
    "deb-src http://ftp.de.debian.org/debian bookworm main contrib non-free\n"
    "deb [arch=amd64 signed-by=/k.gpg] http://security.debian.org/debian-security/ "
    "bookworm-security main non-free contrib\n"
    "deb https://download.docker.com/linux/debian bookworm stable\n"
    "deb http://deb.debian.org/debian bookworm-updates main contrib non-free\n"
    "deb http://deb.debian.org/debian bookworm main non-free-firmware contrib non-free\n"};

}  // namespace

TEST(DebianComponents, AddedToTheDebianArchivesEntriesAloneAndOnce)
{
    const ScratchDir scratch("debian_components");
    const std::string apt = scratch.path().string();
    std::filesystem::create_directory(apt + "/sources.list.d");
    for (const SourcesFile* f : {&kDeb822, &kOneLine})
        std::ofstream(apt + "/" + f->name) << f->before;

    const RunResult first = run_process({"/bin/bash", kScript, apt}, apt, true);
    EXPECT_EQ(first.status, 0) << first.out;
    for (const SourcesFile* f : {&kDeb822, &kOneLine}) {
        SCOPED_TRACE(f->name);
        EXPECT_EQ(read_all(apt + "/" + f->name), f->after);
        EXPECT_NE(first.out.find("Adding the components contrib and non-free to the Debian "
                                 "archive's entries of " + apt + "/" + f->name + ":\n"),
                  std::string::npos)
            << first.out;
    }
    // Each changed line, before and after; no unchanged line.
    for (const char* line :
         {"-Components: main\n", "+Components: main contrib non-free\n",
          "+deb-src http://ftp.de.debian.org/debian bookworm main contrib non-free\n"})
        EXPECT_NE(first.out.find(line), std::string::npos) << line << "\n" << first.out;
    EXPECT_EQ(first.out.find("docker"), std::string::npos) << first.out;

    const RunResult second = run_process({"/bin/bash", kScript, apt}, apt, true);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out, "");
    for (const SourcesFile* f : {&kDeb822, &kOneLine})
        EXPECT_EQ(read_all(apt + "/" + f->name), f->after) << f->name;
}
