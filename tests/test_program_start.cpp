// How the tests start the program (tests/run_process.h), natively and in a
// build whose programs run under an emulator: a library preloaded for a run
// reaches the program, and nothing else started on the way (the launcher's
// shell, the emulator, which could not load it there), so the console is
// the program's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "program_runs.h"
#include "run_process.h"

#ifdef CORVANE_CPU
TEST(ProgramStart, APreloadedLibraryReachesTheProgramAlone)
{
    const RunResult plain = run_process({CORVANE_CPU}, "", true);
    // Preloaded as every probed run is, so that the sanitizer build lets the
    // probe come before its runtime.
    const RunResult probed =
        run_process({CORVANE_CPU}, "", true,
                    program_runs::probing({"CORVANE_TEST_COUNT_FOLDER_READS"}));
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(probed.status, 0) << probed.out;
    // The probe's count, printed on standard error at the program's exit
    // (amid the standard output it flushes then), and nothing else.
    std::string rest = probed.out;
    const std::string count = "folder reads: 0\n";
    const size_t at = rest.find(count);
    ASSERT_NE(at, std::string::npos) << "the probe did not reach the program:\n" << probed.out;
    rest.erase(at, count.size());
    EXPECT_EQ(rest, plain.out);
}
#endif
