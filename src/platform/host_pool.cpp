// Host layer worker pool: runs the blocks of a launch (or any indexed work)
// on all permitted CPUs and returns when every index is done. A worker runs
// the work with the current device of the thread that handed it out, so the
// work may launch, copy and transform as that thread would.
#include "platform/host_layer.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace hostlayer {
namespace {

thread_local bool running_parallel_work = false;
thread_local std::vector<unsigned char> block_shared;

int cpus_permitted()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

struct Job {
    IndexTask task;
    int device = 0;  // the current device of the thread that runs the job
    size_t count = 0;
    size_t chunk = 1;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
};

// Workers spin briefly after each job so that the many short launches of a
// micrograph's road do not pay a sleep and wake-up each; idle workers then
// sleep on a condition variable.
class Pool {
public:
    int workers() const { return wanted_.load(); }

    void set_workers(int n)
    {
        std::lock_guard<std::mutex> lock(run_mutex_);
        wanted_.store(std::max(1, n));
    }

    void run(size_t n, IndexTask task)
    {
        std::lock_guard<std::mutex> run_lock(run_mutex_);
        int wanted = wanted_.load();
        if (wanted <= 1 || n <= 1) {
            run_serial(n, task);
            return;
        }
        start_threads(wanted - 1);
        Job job;
        job.task = task;
        job.device = thread_device();
        job.count = n;
        job.chunk = std::max<size_t>(1, n / (static_cast<size_t>(wanted) * 8));
        active_limit_.store(wanted - 1);
        job_.store(&job);
        generation_.fetch_add(1);
        if (sleepers_.load() > 0) {
            std::lock_guard<std::mutex> lock(sleep_mutex_);
            wake_.notify_all();
        }
        work_on(job);
        while (job.finished.load() != n) cpu_relax();
        // No helper may touch the job once run() returns: retract it, then
        // wait for helpers that picked it up before the retraction.
        job_.store(nullptr);
        while (busy_.load() != 0) cpu_relax();
    }

private:
    static void cpu_relax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    static void run_serial(size_t n, IndexTask task)
    {
        bool was = running_parallel_work;
        running_parallel_work = true;
        for (size_t i = 0; i < n; ++i) task.call(task.context, i);
        running_parallel_work = was;
    }

    static void work_on(Job& job)
    {
        bool was = running_parallel_work;
        running_parallel_work = true;
        const int own_device = thread_device();
        set_thread_device(job.device);
        for (;;) {
            size_t begin = job.next.fetch_add(job.chunk);
            if (begin >= job.count) break;
            size_t end = std::min(job.count, begin + job.chunk);
            for (size_t i = begin; i < end; ++i) job.task.call(job.task.context, i);
            job.finished.fetch_add(end - begin);
        }
        set_thread_device(own_device);
        running_parallel_work = was;
    }

    void start_threads(int helpers)
    {
        while (static_cast<int>(threads_.size()) < helpers) {
            int id = static_cast<int>(threads_.size());
            threads_.emplace_back([this, id] { loop(id); });
            threads_.back().detach();
        }
    }

    void loop(int id)
    {
        unsigned long seen = 0;
        for (;;) {
            int spins = 0;
            while (generation_.load() == seen) {
                if (++spins < 20000) {
                    cpu_relax();
                    continue;
                }
                std::unique_lock<std::mutex> lock(sleep_mutex_);
                sleepers_.fetch_add(1);
                wake_.wait(lock, [&] { return generation_.load() != seen; });
                sleepers_.fetch_sub(1);
            }
            seen = generation_.load();
            busy_.fetch_add(1);
            Job* job = job_.load();
            if (job != nullptr && id < active_limit_.load()) work_on(*job);
            busy_.fetch_sub(1);
        }
    }

    std::mutex run_mutex_;  // one parallel job at a time
    std::mutex sleep_mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> threads_;
    std::atomic<Job*> job_{nullptr};
    std::atomic<unsigned long> generation_{0};
    std::atomic<int> busy_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<int> active_limit_{0};
    std::atomic<int> wanted_{cpus_permitted()};
};

Pool& pool()
{
    static Pool* p = new Pool();  // never destroyed: workers may outlive static destructors
    return *p;
}

}  // namespace

void set_worker_count(int n) { pool().set_workers(n); }
int worker_count() { return pool().workers(); }
bool in_worker() { return running_parallel_work; }

void parallel_for(size_t n, IndexTask task)
{
    if (n == 0) return;
    if (running_parallel_work) {
        for (size_t i = 0; i < n; ++i) task.call(task.context, i);
        return;
    }
    pool().run(n, task);
}

void prepare_block_shared(size_t bytes)
{
    if (block_shared.size() < bytes) block_shared.resize(bytes);
}

void* dynamic_shared_memory() { return block_shared.data(); }

}  // namespace hostlayer
