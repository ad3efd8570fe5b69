/*
 * Answers lookups from the map given at construction, returning each value as a copy whose array,
 * if it has one, stays shared with the map.
 */
#include "coreml/MLDictionaryFeatureProvider.hpp"

namespace coreml {

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : dictionary_) names.insert(entry.first);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto it = dictionary_.find(name);
    if (it == dictionary_.end()) return std::nullopt;
    return it->second;
}

}  // namespace coreml
