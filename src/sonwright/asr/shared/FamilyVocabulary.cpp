/*
 * Reads a recogniser's vocabulary file and builds the map from token id to text piece. load brings
 * in the whole file and hands the text to parse, which takes ids from array positions or, through
 * tokenId, from object names. Failures to read surface as filesystem errors and unusable content
 * as ASRError, so callers can tell the two apart.
 */
#include "sonwright/asr/shared/FamilyVocabulary.hpp"

#include <charconv>
#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/JsonInput.hpp"
#include "sonwright/asr/shared/ASRError.hpp"

namespace sonwright {

namespace {

ASRError parseFailure() { return ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)"); }

}  // namespace

FamilyVocabulary::Vocabulary FamilyVocabulary::load(const std::filesystem::path& folder) {
    const auto path = folder / "vocab.json";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::filesystem::filesystem_error("Cannot read the vocabulary", path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::ostringstream text;
    // An empty file sets only the fail state of text, which is not tested; parse then receives an
    // empty string.
    text << file.rdbuf();
    if (file.bad()) {
        throw std::filesystem::filesystem_error("Cannot read the vocabulary", path, std::make_error_code(std::errc::io_error));
    }
    return parse(text.str());
}

FamilyVocabulary::Vocabulary FamilyVocabulary::parse(const std::string& text) {
    const auto json = platform::JsonInput::parseOrDiscarded(text);
    Vocabulary vocabulary;
    if (json.is_array()) {
        for (std::size_t id = 0; id < json.size(); ++id) {
            // One element that is not a string rejects the whole array; skipping it would leave an
            // id without a piece.
            if (!json[id].is_string()) throw parseFailure();
            vocabulary.emplace(static_cast<int>(id), json[id].get<std::string>());
        }
        return vocabulary;
    }
    if (!json.is_object()) throw parseFailure();
    for (const auto& [name, piece] : json.items()) {
        // The value is checked before the name, so {"x": 1} throws while {"x": "a"} is merely
        // skipped.
        if (!piece.is_string()) throw parseFailure();
        const auto id = tokenId(name);
        if (!id || *id < INT_MIN || *id > INT_MAX) continue;
        // Different names can give the same id, such as "7" and "+7"; the one visited later
        // replaces the earlier.
        vocabulary.insert_or_assign(static_cast<int>(*id), piece.get<std::string>());
    }
    return vocabulary;
}

std::optional<std::int64_t> FamilyVocabulary::tokenId(const std::string& name) {
    std::string_view digits = name;
    bool negative = false;
    // Only one sign is removed, so "+-5" fails the digit check below.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // std::from_chars accepts a minus but no plus, so only the minus is put back. Parsing it
    // together with the digits also lets the lowest 64-bit value through, whose magnitude alone
    // would overflow.
    const std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // Digits that overflow 64 bits give no id, and parse skips that member.
    if (error != std::errc{} || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

}  // namespace sonwright
