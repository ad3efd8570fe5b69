#pragma once
// A feature provider over existing feature values, for handing one model's outputs to the
// next model without copying the arrays. Immutable after construction; safe to share.

#include <map>
#include <memory>
#include <string>

#include "coreml/MLFeatureProvider.hpp"

namespace sonwright {

class ZeroCopyFeatureProvider : public coreml::MLFeatureProvider {
public:
    using Features = std::map<std::string, coreml::MLFeatureValue>;

    explicit ZeroCopyFeatureProvider(Features features) : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;
    const Features& features() const { return features_; }

    // A provider holding only `from`'s feature `outputName`, renamed `to`; null when `from`
    // has no such feature.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const coreml::MLFeatureProvider& from,
                                                          const std::string& outputName, const std::string& to);

private:
    Features features_;
};

}  // namespace sonwright
