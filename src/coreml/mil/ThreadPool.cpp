#include "coreml/mil/ThreadPool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "platform/Environment.hpp"

namespace coreml {
namespace {
thread_local bool insideWorkerTask = false;

std::mutex sharedMutex;
std::atomic<bool> sharedCreated{false};
std::optional<int> sharedLimit;

// How long an idle worker, or a caller waiting for its helpers, spins before it sleeps. Long
// enough to bridge the gap between two operations of a prediction, short enough that an idle
// pool costs nothing measurable.
constexpr auto spinTime = std::chrono::microseconds(200);

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until `ready()` or `deadline`; says whether `ready()` came true.
template <typename Ready>
bool spinUntil(Ready ready, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + spinTime) {
    while (true) {
        for (int k = 0; k < 64; ++k) {
            if (ready()) return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

int affinityCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}
}

// One parallelFor call. Helpers hold it through shared ownership, so the caller can return
// as soon as every chunk has run: a helper that wakes late (on a busy machine, often after
// the caller has done all the work itself) finds no chunk left and never touches the body,
// which lives on the caller's stack.
struct ThreadPool::Job {
    const RangeBody* body = nullptr;
    std::int64_t count = 0;
    std::int64_t chunk = 0;
    std::int64_t chunks = 0;
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> finished{0};
    std::mutex doneMutex;
    std::condition_variable done;
    std::exception_ptr error;
    // Helpers queued for this call and not yet done with it. A helper's release of its count
    // pairs with the acquire that lets the next call reuse the job, so the reuse's writes come
    // after the helper's last reads.
    std::atomic<int> helpersOut{0};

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
            if (finished.fetch_add(1) + 1 == chunks) {
                std::lock_guard lock(doneMutex);
                done.notify_all();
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

int ThreadPool::sharedThreadCount(int affinityCpus, const std::optional<std::string>& limit) {
    int threads = std::max(1, affinityCpus);
    if (limit) {
        int cap = 0;
        const char* end = limit->data() + limit->size();
        const auto [at, error] = std::from_chars(limit->data(), end, cap);
        if (error == std::errc() && at == end && cap > 0) threads = std::min(threads, cap);
    }
    return threads;
}

bool ThreadPool::setSharedThreadLimit(int threads) {
    std::lock_guard lock(sharedMutex);
    if (sharedCreated) return false;
    sharedLimit = std::max(1, threads);
    return true;
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool([] {
        std::lock_guard lock(sharedMutex);
        sharedCreated = true;
        std::optional<std::string> limit = platform::Environment::get("SONWRIGHT_MAX_THREADS");
        if (sharedLimit) limit = std::to_string(*sharedLimit);
        return sharedThreadCount(affinityCpuCount(), limit) - 1;
    }());
    return pool;
}

void ThreadPool::awaitWork(std::unique_lock<std::mutex>& lock) {
    const auto deadline = std::chrono::steady_clock::now() + spinTime;
    while (!stopping_ && queue_.empty()) {
        const std::uint64_t seen = posted_.load(std::memory_order_relaxed);
        lock.unlock();
        const bool posted = spinUntil([&] { return posted_.load(std::memory_order_relaxed) != seen; }, deadline);
        lock.lock();
        // Nothing came: sleep. Something came but other workers took it: spin on.
        if (!posted) break;
    }
    if (stopping_ || !queue_.empty()) return;
    ++sleepers_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --sleepers_;
}

void ThreadPool::workerLoop() {
    insideWorkerTask = true;
    while (true) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            awaitWork(lock);
            if (stopping_ && queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job->drain();
        job->helpersOut.fetch_sub(1, std::memory_order_release);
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
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(mutex_);
        // Reuse a finished job no late helper still works on, so steady-state calls do not allocate.
        for (auto it = spare_.begin(); it != spare_.end(); ++it) {
            if ((*it)->helpersOut.load(std::memory_order_acquire) == 0) {
                job = std::move(*it);
                spare_.erase(it);
                break;
            }
        }
    }
    if (!job) job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    const std::int64_t parts = static_cast<std::int64_t>(helpers + 1) * 2;
    job->chunk = std::max(grain, (count + parts - 1) / parts);
    job->chunks = (count + job->chunk - 1) / job->chunk;
    job->next = 0;
    job->finished = 0;
    job->error = nullptr;
    job->helpersOut.store(helpers, std::memory_order_relaxed);
    bool anyAsleep = false;
    {
        std::lock_guard lock(mutex_);
        for (int k = 0; k < helpers; ++k) queue_.push_back(job);
        posted_.fetch_add(1, std::memory_order_relaxed);
        anyAsleep = sleepers_ > 0;
    }
    if (anyAsleep) wake_.notify_all();
    job->drain();
    // Entries no worker has picked up yet are withdrawn, so idle workers do not wake for a
    // job that is already done.
    {
        std::lock_guard lock(mutex_);
        job->helpersOut.fetch_sub(static_cast<int>(std::erase(queue_, job)), std::memory_order_relaxed);
    }
    std::exception_ptr error;
    // The helpers still at work are finishing their last chunks: spin before sleeping on it.
    spinUntil([&job] { return job->finished.load() == job->chunks; });
    {
        std::unique_lock lock(job->doneMutex);
        job->done.wait(lock, [&job] { return job->finished.load() == job->chunks; });
        error = std::exchange(job->error, nullptr);
    }
    {
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(job));
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace coreml
