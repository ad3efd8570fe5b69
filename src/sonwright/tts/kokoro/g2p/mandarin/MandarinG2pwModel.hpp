#pragma once
// Picks the readings of polyphonic characters from their context with the g2pW classifier:
// a BERT encoder that scores every reading of the polyphone catalog for one target character
// at a time.
//
//     MandarinG2pwModel g2pw(model, tokenizer, catalog, MandarinBertTokenizer::defaultMaxLength);
//     const auto readings = g2pw.disambiguate(characters, {2, 5});   // {2: "ㄒㄧㄥˊ", …}
//
// The model takes "input_ids", "attention_mask", "token_type_ids" (int32 [1, maxLength]) and
// "target_position" (int32 [1]) and gives "logits", one score per catalog label, read flat.
// Nothing changes after construction, so calls may run at once from several threads.

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sonwright/shared/KindedError.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinBertTokenizer.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

enum class MandarinG2pwInferenceErrorKind { missingOutput, shapeMismatch };

class MandarinG2pwModel {
public:
    class InferenceError : public KindedError<MandarinG2pwInferenceErrorKind> {
    public:
        // "g2pW model output '<name>' is missing"
        static InferenceError missingOutput(std::string name);
        // "g2pW shape mismatch: <text>"
        static InferenceError shapeMismatch(std::string text);
        // The output name or the mismatch text.
        const std::string& text() const noexcept { return detail(); }

    private:
        InferenceError(Kind kind, std::string description, std::string text)
            : KindedError(kind, std::move(description), std::move(text)) {}
    };

    // Stores the four values; no check and no model call. `model` must not be null.
    MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog, std::size_t maxLength);

    // The label chosen for each target index of `characters` (user-perceived characters):
    // the candidate of the character with the highest score, the first listed on a tie.
    // Targets outside the characters, cut off by the length limit or on a character the
    // catalog lacks get no entry. One encoding per call, one evaluation per target in order.
    // Throws InferenceError missingOutput("logits"), the runtime's errors unchanged; an error
    // ends the call without a result.
    std::map<std::ptrdiff_t, std::string> disambiguate(std::span<const std::string> characters,
                                                       std::span<const std::ptrdiff_t> targets) const;

    // `values` as an int32 array of `shape`; InferenceError shapeMismatch ("expected <count>
    // elements for shape [1, 512], got <n>") when they do not fill it.
    static std::shared_ptr<coreml::MLMultiArray> makeInt32Array(std::span<const std::int32_t> values,
                                                                const std::vector<std::int64_t>& shape);
    // Every element of `array` as a 32-bit float, in element order.
    static std::vector<float> flatten(const coreml::MLMultiArray& array);

    const MandarinBertTokenizer& tokenizer() const noexcept { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const noexcept { return catalog_; }
    std::size_t maxLength() const noexcept { return maxLength_; }

private:
    std::vector<float> runOne(const MandarinBertTokenizer::Encoded& encoded, std::int32_t targetPosition) const;

    std::shared_ptr<coreml::MLModel> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    std::size_t maxLength_;
};

}  // namespace sonwright
