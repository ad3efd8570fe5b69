#pragma once
// The inputs of the three unified models, one provider per prediction, built whole and never
// changed. A lookup looks only at a name's length and first character, which is enough to tell
// the models' own input names apart, and always answers: any other name gets one of the values.
//
//     const UnifiedEncoderFeatureProvider inputs(mel, melLength);
//     auto outputs = encoder.prediction(inputs);
//
// Immutable; may be read from any thread.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "coreml/MLFeatureProvider.hpp"

namespace coreml {
class MLMultiArray;
}

namespace sonwright {

// A fixed list of named arrays.
template <std::size_t N>
class UnifiedNamedArrays : public coreml::MLFeatureProvider {
public:
    using Array = std::shared_ptr<coreml::MLMultiArray>;

    std::set<std::string> featureNames() const override { return {names_.begin(), names_.end()}; }
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override {
        return coreml::MLFeatureValue(values_[slot(name)]);
    }

protected:
    UnifiedNamedArrays(std::array<const char*, N> names, std::array<Array, N> values)
        : names_(names), values_(std::move(values)) {}
    const Array& value(std::size_t index) const { return values_[index]; }
    // The index of the value that `name` reads, below N.
    virtual std::size_t slot(const std::string& name) const = 0;

private:
    std::array<const char*, N> names_;
    std::array<Array, N> values_;
};

// "mel" float32 [1, nMels, frames] and "mel_length" int32 [1].
class UnifiedEncoderFeatureProvider final : public UnifiedNamedArrays<2> {
public:
    UnifiedEncoderFeatureProvider(Array mel, Array melLength)
        : UnifiedNamedArrays({"mel", "mel_length"}, {std::move(mel), std::move(melLength)}) {}
    const Array& mel() const { return value(0); }
    const Array& melLength() const { return value(1); }

private:
    // Three characters: "mel"; anything else: "mel_length".
    std::size_t slot(const std::string& name) const override { return name.size() == 3 ? 0 : 1; }
};

// "targets" int32 [1, 1], "target_length" int32 [1], "h_in" and "c_in" float32
// [layers, 1, hidden].
class UnifiedDecoderFeatureProvider final : public UnifiedNamedArrays<4> {
public:
    UnifiedDecoderFeatureProvider(Array hIn, Array cIn, Array targets, Array targetLength)
        : UnifiedNamedArrays({"h_in", "c_in", "targets", "target_length"},
                             {std::move(hIn), std::move(cIn), std::move(targets), std::move(targetLength)}) {}
    const Array& hIn() const { return value(0); }
    const Array& cIn() const { return value(1); }
    const Array& targets() const { return value(2); }
    const Array& targetLength() const { return value(3); }

private:
    // Seven characters: "targets"; four: "h_in" when it begins with "h", else "c_in"; anything
    // else: "target_length".
    std::size_t slot(const std::string& name) const override {
        if (name.size() == 7) return 2;
        if (name.size() == 4) return name.front() == 'h' ? 0 : 1;
        return 3;
    }
};

// "encoder_step" float32 [1, hidden, 1] and "decoder_step" (the decoder's "decoder" output).
class UnifiedJointDecisionFeatureProvider final : public UnifiedNamedArrays<2> {
public:
    UnifiedJointDecisionFeatureProvider(Array encoderStep, Array decoderStep)
        : UnifiedNamedArrays({"encoder_step", "decoder_step"}, {std::move(encoderStep), std::move(decoderStep)}) {}
    const Array& encoderStep() const { return value(0); }
    const Array& decoderStep() const { return value(1); }

private:
    // Beginning with "e": "encoder_step"; anything else, the empty name too: "decoder_step".
    std::size_t slot(const std::string& name) const override { return !name.empty() && name.front() == 'e' ? 0 : 1; }
};

}  // namespace sonwright
