// Runs of the host program as another user, for tests of folders that
// several users share: through setpriv as uid and gid 65534 where this
// process is root. A test that needs it is skipped with the reason where the
// user cannot be changed (SKIP_WITHOUT_OTHER_USER).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "program_runs.h"

namespace other_user {

using program_runs::ProgramRun;

const uid_t kOtherUser = 65534;

const std::vector<std::string> kAsOtherUser = {"/usr/bin/setpriv", "--reuid=65534",
                                               "--regid=65534", "--clear-groups"};

// kAsOtherUser followed by the program and args: an argv that runs the
// program as the other user.
inline std::vector<std::string> as_other_user(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = kAsOtherUser;
    argv.push_back(CORVANE_CPU);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Why this process cannot run the program as another user ("" when it can).
inline std::string why_no_other_user()
{
    if (geteuid() != 0) return "not root: cannot change user";
    if (access(kAsOtherUser[0].c_str(), X_OK) != 0) return "no setpriv here";
    std::vector<std::string> probe = kAsOtherUser;
    probe.insert(probe.end(), {"/usr/bin/test", "-x", CORVANE_CPU});
    const RunResult r = run_process(probe, "", true);
    if (r.status != 0)
        return "uid 65534 cannot run " CORVANE_CPU " (status " + std::to_string(r.status) +
               "): " + r.out;
    return "";
}

// The program in dir as uid and gid 65534, with the probe's behaviours named.
inline ProgramRun run_as_other_user(const program_runs::fs::path& dir,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& probe = {})
{
    const RunResult r =
        run_process(as_other_user(args), dir.string(), true,
                    probe.empty() ? std::function<void()>() : program_runs::probing(probe));
    ProgramRun run;
    run.status = r.status;
    run.signal = r.signal;
    run.console = r.out;
    return run;
}

// A folder that another user may reach: every folder above it searchable.
inline program_runs::fs::path folder_for_users(const std::string& name,
                                               program_runs::fs::perms mode)
{
    const program_runs::fs::path dir = fresh_scratch_dir(name);
    program_runs::fs::permissions(dir.parent_path(), program_runs::fs::perms(0711));
    program_runs::fs::permissions(dir, mode);
    return dir;
}

}  // namespace other_user

#define SKIP_WITHOUT_OTHER_USER()                                   \
    do {                                                            \
        const std::string why = other_user::why_no_other_user();    \
        if (!why.empty()) GTEST_SKIP() << why;                      \
    } while (0)
