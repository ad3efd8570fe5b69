#pragma once
// One custom vocabulary entry: a word or phrase that recognition should prefer when the audio
// supports it, with its aliases, weight, thresholds and token ids.
//
// A plain, immutable value; copies may be shared between threads. Every construction clamps
// a present minSimilarity to [0, 1] (NaN gives 0) and derives textLowercased from text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonwright {

class CustomVocabularyTerm {
public:
    CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                         std::optional<std::vector<std::string>> aliases = std::nullopt,
                         std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                         std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt,
                         std::optional<float> minSimilarity = std::nullopt);

    const std::string& text() const { return text_; }
    // Carried for consumers; the text format sets 10.
    const std::optional<float>& weight() const { return weight_; }
    // Never an empty list after loading.
    const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
    // Ids of a consuming recogniser's own vocabulary, carried unchanged.
    const std::optional<std::vector<std::int64_t>>& tokenIds() const { return tokenIds_; }
    // Ids in the auxiliary CTC model's vocabulary, encoded with the word-boundary mark.
    const std::optional<std::vector<std::int64_t>>& ctcTokenIds() const { return ctcTokenIds_; }
    // Overrides the context's minSimilarity; within [0, 1].
    const std::optional<float>& minSimilarity() const { return minSimilarity_; }
    // Full Unicode lower-case of text, without locale; never read from or written to a file.
    const std::string& textLowercased() const { return textLowercased_; }

    bool operator==(const CustomVocabularyTerm&) const = default;

    // From a JSON term object: "text" (string) required; "weight", "minSimilarity" (numbers),
    // "aliases" (strings), "tokenIds", "ctcTokenIds" (integers) optional, null meaning absent.
    // Throws nlohmann::json::exception for a missing "text", a wrong type or a non-integral id.
    static CustomVocabularyTerm fromJson(const nlohmann::json& object);
    // "text", then each present optional member in field order.
    nlohmann::ordered_json toJson() const;

private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<std::vector<std::int64_t>> tokenIds_;
    std::optional<std::vector<std::int64_t>> ctcTokenIds_;
    std::optional<float> minSimilarity_;
    std::string textLowercased_;
};

// The result of sanitising one term or alias text.
struct SanitizedVocabularyTerm {
    std::string sanitized;
    std::vector<std::string> warnings;
};

// Removes line breaks and white space other than U+0020 when the text holds a control or
// format character, and lists what looks suspicious: "contains control characters",
// "contains diacritics - consider adding ASCII alias", "contains numbers", "contains unusual
// characters" (in this order, each at most once). Never trims.
SanitizedVocabularyTerm sanitizeVocabularyTerm(std::string_view text);

}  // namespace sonwright
