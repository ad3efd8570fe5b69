#pragma once
// The input of an LS-EEND model for one stream: the mel features and decoder mask of the
// current chunk, the recurrent state, and the array the speaker probabilities land in.
//
//   input "features"   [1, melFrames, nMels]  frame-major log10 mel features
//   input "valid_mask" [chunkSize]             0 for output frames that carry no result
//   six state inputs (LSEENDState) and their "*_new" outputs
//   output "probs"     [1, chunkSize, maxSpeakers] → outputProbs()
//
// Every output is bound as an output backing (predictionOptions()) to an array this input
// owns, so a prediction reads each state tensor and writes its successor over it in place;
// the runtime computes all outputs before copying them out, so reading first is safe.
// Replacing the state re-binds the backings to the new arrays.
//
// Built once per stream and filled again for every chunk (LSEENDFeatureProvider, or
// loadInputs for callers with their own features). Not locked: one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "coreml/MLFeatureProvider.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "sonwright/diarizer/lseend/LSEENDState.hpp"

namespace sonwright {

struct LSEENDMetadata;

class LSEENDInput final : public coreml::MLFeatureProvider {
public:
    using Array = std::shared_ptr<coreml::MLMultiArray>;

    // Arrays sized from `metadata`; `state` is taken over, or a zeroed one is made. Throws
    // LSEENDError initializationFailed for a geometry LSEENDMetadata::validate() refuses,
    // ANEMemoryUtils::ANEMemoryError or coreml::MLModelError when an array cannot be made.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const { return state_; }
    // Replaces the state (the old arrays are released) and binds the outputs to the new one.
    void setState(LSEENDState state);
    // Zeroes the six state arrays in place; the bindings stay.
    void resetState() { state_.reset(); }

    const Array& melFeatures() const { return melFeatures_; }
    const Array& decoderMask() const { return decoderMask_; }
    const Array& outputProbs() const { return outputProbs_; }
    const coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }
    // Leading output frames of the current chunk that carry no result.
    std::int64_t warmupFrames() const { return warmupFrames_; }
    void setWarmupFrames(std::int64_t frames) { warmupFrames_ = frames; }

    // Exactly the eight input names.
    std::set<std::string> featureNames() const override;
    // The array of an input name wrapped as a feature value; nothing for any other name.
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    // Copies a decoder mask and mel features (frame-major, melFrames × nMels floats) into the
    // input's arrays and sets the warm-up count: `warmupFrames` clamped to 0 … chunkSize, or,
    // when absent, the number of zeros in the mask. Throws LSEENDError invalidInputSize
    // ("Input size mismatch: new=… expected=…") when a buffer's length differs from its
    // array's (the mask is checked first), before anything is copied.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);

    // Copies `values` into `array` (a contiguous 32-bit float array of exactly that many
    // elements, as melFeatures and decoderMask are). Throws invalidInputSize otherwise.
    static void fill(coreml::MLMultiArray& array, std::span<const float> values);

private:
    void refreshOutputBackings();

    LSEENDState state_;
    Array melFeatures_;
    Array decoderMask_;
    Array outputProbs_;
    coreml::MLPredictionOptions predictionOptions_;
    std::int64_t warmupFrames_ = 0;
    std::int64_t chunkSize_;
};

}  // namespace sonwright
