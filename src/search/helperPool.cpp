// The threads that help a search (helperPool.h).

#include "search/helperPool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

#include "base/cores.h"

namespace search {

namespace {

// A limit on the pool's threads, whatever a caller asks for.
constexpr int kMaxHelpers = 255;
// How long a reading of the busy cores is used again.
constexpr int64_t kBusyReadingNs = 5'000'000;
// How long a helper stays awake after a job, looking for the next.
constexpr int64_t kSpinNs = 200'000;

// Helpers awake between jobs: /proc/loadavg counts them as running, but
// their cores are free for a search.
std::atomic<int> spinningHelpers{0};

struct Job {
    const std::function<void()>* work;
    int wanted;        // helpers it may still take
    int active = 0;    // helpers inside work()
    bool open = true;  // false once the caller's call has returned
    std::exception_ptr error;
};

}  // namespace

// Everything lives on the heap and is never freed: the helpers outlive every
// static object, so the process can end while they sleep.
struct HelperPool::State {
    pid_t owner = 0;
    std::mutex mutex;
    std::condition_variable wake;  // helpers wait here for a job
    std::condition_variable done;  // callers wait here for their helpers
    std::list<Job*> jobs;          // jobs that may take more helpers
    int threads = 0;
    int idle = 0;

    void grow(int wanted) {  // under mutex
        while (threads < std::min(wanted, kMaxHelpers)) {
            ++threads;
            std::thread([this] { serve(); }).detach();
        }
    }

    // Jobs in `jobs`, read without the lock by helpers that stay awake.
    std::atomic<int> waiting{0};

    // After a job, a helper stays awake for kSpinNs, looking for the next:
    // a search that follows another soon (a loop of queries, a batch) then
    // finds it running, where waking a sleeping thread costs tens of
    // microseconds, as much as a short search.
    void stayAwake() {
        spinningHelpers.fetch_add(1, std::memory_order_relaxed);
        struct Done {
            ~Done() { spinningHelpers.fetch_sub(1, std::memory_order_relaxed); }
        } done;
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kSpinNs);
        while (waiting.load(std::memory_order_relaxed) == 0) {
            for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
            if (std::chrono::steady_clock::now() >= until) return;
        }
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ++idle;
            if (jobs.empty()) {
                lock.unlock();
                stayAwake();
                lock.lock();
            }
            wake.wait(lock, [this] { return !jobs.empty(); });
            --idle;
            Job* job = jobs.front();
            if (--job->wanted == 0) {
                jobs.pop_front();
                waiting.fetch_sub(1, std::memory_order_relaxed);
            }
            ++job->active;
            lock.unlock();
            try {
                (*job->work)();
            } catch (...) {
                std::lock_guard<std::mutex> relock(mutex);
                if (!job->error) job->error = std::current_exception();
            }
            lock.lock();
            if (--job->active == 0 && !job->open) done.notify_all();
        }
    }
};

HelperPool& HelperPool::instance() {
    static std::mutex made;
    static HelperPool* pool = nullptr;
    std::lock_guard<std::mutex> lock(made);
    // A forked child has none of its parent's threads: it starts a pool of its own.
    if (pool == nullptr || pool->_state->owner != getpid()) {
        pool = new HelperPool();
        pool->_state = new State();
        pool->_state->owner = getpid();
    }
    return *pool;
}

void HelperPool::run(int helpers, const std::function<void()>& work) {
    helpers = std::min(helpers, kMaxHelpers);
    if (helpers <= 0) {
        work();
        return;
    }
    State& s = *_state;
    Job job{&work, helpers, 0, true, nullptr};
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.grow(s.threads - s.idle + helpers);
        s.jobs.push_back(&job);
        s.waiting.fetch_add(1, std::memory_order_relaxed);
    }
    for (int i = 0; i < helpers; ++i) s.wake.notify_one();
    std::exception_ptr error;
    try {
        work();
    } catch (...) {
        error = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    job.open = false;
    if (job.wanted > 0) {  // helpers that have not started never will
        s.jobs.remove(&job);
        s.waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    s.done.wait(lock, [&job] { return job.active == 0; });
    if (!error) error = job.error;
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

namespace {

// Threads ready to run right now, this one included (the fourth field of
// /proc/loadavg, "running/total"), or -1 where that cannot be read.
int runnableThreads() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return -1;
    double l1, l5, l15;
    int running = -1, total = 0;
    if (std::fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total) != 5) running = -1;
    std::fclose(f);
    return running;
}

}  // namespace

int idleCores() {
    static std::atomic<int64_t> readAt{0};
    static std::atomic<int> lastIdle{0};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const int64_t then = readAt.load(std::memory_order_relaxed);
    if (then != 0 && now - then < kBusyReadingNs) return lastIdle.load(std::memory_order_relaxed);
    const int cores = static_cast<int>(base::usableCores());
    const int running = runnableThreads();  // this thread included
    const int others = running - 1 - spinningHelpers.load(std::memory_order_relaxed);
    const int idle = running < 0 ? cores - 1 : std::max(0, cores - 1 - std::max(others, 0));
    lastIdle.store(idle, std::memory_order_relaxed);
    readAt.store(now, std::memory_order_relaxed);
    return idle;
}

int threadsFor(int requested) {
    if (requested > 0) return requested;
    return 1 + std::min(idleCores(), static_cast<int>(base::usableCores()) - 1);
}

}  // namespace search
