#pragma once
// The transducer vocabulary (token id to text piece) and its file reader.
//
// A piece that begins a word starts with "▁" (U+2581) or a space. An id without a piece reads
// as the empty piece wherever pieces are compared. The file is UTF-8 JSON, either an array of
// strings indexed by token id, or an object from decimal token id to string.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace sonwright {

class AppLogger;

// Keyed like TokenLanguageFilter and ASRConstants take it; ids beyond the 32-bit range never name
// a model token.
using AsrVocabulary = std::unordered_map<int, std::string>;

// The piece of `id`, or null when the vocabulary has none.
const std::string* findPiece(const AsrVocabulary& vocabulary, std::int64_t id);

struct AsrVocabularyFile {
    // Reads one vocabulary file. Pieces are kept exactly as written; object members whose
    // names are not decimal integers (or lie outside the 32-bit range) are dropped. Throws AsrModelsError.modelNotFound when the
    // file is missing, loadingFailed("Vocabulary parsing failed") when it cannot be read or
    // parsed, loadingFailed("Vocabulary file has unexpected format") for JSON of another shape.
    static AsrVocabulary parse(const std::filesystem::path& path, const AppLogger& logger);

    // The id an object member's name gives: a decimal integer with an optional sign that fits
    // 64 bits, or nothing.
    static std::optional<std::int64_t> tokenId(const std::string& name);

    // Whether every id from 0 to blankId − 1 has a piece.
    static bool coversEveryTokenBelow(const AsrVocabulary& vocabulary, std::int64_t blankId);
};

}  // namespace sonwright
