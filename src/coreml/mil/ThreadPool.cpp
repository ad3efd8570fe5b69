#include "coreml/mil/ThreadPool.hpp"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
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

// The CPUs the process may run on (its affinity mask); empty when the mask cannot be read.
std::vector<int> affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

int affinityCpuCount() {
    const std::size_t count = affinityCpus().size();
    if (count > 0) return static_cast<int>(count);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::string text;
    std::getline(file, text);
    return text;
}

// The tightest CPU quota of the process's control group and its ancestors (cgroup v2), or of
// its own group (cgroup v1).
std::optional<double> controlGroupQuotaCpus() {
    std::ifstream groups("/proc/self/cgroup");
    std::optional<double> tightest;
    const auto consider = [&](const std::optional<std::string>& cpuMax) {
        if (!cpuMax) return;
        const auto quota = ThreadPool::cpuQuota(*cpuMax);
        if (quota && (!tightest || *quota < *tightest)) tightest = quota;
    };
    for (std::string line; std::getline(groups, line);) {
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path.find("..") != std::string::npos) continue;
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            while (true) {
                consider(readSmallFile("/sys/fs/cgroup" + path + "/cpu.max"));
                if (path.empty() || path == "/") break;
                path.erase(path.rfind('/'));
            }
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
                const auto quota = readSmallFile(std::string(mount) + path + "/cpu.cfs_quota_us");
                const auto period = readSmallFile(std::string(mount) + path + "/cpu.cfs_period_us");
                if (quota && period) {
                    consider(*quota + " " + *period);
                    break;
                }
            }
        }
    }
    return tightest;
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// How often a pool that follows the free CPUs measures them.
constexpr auto freeCpuInterval = std::chrono::milliseconds(100);
}

struct ThreadPool::FreeCpus {
    std::atomic<bool> follow{false};
    std::vector<int> cpus;  // the affinity mask's CPUs, whose time /proc/stat gives
    double ticksPerSecond = 100;
    std::atomic<int> active{1};
    std::atomic<std::int64_t> nextMeasurement{0};  // steady clock, nanoseconds
    std::mutex measuring;                           // one measurement at a time; others go on
    std::string buffer;
    std::optional<CpuTicks> lastTicks;
    double lastOwn = 0;
    std::chrono::steady_clock::time_point lastAt;

    // Other processes' busy CPUs since the last measurement: the mask's CPUs' busy time
    // less this process's own, over the time between.
    // `threads`: the pool's, the caller included.
    void measure(std::chrono::steady_clock::time_point now, int threads) {
        const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        // The per-CPU lines come first; the long interrupt counts after them are not needed.
        buffer.resize(static_cast<std::size_t>(cpus.empty() ? 1 : cpus.back() + 2) * 256 + 512);
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
            if (got <= 0) break;
            filled += static_cast<std::size_t>(got);
        }
        ::close(fd);
        // Whole lines only: the last one read may be cut short.
        const std::string_view text(buffer.data(), filled);
        const auto ticks = cpuTicks(text.substr(0, text.rfind('\n') + 1), cpus);
        const double own = processCpuSeconds();
        if (ticks && lastTicks && ticks->busy >= lastTicks->busy) {
            const double wall = std::chrono::duration<double>(now - lastAt).count();
            const double busy = static_cast<double>(ticks->busy - lastTicks->busy) / ticksPerSecond;
            if (wall > 0.02) {
                const double foreign = std::max(0.0, (busy - (own - lastOwn)) / wall);
                active.store(threadsForFreeCpus(threads, static_cast<int>(cpus.size()), foreign), std::memory_order_relaxed);
            }
        }
        lastTicks = ticks;
        lastOwn = own;
        lastAt = now;
    }
};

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

