// Host layer fault injection: CORVANE_HOST_FAIL=<what>:<n> makes the n-th
// call of one kind fail as a GPU would, so tests reach every failure path of
// the program. <what> is malloc (cudaMalloc), launch (kernel launches), plan
// (cufftPlan2d) or exec (cufftExecR2C and cufftExecC2R); calls are counted
// from 1 over the whole process. With n = 0 nothing fails and the number of
// calls of that kind is printed on standard error at exit, so a test can
// place its failure in a chosen part of a run.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host_layer.h"

namespace hostlayer {
namespace {

const char* const kVariable = "CORVANE_HOST_FAIL";
const char* const kKindNames[] = {"malloc", "launch", "plan", "exec"};

struct FaultPlan {
    bool active = false;  // the variable names a kind
    CallKind kind = CallKind::malloc;
    unsigned long long fail_at = 0;  // 0: count only
    std::atomic<unsigned long long> calls{0};
};

FaultPlan& fault_plan();

void report_count()
{
    FaultPlan& plan = fault_plan();
    fprintf(stderr, "host layer: %llu %s calls\n", plan.calls.load(),
            kKindNames[static_cast<int>(plan.kind)]);
}

[[noreturn]] void bad_setting(const char* value)
{
    fprintf(stderr,
            "host layer: %s=%s: expected malloc, launch, plan or exec, a colon and a call "
            "number\n",
            kVariable, value);
    fflush(stderr);
    abort();
}

void read_setting(FaultPlan& plan)
{
    const char* value = getenv(kVariable);
    if (value == nullptr || value[0] == '\0') return;
    const char* colon = strchr(value, ':');
    if (colon == nullptr) bad_setting(value);
    size_t name_length = static_cast<size_t>(colon - value);
    int kind = -1;
    for (int k = 0; k < 4; ++k)
        if (strlen(kKindNames[k]) == name_length && strncmp(value, kKindNames[k], name_length) == 0)
            kind = k;
    char* end = nullptr;
    unsigned long long n = strtoull(colon + 1, &end, 10);
    if (kind < 0 || end == colon + 1 || *end != '\0' || colon[1] == '-') bad_setting(value);
    plan.active = true;
    plan.kind = static_cast<CallKind>(kind);
    plan.fail_at = n;
    if (n == 0) atexit(report_count);
}

FaultPlan& fault_plan()
{
    static FaultPlan* plan = [] {
        auto* p = new FaultPlan();  // never destroyed: calls may come during exit
        read_setting(*p);
        return p;
    }();
    return *plan;
}

}  // namespace

bool injected_failure(CallKind kind)
{
    FaultPlan& plan = fault_plan();
    if (!plan.active || plan.kind != kind) return false;
    unsigned long long call = plan.calls.fetch_add(1) + 1;
    return call == plan.fail_at;
}

}  // namespace hostlayer
