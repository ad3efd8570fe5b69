#pragma once
// The "vocab.json" of the offline recogniser families: token id to text piece, as a JSON
// array of strings (the element at index i is id i) or a JSON object whose names are decimal
// token ids (an optional sign; names that are not integers, or lie outside the 32-bit range,
// are skipped) and whose values are strings.
//
//     const auto vocabulary = FamilyVocabulary::load(folder);   // folder / "vocab.json"
//
// Stateless; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace sonwright {

struct FamilyVocabulary {
    FamilyVocabulary() = delete;

    using Vocabulary = std::unordered_map<int, std::string>;

    // Throws std::filesystem::filesystem_error when the file cannot be read, and
    // ASRError.processingFailed("Failed to parse vocab.json (expected array or dict)") for
    // broken JSON or any other shape (a number among the strings included).
    static Vocabulary load(const std::filesystem::path& folder);
    static Vocabulary parse(const std::string& text);

    // The id an object member's name gives: a decimal integer with an optional sign that fits
    // 64 bits, or nothing.
    static std::optional<std::int64_t> tokenId(const std::string& name);
};

}  // namespace sonwright