ThreadPool::ThreadPool(int workers, bool canFollowFreeCpus) {
    if (auto cpus = affinityCpus(); canFollowFreeCpus && !cpus.empty()) {
        freeCpus_ = std::make_unique<FreeCpus>();
        freeCpus_->cpus = std::move(cpus);
        freeCpus_->active = workers + 1;
        const long hz = sysconf(_SC_CLK_TCK);
        if (hz > 0) freeCpus_->ticksPerSecond = static_cast<double>(hz);
    }
    eligible_ = workers;
    for (int k = 0; k < workers; ++k) threads_.emplace_back([this, k] { workerLoop(k); });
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
    return sharedThreadCount(affinityCpus, std::nullopt, limit);
}

int ThreadPool::sharedThreadCount(int affinityCpus, std::optional<double> quotaCpus, const std::optional<std::string>& limit) {
    int threads = std::max(1, affinityCpus);
    if (quotaCpus && *quotaCpus > 0) threads = std::min(threads, static_cast<int>(std::max(1.0, std::ceil(*quotaCpus - 1e-9))));
    if (limit) {
        int cap = 0;
        const char* end = limit->data() + limit->size();
        const auto [at, error] = std::from_chars(limit->data(), end, cap);
        if (error == std::errc() && at == end && cap > 0) threads = std::min(threads, cap);
    }
    return threads;
}

std::optional<double> ThreadPool::cpuQuota(std::string_view cpuMax) {
    while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
    const std::size_t space = cpuMax.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quotaText = cpuMax.substr(0, space), periodText = cpuMax.substr(space + 1);
    std::int64_t quota = 0, period = 0;
    const auto [quotaEnd, quotaError] = std::from_chars(quotaText.data(), quotaText.data() + quotaText.size(), quota);
    const auto [periodEnd, periodError] = std::from_chars(periodText.data(), periodText.data() + periodText.size(), period);
    // "max", or a negative quota (cgroup v1's -1): no limit.
    if (quotaError != std::errc() || quotaEnd != quotaText.data() + quotaText.size() || quota <= 0) return std::nullopt;
    if (periodError != std::errc() || periodEnd != periodText.data() + periodText.size() || period <= 0) return std::nullopt;
    return static_cast<double>(quota) / static_cast<double>(period);
}

std::optional<ThreadPool::CpuTicks> ThreadPool::cpuTicks(std::string_view procStat, const std::vector<int>& cpus) {
    CpuTicks sum;
    bool found = false;
    while (!procStat.empty()) {
        const std::size_t end = std::min(procStat.find('\n'), procStat.size());
        std::string_view line = procStat.substr(0, end);
        procStat.remove_prefix(std::min(end + 1, procStat.size()));
        if (line.substr(0, 3) != "cpu") {
            if (found) break;  // the CPU lines are together at the top
            continue;
        }
        line.remove_prefix(3);
        int cpu = -1;
        if (!line.empty() && line[0] != ' ') {
            const auto [at, error] = std::from_chars(line.data(), line.data() + line.size(), cpu);
            if (error != std::errc()) continue;
            line.remove_prefix(static_cast<std::size_t>(at - line.data()));
        }
        // The total line when every CPU counts, else the listed CPUs' own lines.
        if (cpus.empty() ? cpu >= 0 : cpu < 0 || !std::binary_search(cpus.begin(), cpus.end(), cpu)) continue;
        // user nice system idle iowait irq softirq steal (guest time is inside user).
        std::uint64_t fields[8] = {};
        int count = 0;
        while (count < 8) {
            while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
            if (line.empty()) break;
            const auto [at, error] = std::from_chars(line.data(), line.data() + line.size(), fields[count]);
            if (error != std::errc()) break;
            line.remove_prefix(static_cast<std::size_t>(at - line.data()));
            ++count;
        }
        if (count < 4) continue;
        std::uint64_t total = 0;
        for (int k = 0; k < count; ++k) total += fields[k];
        sum.total += total;
        sum.busy += total - fields[3] - fields[4];
        found = true;
    }
    if (!found) return std::nullopt;
    return sum;
}

