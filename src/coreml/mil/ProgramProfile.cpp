/*
 * Collects wall times in a process-wide table keyed by model and operation, and splits a model
 * load into phases. A LoadScope creates a thread-local record with a stack of open phases, and
 * PhaseTimers push and pop phases on it, so timing a load takes no lock until it ends. The scope's
 * destructor then passes the sums to add(), which locks the table as snapshot() and reset() do.
 * Scopes and timers must end on the thread that began them, innermost first.
 */
#include "coreml/mil/ProgramProfile.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace coreml {
namespace {

// Relaxed order is enough because the level guards no other data; the table has its own mutex.
std::atomic<ProgramProfile::Level> currentLevel{ProgramProfile::Level::off};

struct Totals {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, ProgramProfile::Entry> entries;
};

Totals& totals() {
    static Totals instance;
    return instance;
}

// The load timed on this thread: its model and the phases open in it, innermost last.
struct OpenPhase {
    ProgramProfile::LoadPhase phase;
    std::chrono::steady_clock::time_point start;
    double nested = 0;  // seconds of the phases opened inside this one
};

struct LoadTiming {
    std::string model;
    std::vector<OpenPhase> open;
    std::map<ProgramProfile::LoadPhase, double> spent;
};

thread_local std::unique_ptr<LoadTiming> currentLoad;

void openPhase(LoadTiming& load, ProgramProfile::LoadPhase phase) {
    load.open.push_back({phase, std::chrono::steady_clock::now(), 0.0});
}

// Needs at least one open phase. The parent is charged the whole time, not the net time, so deeper
// phases are subtracted once at each level. If `other` runs 10 s around a 3 s `read`, `read` gets
// 3, `other` has nested 3 and gets 7.
void closePhase(LoadTiming& load) {
    const OpenPhase closed = load.open.back();
    load.open.pop_back();
    const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed.start).count();
    load.spent[closed.phase] += whole - closed.nested;
    if (!load.open.empty()) load.open.back().nested += whole;
}

}  // namespace

const char* ProgramProfile::loadPhaseName(LoadPhase phase) {
    switch (phase) {
        case LoadPhase::other: return "load: other";
        case LoadPhase::read: return "load: read";
        case LoadPhase::parse: return "load: parse";
        case LoadPhase::plan: return "load: plan";
        case LoadPhase::decodeWeights: return "load: decode weights";
        case LoadPhase::layOutWeights: return "load: lay out weights";
        case LoadPhase::createPrimitives: return "load: create primitives";
        case LoadPhase::finish: return "load: finish";
    }
    return "load";
}

ProgramProfile::LoadScope::LoadScope(const std::string& model) {
    // A load inside a load (a model that loads another) is timed as part of the outer one.
    if (level() == Level::off || currentLoad) return;
    currentLoad = std::make_unique<LoadTiming>();
    currentLoad->model = model;
    openPhase(*currentLoad, LoadPhase::other);
    // Marks the scope that must report; an inner scope stays false and its destructor leaves the
    // outer load running.
    owner_ = true;
}

ProgramProfile::LoadScope::~LoadScope() {
    if (!owner_) return;
    // Emptying the thread's pointer lets a later load on this thread be timed.
    const std::unique_ptr<LoadTiming> load = std::move(currentLoad);
    while (!load->open.empty()) closePhase(*load);
    // A phase opened several times in one load still counts as one call, since its times were
    // summed first.
    for (const auto& [phase, seconds] : load->spent) add(load->model, loadPhaseName(phase), seconds);
}

ProgramProfile::PhaseTimer::PhaseTimer(LoadPhase phase) {
    if (currentLoad == nullptr) return;
    openPhase(*currentLoad, phase);
    active_ = true;
}

ProgramProfile::PhaseTimer::~PhaseTimer() {
    // If the load has already ended, its scope closed this phase too.
    if (active_ && currentLoad != nullptr) closePhase(*currentLoad);
}

void ProgramProfile::setLevel(Level level) { currentLevel.store(level, std::memory_order_relaxed); }

ProgramProfile::Level ProgramProfile::level() { return currentLevel.load(std::memory_order_relaxed); }

void ProgramProfile::reset() {
    std::lock_guard lock(totals().mutex);
    totals().entries.clear();
}

std::vector<ProgramProfile::Entry> ProgramProfile::snapshot() {
    std::vector<Entry> result;
    {
        std::lock_guard lock(totals().mutex);
        for (const auto& [key, entry] : totals().entries) result.push_back(entry);
    }
    // Equal times keep the map's order, by operation name.
    std::stable_sort(result.begin(), result.end(), [](const Entry& a, const Entry& b) {
        return a.model != b.model ? a.model < b.model : a.seconds > b.seconds;
    });
    return result;
}

void ProgramProfile::add(const std::string& model, const std::string& operation, double seconds) {
    std::lock_guard lock(totals().mutex);
    Entry& entry = totals().entries[{model, operation}];
    // A zero count means the lookup just created the entry, so its names are still empty.
    if (entry.calls == 0) {
        entry.model = model;
        entry.operation = operation;
    }
    entry.seconds += seconds;
    ++entry.calls;
}

}  // namespace coreml
