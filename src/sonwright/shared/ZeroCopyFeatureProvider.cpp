/*
 * Serves named feature values from a map, and can rename one output of a provider into the single
 * input of another. Names are matched exactly, and an unknown one gives nullopt.
 */
#include "sonwright/shared/ZeroCopyFeatureProvider.hpp"

namespace sonwright {

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : features_) names.insert(entry.first);
    return names;
}

std::optional<coreml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const coreml::MLFeatureProvider& from,
                                                                        const std::string& outputName,
                                                                        const std::string& to) {
    auto value = from.featureValue(outputName);
    // A missing output is reported as null and not thrown, so callers must test the pointer before
    // using it.
    if (!value) return nullptr;
    return std::make_shared<ZeroCopyFeatureProvider>(Features{{to, std::move(*value)}});
}

}  // namespace sonwright
