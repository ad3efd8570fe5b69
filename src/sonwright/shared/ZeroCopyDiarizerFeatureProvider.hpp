#pragma once
// The diarizer's feature provider over existing feature values: chaining one model's output
// into the next model's inputs, and pairing waveforms with masks for the segmentation model.
// Immutable after construction; safe to share.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coreml/MLFeatureProvider.hpp"

namespace sonwright {

class ZeroCopyDiarizerFeatureProvider : public coreml::MLFeatureProvider {
public:
    using Features = std::map<std::string, coreml::MLFeatureValue>;

    explicit ZeroCopyDiarizerFeatureProvider(Features features) : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;
    const Features& features() const { return features_; }

    // `additionalFeatures` plus `from`'s feature `outputName` under the name `to` (replacing an
    // entry of that name); null when `from` has no such feature.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const coreml::MLFeatureProvider& from,
                                                                  const std::string& outputName, const std::string& to,
                                                                  Features additionalFeatures = {});

    // One provider per waveform/mask pair ("waveform", "mask"), as many as the shorter list.
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks);

private:
    Features features_;
};

}  // namespace sonwright
