#include "textnorm/CustomRules.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "textnorm/Text.hpp"

namespace textnorm::custom_rules {

namespace {

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// A counting filter of the stored keys: two counters per key, chosen by its hash. A key
// whose counters are not both above zero is certainly not stored. Spans of a sentence are
// looked up by the thousand and almost none is a key; the filter answers those without the
// lock, whose shared cache line would otherwise pass from core to core on every lookup and
// serialise threads that normalize side by side.
//
// Counters change only under the write lock, each key's before it is inserted and after it
// is erased, so an answer from the filter alone is the one the lock would have given just
// before or just after a change in progress.
class KeyFilter {
public:
    void add(std::size_t hash) {
        for (const std::size_t slot : slots(hash)) counters_[slot].fetch_add(1, std::memory_order_release);
    }
    void remove(std::size_t hash) {
        for (const std::size_t slot : slots(hash)) counters_[slot].fetch_sub(1, std::memory_order_release);
    }
    void clear() {
        for (auto& counter : counters_) counter.store(0, std::memory_order_release);
    }
    bool mayHold(std::size_t hash) const {
        for (const std::size_t slot : slots(hash)) {
            if (counters_[slot].load(std::memory_order_acquire) == 0) return false;
        }
        return true;
    }

private:
    static constexpr std::size_t size = 1U << 14;
    static std::array<std::size_t, 2> slots(std::size_t hash) {
        const std::uint64_t mixed = static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL;
        return {static_cast<std::size_t>(mixed >> 50), static_cast<std::size_t>((mixed >> 20) & (size - 1))};
    }
    std::array<std::atomic<std::uint32_t>, size> counters_{};
};

// Keys are unique, so a map keyed by them finds the rule a walk over the list in insertion
// order would, with one hash lookup per span however many rules there are.
struct RuleStore {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>> rules;
    KeyFilter filter;
};

RuleStore& CUSTOM_RULES() {
    static RuleStore store;
    return store;
}

}  // namespace

void add_rule(std::string_view spoken, std::string_view written) {
    std::string key = lowercase(spoken);
    std::string value(written);
    RuleStore& store = CUSTOM_RULES();
    const std::size_t hash = KeyHash{}(key);
    const std::unique_lock guard(store.lock);
    const auto existing = store.rules.find(key);
    if (existing != store.rules.end()) {
        existing->second = std::move(value);
        return;
    }
    store.filter.add(hash);
    store.rules.emplace(std::move(key), std::move(value));
}

bool remove_rule(std::string_view spoken) {
    const std::string key = lowercase(spoken);
    RuleStore& store = CUSTOM_RULES();
    const std::unique_lock guard(store.lock);
    if (store.rules.erase(key) == 0) return false;
    store.filter.remove(KeyHash{}(key));
    return true;
}

void clear_rules() {
    RuleStore& store = CUSTOM_RULES();
    const std::unique_lock guard(store.lock);
    store.rules.clear();
    store.filter.clear();
}

std::size_t rule_count() {
    RuleStore& store = CUSTOM_RULES();
    const std::shared_lock guard(store.lock);
    return store.rules.size();
}

std::optional<std::string> parse(std::string_view text) {
    const std::string lower = lowercase(text);
    const std::string_view key = trim(lower);
    RuleStore& store = CUSTOM_RULES();
    if (!store.filter.mayHold(KeyHash{}(key))) return std::nullopt;
    const std::shared_lock guard(store.lock);
    const auto it = store.rules.find(key);
    if (it == store.rules.end()) return std::nullopt;
    return it->second;
}

}  // namespace textnorm::custom_rules
