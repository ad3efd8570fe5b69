#pragma once
// The runtime's worker threads. parallelFor splits an index range into chunks and runs them
// on the workers and the calling thread, returning when all are done. Several threads may
// call parallelFor at once (concurrent predictions); work from nested calls runs inline.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <type_traits>
#include <mutex>
#include <thread>
#include <vector>

namespace coreml {

// A non-owning reference to a callable body(begin, end); unlike std::function it never
// allocates. The callable must outlive the call it is passed to.
class RangeBody {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RangeBody>>>
    RangeBody(F&& body)  // NOLINT: implicit by design
        : object_(const_cast<void*>(static_cast<const void*>(&body))),
          call_([](void* o, std::int64_t b, std::int64_t e) { (*static_cast<std::remove_reference_t<F>*>(o))(b, e); }) {}

    void operator()(std::int64_t begin, std::int64_t end) const { call_(object_, begin, end); }

private:
    void* object_;
    void (*call_)(void*, std::int64_t, std::int64_t);
};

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
    void parallelFor(std::int64_t count, std::int64_t grain, RangeBody body);

private:
    struct Job;
    void workerLoop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::shared_ptr<Job>> spare_;  // finished jobs, reused once no helper holds them
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace coreml
