/*
 * Finds and loads the model bundles, picks the greatest logit of a row and stores the tokens a
 * decoder has produced. In a decode loop these parts form a cycle: the model reads the filled part
 * of a TokenRow, greedyToken picks from the last row of its logits, and the caller appends the
 * choice. The arrays a TokenRow hands out look into its own storage, so a later append after clear
 * overwrites what they show.
 */
#include "sonwright/tts/g2p/NeuralG2PSupport.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "coreml/MLModelConfiguration.hpp"
#include "platform/Environment.hpp"
#include "sonwright/tts/shared/TtsCacheDirectory.hpp"

namespace sonwright {

namespace {

// The strict comparison keeps the earlier index on a tie: 0.5, 2, 2 gives 1. When no value exceeds
// the starting minus infinity, index 0 stands.
template <typename Read>
std::int32_t argmax(std::int64_t count, Read read) {
    float best = -std::numeric_limits<float>::infinity();
    std::int32_t bestIndex = 0;
    for (std::int64_t j = 0; j < count; ++j) {
        const float value = read(j);
        if (value > best) {  // false for NaN, so a NaN is never chosen
            best = value;
            bestIndex = static_cast<std::int32_t>(j);
        }
    }
    return bestIndex;
}

}  // namespace

std::filesystem::path NeuralG2PSupport::modelFolder() { return TtsCacheDirectory::ensure() / "Models" / "kokoro"; }

bool NeuralG2PSupport::isContinuousIntegration() { return platform::Environment::get("CI").has_value(); }

std::optional<std::string> NeuralG2PSupport::missingBundleMessage(const std::filesystem::path& folder,
                                                                 std::string_view fileName) {
    const std::filesystem::path bundle = folder / fileName;
    // With an error code, exists returns false instead of throwing, so a path that cannot be
    // examined is reported as not found too.
    std::error_code unknown;
    if (std::filesystem::exists(bundle, unknown)) return std::nullopt;
    return std::string(fileName) + " not found at " + bundle.string();
}

std::shared_ptr<coreml::MLModel> NeuralG2PSupport::loadOnCpu(const std::filesystem::path& bundle) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    return coreml::MLModel::load(bundle, configuration);
}

std::optional<std::int32_t> NeuralG2PSupport::greedyToken(const coreml::MLMultiArray& logits, std::int64_t row) {
    const auto& shape = logits.shape();
    if (shape.size() != 3 || shape[0] < 1 || row < 0 || row >= shape[1]) return std::nullopt;
    const std::int64_t vocabularySize = shape[2];
    if (vocabularySize == 0) return 0;
    const std::int64_t first[] = {0, row, 0};
    // The row is read through its offset and stride because the runtime may pad its outputs: with
    // a stride of 2, the values lie at start, start + 2, start + 4.
    const std::int64_t start = logits.storageOffset(first);
    const std::int64_t stride = logits.strides()[2];
    switch (logits.dataType()) {
        case coreml::MLMultiArrayDataType::float32: {
            const float* values = logits.dataAs<float>() + start;
            return argmax(vocabularySize, [&](std::int64_t j) { return values[j * stride]; });
        }
        case coreml::MLMultiArrayDataType::float16: {
            const auto* values = logits.dataAs<coreml::Float16>() + start;
            return argmax(vocabularySize, [&](std::int64_t j) { return values[j * stride].toFloat(); });
        }
        default:
            // Other element types are read one at a time through the array's own indexing and
            // compared as 32-bit floats.
            return argmax(vocabularySize, [&](std::int64_t j) { return logits.value({0, row, j}).floatValue(); });
    }
}

// data_ is taken from storage_, so storage_ must stay declared before it: members are initialised
// in declaration order.
TokenRow::TokenRow(std::int64_t capacity)
    : storage_(coreml::MLMultiArray::make({1, capacity}, coreml::MLMultiArrayDataType::int32)),
      data_(storage_->dataAs<std::int32_t>()) {}

void TokenRow::append(std::int32_t token) {
    // Checked before the write, so a full row stays unchanged when this throws.
    if (count_ >= storage_->count()) throw std::length_error("TokenRow is full");
    data_[count_++] = token;
}

std::shared_ptr<coreml::MLMultiArray> TokenRow::prefix(std::int64_t count) const {
    // The last stride of 1 places element [0, i] at position i of the storage.
    return coreml::MLMultiArray::view(*storage_, 0, {1, count}, {count, 1});
}

}  // namespace sonwright
