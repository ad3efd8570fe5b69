#include "textnorm/CustomRules.hpp"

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

// Keys are unique, so a map keyed by them finds the rule a walk over the list in insertion
// order would, with one hash lookup per span however many rules there are.
struct RuleStore {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>> rules;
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
    const std::unique_lock guard(store.lock);
    store.rules.insert_or_assign(std::move(key), std::move(value));
}

bool remove_rule(std::string_view spoken) {
    const std::string key = lowercase(spoken);
    RuleStore& store = CUSTOM_RULES();
    const std::unique_lock guard(store.lock);
    return store.rules.erase(key) > 0;
}

void clear_rules() {
    RuleStore& store = CUSTOM_RULES();
    const std::unique_lock guard(store.lock);
    store.rules.clear();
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
    const std::shared_lock guard(store.lock);
    const auto it = store.rules.find(key);
    if (it == store.rules.end()) return std::nullopt;
    return it->second;
}

}  // namespace textnorm::custom_rules