int ThreadPool::threadsForFreeCpus(int threads, int cpus, double foreignCpus) {
    threads = std::max(1, threads);
    // With most CPUs busy every thread shares one anyway, and the scheduler's fair share
    // grows with the threads: all of them then.
    if (foreignCpus > 0.5 * static_cast<double>(cpus)) return threads;
    const double free = static_cast<double>(cpus) - std::max(0.0, foreignCpus);
    return std::clamp(static_cast<int>(std::floor(free + 0.5)), 1, threads);
}

void ThreadPool::setFollowsFreeCpus(bool follow) {
    if (!freeCpus_) return;
    freeCpus_->follow.store(follow, std::memory_order_relaxed);
}

bool ThreadPool::followsFreeCpus() const { return freeCpus_ && freeCpus_->follow.load(std::memory_order_relaxed); }

int ThreadPool::activeThreads() {
    const int all = workerCount() + 1;
    if (!followsFreeCpus()) return all;
    FreeCpus& f = *freeCpus_;
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (nanoseconds >= f.nextMeasurement.load(std::memory_order_relaxed) && f.measuring.try_lock()) {
        std::lock_guard lock(f.measuring, std::adopt_lock);
        f.nextMeasurement.store(nanoseconds + std::chrono::nanoseconds(freeCpuInterval).count(), std::memory_order_relaxed);
        f.measure(now, all);
    }
    return std::min(all, f.active.load(std::memory_order_relaxed));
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
        return sharedThreadCount(affinityCpuCount(), controlGroupQuotaCpus(), limit) - 1;
    }(), true);
    // Beside a busy process, a thread sharing its CPU holds every product back while the
    // scheduler parks it (twice the quiet time, measured); on a quiet machine every thread
    // still takes part.
    [[maybe_unused]] static const bool following = (pool.setFollowsFreeCpus(true), true);
    return pool;
}

void ThreadPool::awaitWork(std::unique_lock<std::mutex>& lock, int index) {
    const auto takesPart = [this, index] { return index < eligible_.load(std::memory_order_relaxed); };
    const auto deadline = std::chrono::steady_clock::now() + spinTime;
    while (!stopping_ && queue_.empty() && takesPart()) {
        const std::uint64_t seen = posted_.load(std::memory_order_relaxed);
        lock.unlock();
        const bool posted =
            spinUntil([&] { return posted_.load(std::memory_order_relaxed) != seen || !takesPart(); }, deadline) && takesPart();
        lock.lock();
        // Nothing came, or this worker is left out now: sleep. Something came but other
        // workers took it: spin on.
        if (!posted) break;
    }
    const auto ready = [&] { return stopping_ || (!queue_.empty() && takesPart()); };
    if (ready()) return;
    ++sleepers_;
    wake_.wait(lock, ready);
    --sleepers_;
}

void ThreadPool::workerLoop(int index) {
    insideWorkerTask = true;
    while (true) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            awaitWork(lock, index);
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
    // The chunks above follow from the pool's size alone; how many threads take them follows
    // the CPUs free now (the others stay asleep, or go to sleep after their brief spin).
    // Those taking part are the first workers, always the same ones: the others sleep rather
    // than spin for calls they would not get, on CPUs that other processes need.
    const int allowed = activeThreads() - 1;
    const int active = std::min(helpers, allowed);
    eligible_.store(allowed, std::memory_order_relaxed);
    job->helpersOut.store(active, std::memory_order_relaxed);
    if (active > 0) {
        int asleep = 0;
        {
            std::lock_guard lock(mutex_);
            for (int k = 0; k < active; ++k) queue_.push_back(job);
            posted_.fetch_add(1, std::memory_order_relaxed);
            asleep = std::min(sleepers_, active);
        }
        // One woken at a time could be one left out, which sleeps on: all of them then.
        if (allowed < workerCount() && asleep > 0) wake_.notify_all();
        else for (int k = 0; k < asleep; ++k) wake_.notify_one();
    }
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
