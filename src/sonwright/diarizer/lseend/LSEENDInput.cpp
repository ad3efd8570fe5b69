/*
 * Holds the arrays that one stream passes to the model and gets back from it, and answers the
 * runtime's lookups by name. The constructor and setState both finish in refreshOutputBackings,
 * which binds each output name to an array held here. featureValue hands out the same state arrays
 * under their input names, so what one prediction writes is what the next one reads. Between
 * predictions loadInputs replaces the features, the mask and the warm-up count and leaves the
 * state alone.
 */
#include "sonwright/diarizer/lseend/LSEENDInput.hpp"

#include <algorithm>
#include <cstring>

#include "sonwright/diarizer/lseend/LSEENDError.hpp"
#include "sonwright/diarizer/lseend/LSEENDMetadata.hpp"
#include "sonwright/shared/ANEMemoryUtils.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Matched by index with stateOutputs and with LSEENDState::arrays(): entry i of all three must
// mean the same tensor, or a prediction would write its result into the wrong state array.
constexpr std::array<const char*, LSEENDState::arrayCount> stateInputs = {
    "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"};
constexpr std::array<const char*, LSEENDState::arrayCount> stateOutputs = {
    "enc_kv_new", "enc_scale_new", "enc_conv_cache_new", "cnn_window_new", "dec_kv_new", "dec_scale_new"};

// Checks the geometry before anything is sized from it.
LSEENDState stateFor(const LSEENDMetadata& metadata, std::optional<LSEENDState>& state) {
    metadata.validate();
    if (state) return std::move(*state);
    return LSEENDState(metadata);
}

}  // namespace

// state_ is declared first in the class, so stateFor validates the metadata before the other
// arrays are sized from it. The outputs are bound last, once every array exists.
LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(stateFor(metadata, state)),
      melFeatures_(MLMultiArray::make({1, metadata.melFrames(), metadata.nMels}, MLMultiArrayDataType::float32)),
      decoderMask_(MLMultiArray::make({metadata.chunkSize}, MLMultiArrayDataType::float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      MLMultiArrayDataType::float32, false)),
      chunkSize_(metadata.chunkSize) {
    refreshOutputBackings();
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    // The backings still point at the replaced arrays until this runs; without it the next
    // prediction would write its new state where nobody reads it.
    refreshOutputBackings();
}

void LSEENDInput::refreshOutputBackings() {
    auto& backings = predictionOptions_.outputBackings;
    backings["probs"] = outputProbs_;
    for (std::size_t i = 0; i < LSEENDState::arrayCount; ++i) backings[stateOutputs[i]] = state_.arrays()[i];
}

std::set<std::string> LSEENDInput::featureNames() const {
    std::set<std::string> names{"features", "valid_mask"};
    names.insert(stateInputs.begin(), stateInputs.end());
    return names;
}

std::optional<coreml::MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return coreml::MLFeatureValue(melFeatures_);
    if (name == "valid_mask") return coreml::MLFeatureValue(decoderMask_);
    for (std::size_t i = 0; i < LSEENDState::arrayCount; ++i) {
        if (name == stateInputs[i]) return coreml::MLFeatureValue(state_.arrays()[i]);
    }
    return std::nullopt;
}

void LSEENDInput::fill(MLMultiArray& array, std::span<const float> values) {
    const auto given = static_cast<std::int64_t>(values.size());
    if (given != array.count()) throw LSEENDError::inputSizeMismatch(given, array.count());
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(array.dataAs<float>(), values.data(), values.size_bytes());
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    // Both sizes are checked before anything is copied, so a refused call changes nothing.
    if (const auto given = static_cast<std::int64_t>(decoderMask.size()); given != decoderMask_->count())
        throw LSEENDError::inputSizeMismatch(given, decoderMask_->count());
    if (const auto given = static_cast<std::int64_t>(melFeatures.size()); given != melFeatures_->count())
        throw LSEENDError::inputSizeMismatch(given, melFeatures_->count());
    fill(*decoderMask_, decoderMask);
    fill(*melFeatures_, melFeatures);
    // A negative count would read rows before the output; one past the chunk reads nothing.
    const auto zeros = static_cast<std::int64_t>(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
    // With chunkSize 10 and a mask holding three zeros, an absent count gives 3, a given -2
    // becomes 0 and a given 12 becomes 10.
    warmupFrames_ = std::clamp<std::int64_t>(warmupFrames.value_or(zeros), 0, chunkSize_);
}

}  // namespace sonwright
