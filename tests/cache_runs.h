// Whole runs of the program for the template spectra cache's tests:
// the cache's budget, the pretend device's memory and one core or all, set
// in the program's environment; and the files a run wrote.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"

struct Setting {
    const char* what;
    const char* budget_mb;  // null: the variable unset
    bool one_core;
    std::string device_mb = "";  // the pretend device's memory; empty: the machine's
    std::vector<std::string> host = {};  // further host-layer settings, "NAME=value"
};

// Runs the program in dir under the setting; returns its status and console.
inline RunResult run_with(const fs::path& dir, const std::vector<std::string>& args, const Setting& s)
{
    std::vector<std::string> argv = {CORVANE_CPU};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, dir.string(), true, [&] {
        if (s.budget_mb != nullptr)
            setenv("CORVANE_SPECTRA_CACHE_MB", s.budget_mb, 1);
        else
            unsetenv("CORVANE_SPECTRA_CACHE_MB");
        if (s.device_mb.empty()) {
            unsetenv("CORVANE_HOST_DEVICE_MB");
        } else {
            // A device of fixed memory charges what a GPU's does: plans
            // hold memory of their own, at the need's allowance per plan,
            // and device code loaded lazily would take memory at its first
            // launch (s.host may say otherwise).
            setenv("CORVANE_HOST_DEVICE_MB", s.device_mb.c_str(), 1);
            setenv("CORVANE_HOST_PLAN_OWN_MB", "2", 1);
            setenv("CORVANE_HOST_MODULE_MB", "1", 1);
        }
        for (const std::string& setting : s.host) {
            const size_t eq = setting.find('=');
            setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
        }
        if (s.one_core) pin_to_first_cpu();
    });
}

// Every file of dir but the inputs, by name.
inline std::map<std::string, std::string> outputs_in(const fs::path& dir, const std::vector<std::string>& inputs)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        bool input = false;
        for (const std::string& i : inputs) input = input || name == i;
        if (!input) files[name] = read_all(e.path());
    }
    return files;
}

