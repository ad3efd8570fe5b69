/*
 * Turns text into token ids with byte-level BPE. The constructor reads the vocabulary, merge rules
 * and added tokens into one index, which the other methods only read. Encoding first splits out
 * added tokens, cuts the remaining stretches into pieces by a regular expression, maps each byte
 * of a piece to a printable character, merges these by rank and looks the results up. Normalising
 * the punctuation is a separate static step that the caller applies before encoding.
 */
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoTokenizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "platform/JsonInput.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/chatterbox/ChatterboxAddedTokens.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxPunctuation.hpp"
#include "sonwright/tts/chatterbox/ChatterboxVocabulary.hpp"
#include "sonwright/tts/shared/FileBytes.hpp"
#include "sonwright/tts/shared/RankedBpe.hpp"

namespace sonwright {

namespace {

using Json = nlohmann::json;

// GPT-2's pre-tokenization: contractions (case-sensitive), letters, digits and other runs,
// each with one leading space, then runs of white space.
constexpr char16_t splitPattern[] =
    u"'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

using chatterbox::Vocabulary;

// A JSON object of token → integer id, named by its file in errors.
std::vector<std::pair<std::string, std::int64_t>> readIdObject(const std::filesystem::path& file) {
    const FileBytes bytes = readWholeFile(file);
    const auto name = file.filename().string();
    const Json root = platform::JsonInput::parse(bytes.text(), [&](const std::string& reason) {  // a syntax error passes through
        throw ChatterboxError::malformedAsset(name + ": " + reason);
    });
    if (!root.is_object()) throw ChatterboxError::malformedAsset(name + ": not an object");
    std::vector<std::pair<std::string, std::int64_t>> entries;
    for (const auto& [token, id] : root.items()) {
        const auto value = JsonNumbers::int64Value(id);
        if (!value) {
            throw ChatterboxError::malformedAsset(name + ": non-integer id for '" + platform::JsonInput::shorten(token) + "'");
        }
        entries.emplace_back(token, *value);
    }
    return entries;
}

// A rule's rank is its place among the lines kept, so comments and blank lines use up no number:
// "#version", "a b", an empty line and "c d" give ranks 0 and 1. Reordering the file changes the
// tokenization.
BpeMergeRanks readMerges(const std::filesystem::path& file) {
    const FileBytes bytes = readWholeFile(file);
    const auto text = bytes.text();
    if (!UnicodeText::isValidUTF8(text)) {
        throw ChatterboxError::malformedAsset(file.filename().string() + ": not UTF-8 text");
    }
    BpeMergeRanks ranks;
    int rank = 0;
    std::size_t from = 0;
    while (from < text.size()) {
        auto end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(from, end - from);
        // For a last line without a line feed this goes one past the size, which ends the loop.
        from = end + 1;
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);  // CR LF line ends
        if (line.empty() || line.starts_with('#')) continue;
        ranks.setRank(std::string(line), rank++);
    }
    return ranks;
}

}  // namespace

// The compiled pattern is shared by all calls, while the matcher, which carries the position of a
// search, is created anew in each pieces() call.
struct ChatterboxNanoTokenizer::Index {
    Vocabulary vocab;
    ChatterboxAddedTokens added;
    BpeMergeRanks mergeRank;
    std::unique_ptr<icu::RegexPattern> splitRegex;
};

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL,
                                                 const std::filesystem::path& mergesURL,
                                                 const std::filesystem::path& addedTokensURL) {
    auto index = std::make_unique<Index>();
    for (auto& [token, id] : readIdObject(vocabURL)) index->vocab.insert_or_assign(std::move(token), id);
    index->mergeRank = readMerges(mergesURL);
    std::vector<ChatterboxAddedTokens::Token> tokens;
    for (auto& [content, id] : readIdObject(addedTokensURL)) tokens.push_back({std::move(content), id});
    index->added = ChatterboxAddedTokens(std::move(tokens));

    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    index->splitRegex.reset(icu::RegexPattern::compile(icu::UnicodeString(splitPattern), 0, parseError, status));
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("cannot compile the tokenizer's split pattern: ") + u_errorName(status));
    }
    // Assigned last, so an exception in any earlier step frees the partly built index and no
    // tokenizer comes into being.
    index_ = std::move(index);
}

// Defined here because Index is an incomplete type outside this file, and destroying it needs the
// full definition.
ChatterboxNanoTokenizer::~ChatterboxNanoTokenizer() = default;

// Splits "Hello there  you" (two spaces before the last word) into "Hello", " there", " " and "
// you": a run of white space gives up its last space to the word after it. Merging happens within
// a piece, so these borders also limit which tokens can form.
std::vector<std::string> ChatterboxNanoTokenizer::pieces(std::string_view text) const {
    std::vector<std::string> result;
    // ICU counts in UTF-16 units, so the match offsets below are valid for this string and not for
    // the UTF-8 input. Invalid UTF-8 bytes become replacement characters here.
    const auto stretch = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(index_->splitRegex->matcher(stretch, status));
    if (U_FAILURE(status)) return result;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        std::string piece;
        icu::UnicodeString(stretch, start, end - start).toUTF8String(piece);
        result.push_back(std::move(piece));
    }
    return result;
}

std::vector<std::int64_t> ChatterboxNanoTokenizer::encode(std::string_view text) const {
    const auto& byteCharacters = gpt2ByteCharacters();
    std::vector<std::int64_t> ids;
    for (const auto& segment : index_->added.split(text)) {
        // An added token goes straight to its id; its text is neither split nor merged.
        if (segment.addedId) {
            ids.push_back(*segment.addedId);
            continue;
        }
        for (const auto& piece : pieces(segment.text)) {
            std::vector<std::string> symbols;
            symbols.reserve(piece.size());
            // Works on bytes, not characters: "é" is two bytes and starts as the two symbols "Ã"
            // and "©". The cast is needed because char may be signed, and a byte from 0x80 up
            // would then give a negative index.
            for (const char byte : piece) symbols.push_back(byteCharacters[static_cast<unsigned char>(byte)]);
            index_->mergeRank.merge(symbols);
            for (const auto& symbol : symbols) {
                // A symbol missing from the vocabulary adds no id; there is no unknown token, so
                // the result can be shorter than the list of symbols.
                if (const auto found = index_->vocab.find(std::string_view(symbol)); found != index_->vocab.end()) {
                    ids.push_back(found->second);
                }
            }
        }
    }
    return ids;
}

// Meant to run once after loading, with the row count of the text embedding table that the ids
// from encode() will index.
void ChatterboxNanoTokenizer::validate(std::int64_t embeddingRows) const {
    chatterbox::validateIds(index_->vocab, index_->added, embeddingRows, "");
}

std::string ChatterboxNanoTokenizer::puncNorm(std::string_view text) {
    // Only a text of length zero gets this sentence, which is then spoken like any other and
    // returned without normalising. A text made of spaces goes through the rules below.
    if (text.empty()) return "You need to add some text for me to talk.";
    static constexpr std::array<ChatterboxPunctuation::Replacement, 9> replacements = {{
        {"\u2026", ", "},
        {":", ","},
        {"\u2014", "-"},
        {"\u2013", "-"},
        {" ,", ","},
        {"\u201C", "\""},
        {"\u201D", "\""},
        {"\u2018", "'"},
        {"\u2019", "'"},
    }};
    static constexpr std::array<std::string_view, 5> enders = {".", "!", "?", "-", ","};
    return ChatterboxPunctuation::normalize(text, replacements, enders, "");
}

}  // namespace sonwright
