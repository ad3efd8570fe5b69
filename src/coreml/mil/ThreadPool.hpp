#pragma once
// The runtime's worker threads. parallelFor splits an index range into chunks and runs them
// on the workers and the calling thread, returning when all are done. Several threads may
// call parallelFor at once (concurrent predictions); work from nested calls runs inline.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace coreml {

class ThreadPool {
public:
    explicit ThreadPool(int workers);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The pool shared by every loaded model (hardware threads − 1 workers, at most 7).
    static ThreadPool& shared();

    int workerCount() const { return static_cast<int>(threads_.size()); }

    // Runs body(begin, end) over [0, count) in chunks of at least `grain` indices.
    void parallelFor(std::int64_t count, std::int64_t grain,
                     const std::function<void(std::int64_t, std::int64_t)>& body);

private:
    struct Job;
    void workerLoop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace coreml
