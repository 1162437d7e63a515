// Clustering the bins of a file on several threads at once.
//
// Each bin is clustered by one thread, exactly as on the calling thread, so
// the clusters do not depend on the threads. The calling thread alone touches
// the file: it reads the bins a few ahead of the one it is waiting for, hands
// them to the threads, and writes each bin's clusters in the order of the job,
// so the file and the printed lines are those of a run on one thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "clustering/innerClustering.h"

namespace clustering {

namespace {

// Bins read ahead of the one being written, per thread: enough that a thread
// finding a large bin does not leave the others waiting for it to be written.
constexpr size_t kBinsAheadPerThread = 4;
// How often the calling thread reports progress (and so can be stopped)
// while it waits for a bin.
constexpr auto kProgressEvery = std::chrono::milliseconds(50);

}  // namespace

void InnerClusteringAgent::_clusterBinsInParallel(BinList& todo, Run& run, size_t threads) {
    struct Work {
        std::vector<uint64_t> words;
        BinClusters clusters;
        std::exception_ptr error;
        bool done = false;
    };
    const ClusterJob& job = run.job;
    std::vector<Work> work(todo.size());
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<size_t> ready;  // bins read, waiting for a thread
    bool closing = false;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> clustered{0};

    auto cluster = [&]() {
        for (;;) {
            size_t i;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return closing || !ready.empty(); });
                if (closing) return;
                i = ready.front();
                ready.pop_front();
            }
            Work& w = work[i];
            try {
                const auto chunkAt = [&w](uint64_t offset, uint64_t) { return w.words.data() + offset; };
                const auto advance = [&](uint64_t n) {
                    if (stop.load(std::memory_order_relaxed)) throw base::OperationStopped("clustering stopped");
                    clustered.fetch_add(n, std::memory_order_relaxed);
                };
                w.clusters = _clusterBin(w.words.size(), chunkAt, job, advance);
            } catch (...) {
                w.error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                w.done = true;
            }
            changed.notify_all();
        }
    };
    // The threads end with this call, however it ends; a stopped or failed
    // call leaves them at their next chunk.
    struct Threads {
        std::vector<std::thread> all;
        std::function<void()> close;
        ~Threads() {
            close();
            for (std::thread& t : all) t.join();
        }
    } pool;
    pool.close = [&] {
        stop.store(true);
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
        }
        changed.notify_all();
    };
    for (size_t t = 0; t < threads; ++t) pool.all.emplace_back(cluster);

    const size_t ahead = kBinsAheadPerThread * threads;
    size_t read = 0;
    uint64_t reported = 0;
    for (size_t next = 0; next < todo.size(); ++next) {
        for (;;) {
            for (; read < todo.size() && read < next + ahead; ++read) {
                work[read].words = readBinWords(todo[read].second.get());
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ready.push_back(read);
                }
                changed.notify_all();
            }
            bool done;
            {
                std::unique_lock<std::mutex> lock(mutex);
                done = changed.wait_for(lock, kProgressEvery, [&] { return work[next].done; });
            }
            const uint64_t now = clustered.load(std::memory_order_relaxed);
            run.advance(now - reported);  // may throw to stop: the threads end with `pool`
            reported = now;
            if (done) break;
        }
        Work& w = work[next];
        if (w.error) std::rethrow_exception(w.error);
        _writeBin(todo[next].first, todo[next].second.get(), w.clusters, &w.words, job);
        w = Work();
        w.done = true;
    }
}

}  // namespace clustering
