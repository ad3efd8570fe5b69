#include "coreml/mil/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

namespace coreml {
namespace {
thread_local bool insideWorkerTask = false;
}

struct ThreadPool::Job {
    const RangeBody* body = nullptr;
    std::int64_t count = 0;
    std::int64_t chunk = 0;
    std::atomic<std::int64_t> next{0};
    std::atomic<int> pendingHelpers{0};
    std::mutex doneMutex;
    std::condition_variable done;
    std::exception_ptr error;

    // Claims chunks until none are left.
    void drain() {
        while (true) {
            const std::int64_t begin = next.fetch_add(chunk);
            if (begin >= count) return;
            try {
                (*body)(begin, std::min(count, begin + chunk));
            } catch (...) {
                std::lock_guard lock(doneMutex);
                if (!error) error = std::current_exception();
            }
        }
    }
};

ThreadPool::ThreadPool(int workers) {
    for (int k = 0; k < workers; ++k) threads_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)) - 1);
    return pool;
}

void ThreadPool::workerLoop() {
    insideWorkerTask = true;
    while (true) {
        Job* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_ && queue_.empty()) return;
            job = queue_.front();
            queue_.pop_front();
        }
        job->drain();
        std::lock_guard lock(job->doneMutex);
        if (--job->pendingHelpers == 0) job->done.notify_all();
    }
}

void ThreadPool::parallelFor(std::int64_t count, std::int64_t grain, RangeBody body) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t maxChunks = (count + grain - 1) / grain;
    const int helpers = static_cast<int>(std::min<std::int64_t>(workerCount(), maxChunks - 1));
    if (helpers <= 0 || insideWorkerTask) {
        body(0, count);
        return;
    }
    Job job;
    job.body = &body;
    job.count = count;
    const std::int64_t parts = static_cast<std::int64_t>(helpers + 1) * 2;
    job.chunk = std::max(grain, (count + parts - 1) / parts);
    job.pendingHelpers = helpers;
    {
        std::lock_guard lock(mutex_);
        for (int k = 0; k < helpers; ++k) queue_.push_back(&job);
    }
    wake_.notify_all();
    job.drain();
    // Entries no worker has picked up yet are withdrawn: on a busy machine the caller would
    // otherwise wait for a descheduled worker just to find nothing left to do.
    {
        std::lock_guard lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (*it == &job) {
                it = queue_.erase(it);
                --job.pendingHelpers;
            } else {
                ++it;
            }
        }
    }
    std::unique_lock lock(job.doneMutex);
    job.done.wait(lock, [&job] { return job.pendingHelpers.load() == 0; });
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace coreml
