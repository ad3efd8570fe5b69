/*
 * Turns token ids into a transcript and a detected language, and finds the tag id for a language
 * code. Decoding separates tag ids from text ids in one pass, hands the text ids to the base
 * vocabulary together, and then tidies the spaces. After construction nothing is modified, so
 * calls do not depend on one another.
 */
#include "sonwright/asr/nemotron/NemotronMultilingualTokenizer.hpp"

#include <utility>
#include <vector>

namespace sonwright {

namespace {

// Every run of two or more spaces (spaces only, not tabs) as one space.
std::string collapsingSpaceRuns(const std::string& text) {
    std::string collapsed;
    collapsed.reserve(text.size());
    for (const char c : text) {
        // Compares with the last character kept, not the last one read, so a run of any length
        // shrinks to its first space. A single leading or trailing space stays.
        if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
        collapsed.push_back(c);
    }
    return collapsed;
}

}  // namespace

std::string stripAngleBrackets(std::string_view piece) {
    // The length test comes first because front() and back() need a non-empty piece and size() - 2
    // must not wrap below zero.
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') {
        return std::string(piece.substr(1, piece.size() - 2));
    }
    return std::string(piece);
}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const std::int64_t> ids) const {
    std::vector<std::int64_t> kept;
    kept.reserve(ids.size());
    std::optional<std::string> detectedLanguage;
    for (const std::int64_t id : ids) {
        if (!langTagTokenIds_.contains(id)) {
            kept.push_back(id);
            continue;
        }
        if (detectedLanguage) continue;
        // A tag without a piece leaves the language unset, so the next tag gets its chance.
        if (const auto piece = base_.piece(id)) detectedLanguage = stripAngleBrackets(*piece);
    }
    return {collapsingSpaceRuns(base_.decode(kept)), std::move(detectedLanguage)};
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
    const std::string tag = "<" + std::string(language) + ">";
    // The set is walked in ascending order, so the lowest id wins if two tags share a piece. An id
    // without a piece compares unequal and is passed over.
    for (const std::int64_t id : langTagTokenIds_) {
        if (base_.piece(id) == tag) return id;
    }
    return std::nullopt;
}

}  // namespace sonwright
