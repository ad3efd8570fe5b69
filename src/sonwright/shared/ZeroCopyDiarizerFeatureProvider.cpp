/*
 * Serves named feature values from a map, and builds such maps for a following model. chain takes
 * one output of another provider and adds it to extra inputs; batchProvider makes a separate
 * provider for each waveform and mask. Lookups hand out copies of the stored value objects, so the
 * map itself is not changed through them.
 */
#include "sonwright/shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace sonwright {

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : features_) names.insert(entry.first);
    return names;
}

std::optional<coreml::MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const coreml::MLFeatureProvider& from, const std::string& outputName, const std::string& to,
    Features additionalFeatures) {
    auto value = from.featureValue(outputName);
    if (!value) return nullptr;
    // insert_or_assign lets the chained output win over an extra input of the same name, where
    // insert would keep the old one. The map was taken by value, so the caller's own is untouched.
    additionalFeatures.insert_or_assign(to, std::move(*value));
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks) {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    // Three waveforms with two masks give two providers; the third waveform is left out.
    const std::size_t pairs = std::min(waveforms.size(), masks.size());
    providers.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            Features{{"waveform", coreml::MLFeatureValue(waveforms[i])}, {"mask", coreml::MLFeatureValue(masks[i])}}));
    }
    return providers;
}

}  // namespace sonwright
