#include "coreml/mil/ProgramProfile.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace coreml {
namespace {

std::atomic<ProgramProfile::Level> currentLevel{ProgramProfile::Level::off};

struct Totals {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, ProgramProfile::Entry> entries;
};

Totals& totals() {
    static Totals instance;
    return instance;
}

}  // namespace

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
    std::stable_sort(result.begin(), result.end(), [](const Entry& a, const Entry& b) {
        return a.model != b.model ? a.model < b.model : a.seconds > b.seconds;
    });
    return result;
}

void ProgramProfile::add(const std::string& model, const std::string& operation, double seconds) {
    std::lock_guard lock(totals().mutex);
    Entry& entry = totals().entries[{model, operation}];
    if (entry.calls == 0) {
        entry.model = model;
        entry.operation = operation;
    }
    entry.seconds += seconds;
    ++entry.calls;
}

}  // namespace coreml
