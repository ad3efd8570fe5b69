/*
 * Turns the JSON of a byte-level BPE tokenizer into lookup tables once, then maps text to token
 * ids with them. The constructor fills a local Index with vocabulary, merge ranks, added tokens
 * and the compiled split pattern, and hands it over as the last step. From then on the Index is
 * const. encode makes its own ICU matcher and buffers on each call, cuts the text with the
 * pattern, rewrites each piece as byte characters, merges these and looks up the results.
 */
#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "platform/JsonInput.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/tts/shared/FileBytes.hpp"
#include "sonwright/tts/shared/RankedBpe.hpp"

namespace sonwright {

namespace {

using Json = nlohmann::json;
using TokenizerError = NeuTtsBpeTokenizer::TokenizerError;

// The pattern of one pre-tokenizer object: a "Split" whose "pattern" holds a string "Regex".
std::optional<std::string> patternOf(const Json& preTokenizer) {
    if (!preTokenizer.is_object()) return std::nullopt;
    const auto type = preTokenizer.find("type");
    const auto pattern = preTokenizer.find("pattern");
    if (type == preTokenizer.end() || *type != "Split" || pattern == preTokenizer.end() || !pattern->is_object()) {
        return std::nullopt;
    }
    const auto regex = pattern->find("Regex");
    if (regex == pattern->end() || !regex->is_string()) return std::nullopt;
    return regex->get<std::string>();
}

// Collects the added tokens leniently: a missing list gives an empty map and a malformed entry is
// skipped, so neither stops the load. When two entries share the same content, the later id wins.
NeuTtsBpeTokenizer::Ids readAddedTokens(const Json& root) {
    NeuTtsBpeTokenizer::Ids tokens;
    const auto list = root.find("added_tokens");
    if (list == root.end() || !list->is_array()) return tokens;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        const auto content = entry.find("content");
        const auto id = entry.find("id");
        if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
        if (const auto value = JsonNumbers::int64Value(*id)) tokens.insert_or_assign(content->get<std::string>(), *value);
    }
    return tokens;
}

}  // namespace

// Everything read from the file, defined here so that the header needs neither ICU nor the merge
// table. The constructor fills it and the other methods only read it.
struct NeuTtsBpeTokenizer::Index {
    Ids vocab;
    Ids addedTokens;
    BpeMergeRanks mergeRank;
    std::unique_ptr<icu::RegexPattern> splitRegex;
    std::filesystem::path file;  // named when the file's split pattern trips a limit
};

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL) {
    const FileBytes file = readWholeFile(tokenizerJsonURL);
    const Json root = platform::JsonInput::parse(file.text(), [&](const std::string& reason) {
        throw TokenizerError::malformedTokenizerJson(tokenizerJsonURL.string() + ": " + reason);
    });
    if (!root.is_object()) throw TokenizerError::malformedTokenizerJson("root is not an object");

    auto index = std::make_unique<Index>();
    const auto model = root.find("model");
    const bool hasModel = model != root.end() && model->is_object();
    // Without a model object, root.end() is just a placeholder of the right type. The test below
    // must therefore check hasModel first, since model may then be an end iterator that must not
    // be dereferenced.
    const auto vocab = hasModel ? model->find("vocab") : root.end();
    if (!hasModel || vocab == model->end() || !vocab->is_object()) {
        throw TokenizerError::malformedTokenizerJson("missing model.vocab");
    }
    index->vocab.reserve(vocab->size());
    for (const auto& [piece, id] : vocab->items()) {
        if (const auto value = JsonNumbers::int64Value(id)) index->vocab.insert_or_assign(piece, *value);
    }
    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw TokenizerError::malformedTokenizerJson("missing model.merges");
    // Both vocab and merges are required, unlike added_tokens and the split pattern, which have
    // fallbacks.
    index->mergeRank = BpeMergeRanks::fromMergeList(*merges);
    index->addedTokens = readAddedTokens(root);

    const std::string pattern = extractSplitPattern(root).value_or(std::string(defaultSplitPattern));
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    // compile returns a pattern the caller owns, so reset takes it at once. A pattern that does
    // not compile is reported here, at construction, and not at the first encode.
    index->splitRegex.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status)) {
        throw TokenizerError::malformedTokenizerJson("invalid split pattern: " + std::string(u_errorName(status)) +
                                                     " at offset " + std::to_string(parseError.offset));
    }
    index->file = tokenizerJsonURL;
    index_ = std::move(index);
}

