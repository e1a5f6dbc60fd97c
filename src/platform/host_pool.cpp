// Host layer worker pool: runs the blocks of a launch (or any indexed work)
// on all permitted CPUs and returns when every index is done.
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
    size_t count = 0;
    size_t chunk = 1;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
};

class Pool {
public:
    ~Pool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    int workers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return wanted_;
    }

    void set_workers(int n)
    {
        std::lock_guard<std::mutex> lock(run_mutex_);
        std::lock_guard<std::mutex> lock2(mutex_);
        wanted_ = std::max(1, n);
    }

    void run(size_t n, IndexTask task)
    {
        std::lock_guard<std::mutex> run_lock(run_mutex_);
        int wanted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wanted = wanted_;
        }
        if (wanted <= 1 || n <= 1) {
            run_serial(n, task);
            return;
        }
        start_threads(wanted - 1);
        Job job;
        job.task = task;
        job.count = n;
        job.chunk = std::max<size_t>(1, n / (static_cast<size_t>(wanted) * 8));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            active_limit_ = wanted - 1;
            ++generation_;
        }
        wake_.notify_all();
        work_on(job);
        // Wait until every index has run and no helper still holds the job.
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return job.finished.load() == n && busy_ == 0; });
        job_ = nullptr;
    }

private:
    static void run_serial(size_t n, IndexTask task)
    {
        bool was = running_parallel_work;
        running_parallel_work = true;
        for (size_t i = 0; i < n; ++i) task.call(task.context, i);
        running_parallel_work = was;
    }

    void work_on(Job& job)
    {
        bool was = running_parallel_work;
        running_parallel_work = true;
        for (;;) {
            size_t begin = job.next.fetch_add(job.chunk);
            if (begin >= job.count) break;
            size_t end = std::min(job.count, begin + job.chunk);
            for (size_t i = begin; i < end; ++i) job.task.call(job.task.context, i);
            job.finished.fetch_add(end - begin);
        }
        running_parallel_work = was;
    }

    void start_threads(int helpers)
    {
        while (static_cast<int>(threads_.size()) < helpers) {
            int id = static_cast<int>(threads_.size());
            threads_.emplace_back([this, id] { loop(id); });
        }
    }

    void loop(int id)
    {
        unsigned long seen = 0;
        for (;;) {
            Job* job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                if (job_ == nullptr || id >= active_limit_) continue;
                job = job_;
                ++busy_;
            }
            work_on(*job);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                --busy_;
            }
            done_.notify_all();
        }
    }

    std::mutex run_mutex_;  // one parallel job at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    Job* job_ = nullptr;
    unsigned long generation_ = 0;
    int busy_ = 0;
    int active_limit_ = 0;
    int wanted_ = cpus_permitted();
    bool stopping_ = false;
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
