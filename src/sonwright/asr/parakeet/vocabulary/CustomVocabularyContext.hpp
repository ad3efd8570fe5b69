#pragma once
// A loaded custom vocabulary: its terms in file order and the matching thresholds, read from a
// JSON document or a line-oriented text list.
//
//     auto context = CustomVocabularyContext::loadVocabularyFile("terms.txt");
//
// JSON file: {"alpha", "terms": [{"text", "weight", "aliases", "tokenIds", "ctcTokenIds",
// "minSimilarity"}], "minCtcScore", "minSimilarity", "minCombinedConfidence", "minTermLength"};
// only "terms" and each term's "text" are required. Text file: one term per line, "term:
// alias, alias", blank lines and lines starting with "#" skipped. A plain value; loaders keep
// no state and may run on any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sonwright/asr/parakeet/ctc/CtcModels.hpp"
#include "sonwright/asr/parakeet/vocabulary/ContextBiasingConstants.hpp"
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyTerm.hpp"

namespace sonwright {

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    std::int64_t minTermLength = 3;

    bool operator==(const CustomVocabularyContext&) const = default;

    // The JSON reader. Terms are sanitised (warnings logged under "CustomVocabulary"); a term
    // empty after sanitising is dropped with a warning. Throws std::filesystem::filesystem_error
    // when the file cannot be read and nlohmann::json::exception for malformed or mistyped JSON;
    // no partial vocabulary is returned.
    static CustomVocabularyContext load(const std::filesystem::path& location);
    // The text reader; logs nothing. Throws std::filesystem::filesystem_error when the file
    // cannot be read or is not valid UTF-8. A leading byte-order mark is not part of the text.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& location);
    // JSON when the first byte other than space, tab, CR and LF is "{", the text reader otherwise.
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& location);

    // Fetches (when missing) and loads the variant's CTC models from their default folder,
    // reads the vocabulary file at `path` (relative to the current folder), and gives every
    // term the CTC token ids of its text with the word-boundary mark (ids from the file are
    // replaced, "tokenIds" dropped). Passes on the first error of the download, the model
    // load, the vocabulary read or the tokenizer load (CtcTokenizer::Error).
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                          CtcModelVariant variant,
                                                                          const CtcModelHub& hub = CtcModelHub::hubClient());

    // The root object: "alpha", "terms", then each threshold.
    nlohmann::ordered_json toJson() const;
};

}  // namespace sonwright
