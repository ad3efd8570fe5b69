#pragma once
// The vocabulary of the multilingual streaming model: the streaming Tokenizer plus the ids of
// its language-tag tokens (pieces such as "<de>"). Decoding drops the tags and reports the
// language of the first one.
//
//     NemotronMultilingualTokenizer tokenizer(folder / "tokenizer.json", config.langTagTokenIds);
//     auto decoded = tokenizer.decode(ids);        // {"Guten Tag", "de"}
//     auto tag = tokenizer.langTagTokenId("de");   // the id whose piece is "<de>"
//
// Immutable once made: shared by several recognisers and read from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"

namespace sonwright {

struct NemotronMultilingualDecoded {
    std::string text;                             // the transcript without language tags
    std::optional<std::string> detectedLanguage;  // the first tag with a piece, brackets removed

    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

// A tag piece without its angle brackets: "<de>" gives "de", "<>" the empty text; a piece that
// does not both begin with "<" and end with ">" comes back whole.
std::string stripAngleBrackets(std::string_view piece);

class NemotronMultilingualTokenizer {
public:
    // Reads the vocabulary; throws Tokenizer::Error as Tokenizer does. The tag ids are not
    // checked against the vocabulary: a tag without a piece is still removed from text.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);

    // The text of the ids without their tags (runs of spaces collapsed to one) and the
    // language of the first tag that has a piece; later tags never replace it.
    NemotronMultilingualDecoded decode(std::span<const std::int64_t> ids) const;

    // The piece of one id, or nothing.
    std::optional<std::string> rawToken(std::int64_t id) const { return base_.piece(id); }

    // The tag id whose piece is "<" + language + ">", the code taken exactly as given (case
    // and "_" included); nothing when no tag carries it.
    std::optional<std::int64_t> langTagTokenId(std::string_view language) const;

    const Tokenizer& base() const { return base_; }
    const std::set<std::int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

private:
    Tokenizer base_;
    std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace sonwright
