#pragma once
// Hands the two prepared joint inputs to the model without rebuilding a dictionary per call.
//
// The arrays are wrapped, not copied: whatever was written into them last is what the model
// reads. Lives for one decode call.

#include <memory>

#include "coreml/MLFeatureProvider.hpp"

namespace sonwright {

class ReusableJointInputProvider final : public coreml::MLFeatureProvider {
public:
    ReusableJointInputProvider(std::shared_ptr<coreml::MLMultiArray> encoderStep,
                               std::shared_ptr<coreml::MLMultiArray> decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

    // {"decoder_step", "encoder_step"}.
    std::set<std::string> featureNames() const override { return {"decoder_step", "encoder_step"}; }
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override {
        if (name == "encoder_step") return coreml::MLFeatureValue(encoderStep_);
        if (name == "decoder_step") return coreml::MLFeatureValue(decoderStep_);
        return std::nullopt;
    }

    const std::shared_ptr<coreml::MLMultiArray>& encoderStep() const { return encoderStep_; }
    const std::shared_ptr<coreml::MLMultiArray>& decoderStep() const { return decoderStep_; }

private:
    std::shared_ptr<coreml::MLMultiArray> encoderStep_;
    std::shared_ptr<coreml::MLMultiArray> decoderStep_;
};

}  // namespace sonwright
