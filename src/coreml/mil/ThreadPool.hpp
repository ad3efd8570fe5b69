#pragma once
// The runtime's worker threads. parallelFor splits an index range into chunks and runs them
// on the workers and the calling thread, returning when all are done. Several threads may
// call parallelFor at once (concurrent predictions); work from nested calls runs inline.
//
// The chunks of a call depend only on its range, its grain and the pool's size, never on
// which threads take them or how many do, so a result is the same however the call is run.
// Chunks are claimed one at a time by whichever thread is free. A pool that follows the free
// CPUs hands each call to no more threads than the CPUs other processes leave idle: a thread
// that shares a CPU with a busy process is parked by the scheduler for milliseconds at a
// time, and every call that gave it a chunk waits for it. The shared pool can, but does not
// by default: on a machine busy with builds that come and go this measured slower than every
// thread, and beside one or two busy processes no faster (bench/README.md).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <type_traits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
    // `canFollowFreeCpus`: setFollowsFreeCpus(true) then hands each call to at most as many
    // threads as there are CPUs (of the process's affinity mask) that other processes leave
    // idle, measured from /proc/stat at most ten times a second.
    explicit ThreadPool(int workers, bool canFollowFreeCpus = false);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The pool shared by every loaded model: one thread per CPU the process may run on (its
    // affinity mask, so `taskset -c 0-3` gives four), the caller being one of them. The
    // environment variable SONWRIGHT_MAX_THREADS, or setSharedThreadLimit, caps that count.
    // It follows the free CPUs (setFollowsFreeCpus).
    static ThreadPool& shared();

    // Caps the shared pool at `threads` (>= 1, the caller included). Takes effect only before
    // the pool is first used (the first model load); returns false when it came too late.
    static bool setSharedThreadLimit(int threads);

    // The shared pool's thread count for `affinityCpus` usable CPUs and an optional cap
    // (ignored unless it is a positive number).
    static int sharedThreadCount(int affinityCpus, const std::optional<std::string>& limit);
    // The same under a CPU quota of the process's control group (`quotaCpus` CPUs' worth of
    // time per period): threads beyond the quota would only take turns.
    static int sharedThreadCount(int affinityCpus, std::optional<double> quotaCpus, const std::optional<std::string>& limit);

    // The CPUs' worth of time a control group's "cpu.max" (`quota period`, or `max period`
    // for none) grants; nothing when it sets no limit or cannot be read.
    static std::optional<double> cpuQuota(std::string_view cpuMax);

    // Busy and total time, in clock ticks, of the CPUs in `cpus` (indices; all CPUs when
    // empty) from the text of /proc/stat; nothing when no such CPU is listed.
    struct CpuTicks {
        std::uint64_t busy = 0;
        std::uint64_t total = 0;
    };
    static std::optional<CpuTicks> cpuTicks(std::string_view procStat, const std::vector<int>& cpus);

    // How many threads of a pool of `threads` should run a call when other processes keep
    // `foreignCpus` of its `cpus` CPUs busy: as many as the CPUs left while at least half of
    // them are, else all.
    static int threadsForFreeCpus(int threads, int cpus, double foreignCpus);

    // Turns following the free CPUs on or off (off at first, on for the shared pool; a
    // benchmark compares the two in one run). Has no effect on a pool made without
    // `canFollowFreeCpus`.
    void setFollowsFreeCpus(bool follow);
    bool followsFreeCpus() const;
    // The threads a call is handed to at most now, the caller included.
    int activeThreads();

    int workerCount() const { return static_cast<int>(threads_.size()); }

    // Runs body(begin, end) over [0, count) in chunks of at least `grain` indices.
    void parallelFor(std::int64_t count, std::int64_t grain, RangeBody body);

private:
    struct Job;
    void workerLoop(int index);

    // Waits for queued work: spins briefly (predictions run their operations back to back, and
    // waking a sleeping thread costs tens of microseconds), then sleeps. Returns with `lock` held.
    void awaitWork(std::unique_lock<std::mutex>& lock, int index);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::atomic<std::uint64_t> posted_{0};  // counts calls that queued work, for spinning workers
    int sleepers_ = 0;                      // workers waiting on wake_
    // Workers numbered below this take calls' work; the others sleep (following the free CPUs:
    // a worker that spins between calls it takes no part in keeps a CPU from other processes).
    std::atomic<int> eligible_{0};
    std::vector<std::shared_ptr<Job>> spare_;  // finished jobs, reused once no helper holds them
    bool stopping_ = false;
    std::vector<std::thread> threads_;

    // Following the free CPUs: the last measurement, taken by whichever caller finds it stale.
    struct FreeCpus;
    std::unique_ptr<FreeCpus> freeCpus_;
};

}  // namespace coreml
