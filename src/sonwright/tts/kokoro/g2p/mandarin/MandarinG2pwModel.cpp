/*
 * Picks a reading for each requested character by scoring its catalog candidates with a Core ML
 * model. disambiguate encodes the character sequence once, then runOne evaluates the model per
 * target with the same three token rows and a different target position, and flatten turns the
 * logits into plain floats. A candidate number indexes both the scores and the catalog's labels,
 * so the model's output order and the catalog must agree. Targets that cannot be resolved are
 * skipped, whereas a thrown error discards the readings collected so far.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinG2pwModel.hpp"

#include <cstring>
#include <limits>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"

namespace sonwright {

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(std::string name) {
    return {Kind::missingOutput, "g2pW model output '" + name + "' is missing", name};
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(std::string text) {
    return {Kind::shapeMismatch, "g2pW shape mismatch: " + text, text};
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, std::size_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::shared_ptr<coreml::MLMultiArray> MandarinG2pwModel::makeInt32Array(std::span<const std::int32_t> values,
                                                                        const std::vector<std::int64_t>& shape) {
    // Starts at 1 as the neutral value of a product, so {1, 512} gives 512 and a shape holding a 0
    // gives 0.
    std::int64_t count = 1;
    std::string dims;
    for (const auto d : shape) {
        count *= d;
        dims += (dims.empty() ? "" : ", ") + std::to_string(d);
    }
    // This check keeps the block copy below within the array, whose size comes from the shape and
    // not from the values.
    if (count != static_cast<std::int64_t>(values.size())) {
        throw InferenceError::shapeMismatch("expected " + std::to_string(count) + " elements for shape [" + dims +
                                            "], got " + std::to_string(values.size()));
    }
    auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::int32);
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

std::vector<float> MandarinG2pwModel::flatten(const coreml::MLMultiArray& array) {
    // A negative count becomes zero before the cast, which would otherwise turn it into a huge
    // vector size.
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(array.count(), 0));
    std::vector<float> values(count);
    // Strides may leave padding between rows: shape [2, 3] is contiguous with strides [3, 1], but
    // with [4, 1] a block copy would pick up a padding element after the first row. Such arrays,
    // and other element types, take the slower loop, which reads and converts one element at a
    // time.
    const bool contiguous = array.strides() == coreml::MLMultiArray::contiguousStrides(array.shape());
    if (contiguous && array.dataType() == coreml::MLMultiArrayDataType::float32 && count > 0) {
        std::memcpy(values.data(), array.dataPointer(), count * sizeof(float));
        return values;
    }
    for (std::size_t i = 0; i < count; ++i) values[i] = array.value(static_cast<std::int64_t>(i)).floatValue();
    return values;
}

std::vector<float> MandarinG2pwModel::runOne(const MandarinBertTokenizer::Encoded& encoded,
                                             std::int32_t targetPosition) const {
    // The row length comes from the input ids alone, so a mask or type row of another length ends
    // in a shapeMismatch.
    const std::vector<std::int64_t> row{1, static_cast<std::int64_t>(encoded.inputIds.size())};
    const coreml::MLDictionaryFeatureProvider inputs{
        {"input_ids", makeInt32Array(encoded.inputIds, row)},
        {"attention_mask", makeInt32Array(encoded.attentionMask, row)},
        {"token_type_ids", makeInt32Array(encoded.tokenTypeIds, row)},
        {"target_position", makeInt32Array(std::span<const std::int32_t>(&targetPosition, 1), {1})},
    };
    const auto outputs = model_->prediction(inputs);
    const auto logits = outputs->multiArray("logits");
    if (!logits) throw InferenceError::missingOutput("logits");
    return flatten(*logits);
}

std::map<std::ptrdiff_t, std::string> MandarinG2pwModel::disambiguate(std::span<const std::string> characters,
                                                                      std::span<const std::ptrdiff_t> targets) const {
    std::map<std::ptrdiff_t, std::string> chosen;
    // With nothing to resolve, both the tokenizer and the model are left alone.
    if (targets.empty()) return chosen;
    const auto encoded = tokenizer_.encode(characters, maxLength_);
    const auto& labels = catalog_.labels();
    for (const auto target : targets) {
        if (target < 0) continue;
        const auto index = static_cast<std::size_t>(target);
        // The first test guards characters, the second the token positions, which can be fewer
        // when the length limit cuts the text.
        if (index >= characters.size() || index >= encoded.tokenPositionForChar.size()) continue;
        const auto* candidates = catalog_.candidates(characters[index]);
        if (candidates == nullptr || candidates->empty()) continue;

        const auto scores = runOne(encoded, static_cast<std::int32_t>(encoded.tokenPositionForChar[index]));
        // The earlier candidate wins a tie, NaN never wins, candidates beyond the scores are
        // ignored, and without any score the first candidate stands.
        auto best = candidates->front();
        // For candidates {7, 3} with scores 0.2 and 0.9, 7 is taken first and 3 then replaces it,
        // so labels[3] is the reading.
        float bestScore = -std::numeric_limits<float>::infinity();
        for (const auto k : *candidates) {
            if (k < scores.size() && scores[k] > bestScore) {
                best = k;
                bestScore = scores[k];
            }
        }
        // A winning number beyond the label list gives the target no entry. For a repeated target,
        // emplace keeps the entry already there.
        if (best < labels.size()) chosen.emplace(target, labels[best]);
    }
    return chosen;
}

}  // namespace sonwright