// Defined here because unique_ptr needs the complete Index to destroy it, and the header only
// declares that type.
NeuTtsBpeTokenizer::~NeuTtsBpeTokenizer() = default;

const NeuTtsBpeTokenizer::Ids& NeuTtsBpeTokenizer::vocab() const { return index_->vocab; }
const NeuTtsBpeTokenizer::Ids& NeuTtsBpeTokenizer::addedTokens() const { return index_->addedTokens; }

// Tries the pre_tokenizer object itself, then its list in order, one level deep; the first usable
// Split wins. A "Sequence" holding a Split and a "ByteLevel" entry thus gives the Split's Regex.
std::optional<std::string> NeuTtsBpeTokenizer::extractSplitPattern(const Json& root) {
    const auto preTokenizer = root.find("pre_tokenizer");
    if (preTokenizer == root.end() || !preTokenizer->is_object()) return std::nullopt;
    if (auto pattern = patternOf(*preTokenizer)) return pattern;
    const auto list = preTokenizer->find("pretokenizers");
    if (list == preTokenizer->end() || !list->is_array()) return std::nullopt;
    for (const auto& entry : *list) {
        if (auto pattern = patternOf(entry)) return pattern;
    }
    return std::nullopt;
}

// Integer division, so a text under 64 units gets just the base of 100, and one of 6,400 units
// gets 100 + 100 = 200.
std::int32_t NeuTtsBpeTokenizer::splitTimeLimit(std::int32_t textLength) {
    return splitTimeBase + textLength / splitTextPerTimeUnit;
}

std::vector<std::int64_t> NeuTtsBpeTokenizer::encode(std::string_view text) const {
    std::vector<std::int64_t> ids;
    if (text.empty()) return ids;
    const auto& byteChars = gpt2ByteCharacters();
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to the string without copying it, so unicode must outlive it. The matcher
    // holds the changing match state, which is why each call needs its own while the compiled
    // pattern is shared.
    const std::unique_ptr<icu::RegexMatcher> matcher(index_->splitRegex->matcher(unicode, status));
    if (U_FAILURE(status)) return ids;
    // The pattern comes from the file: one that backtracks without end is stopped by ICU's
    // step budget (counted, not timed, so the outcome does not depend on the machine) and its
    // backtracking stack limit.
    matcher->setTimeLimit(splitTimeLimit(unicode.length()), status);
    matcher->setStackLimit(splitStackLimit, status);
    std::vector<std::string> symbols;
    std::string piece;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        // An empty match yields no piece; find moves on by itself after one, so the loop still
        // advances. After a failed status, the next find returns false and ends the loop.
        if (U_FAILURE(status) || end <= start) continue;
        piece.clear();
        // toUTF8String appends, so without the clear above, piece would still hold the previous
        // text.
        icu::UnicodeString(unicode, start, end - start).toUTF8String(piece);
        symbols.clear();
        symbols.reserve(piece.size());
        // One symbol per byte, not per character: "é" is the bytes 0xC3 0xA9 and starts as two
        // symbols, from entries 195 and 169. The cast matters where char is signed, as such bytes
        // would otherwise give a negative index.
        for (const char byte : piece) symbols.push_back(byteChars[static_cast<unsigned char>(byte)]);
        index_->mergeRank.merge(symbols);
        for (const auto& symbol : symbols) {
            if (const auto found = index_->vocab.find(symbol); found != index_->vocab.end()) ids.push_back(found->second);
        }
    }
    // find reports a tripped limit only through status, so it is checked after the loop. Throwing
    // discards the ids gathered so far, so the caller never gets the ids of a text cut short by a
    // limit.
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
        throw TokenizerError::malformedTokenizerJson(
            index_->file.string() + ": the split pattern " +
            (status == U_REGEX_TIME_OUT ? "ran past its step budget" : "ran past its backtracking stack") + " on a text of " +
            std::to_string(unicode.length()) + " UTF-16 units");
    }
    return ids;
}

}  // namespace sonwright
