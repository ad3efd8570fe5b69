/*
 * Turns text into token ids in two steps that the caller chains: puncNorm tidies the punctuation,
 * then encode tags, normalises, splits and merges. The constructor parses the JSON once into an
 * Index holding the vocabulary, added tokens, merge ranks and compiled split pattern. After that
 * encode only reads the Index and keeps its working state in local variables. Added tokens are cut
 * out first and give their ids directly; the stretches between them go through the split pattern
 * and then appendBpe. Loading doesn't compare ids with the embedding table, so validate has to run
 * before the ids are used as row numbers.
 */
#include "sonwright/tts/chatterbox/ChatterboxTokenizer.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include "platform/JsonInput.hpp"
#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"
#include "sonwright/tts/chatterbox/ChatterboxAddedTokens.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxPunctuation.hpp"
#include "sonwright/tts/chatterbox/ChatterboxVocabulary.hpp"
#include "sonwright/tts/shared/FileBytes.hpp"
#include "sonwright/tts/shared/RankedBpe.hpp"

namespace sonwright {

namespace {

using Json = nlohmann::json;

using chatterbox::Vocabulary;

std::vector<ChatterboxTokenizer::AddedToken> readAddedTokens(const Json& root) {
    const auto list = root.find("added_tokens");
    if (list == root.end() || !list->is_array()) return {};
    // One element that isn't an object empties the whole list without an error, whereas an object
    // lacking a string content or an integer id throws below.
    if (!std::all_of(list->begin(), list->end(), [](const Json& element) { return element.is_object(); })) return {};
    std::vector<ChatterboxTokenizer::AddedToken> tokens;
    for (const auto& element : *list) {
        const auto content = element.find("content");
        const auto id = element.find("id");
        const auto idValue = id == element.end() ? std::nullopt : JsonNumbers::int64Value(*id);
        if (content == element.end() || !content->is_string() || !idValue) {
            throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
        }
        tokens.push_back({content->get<std::string>(), *idValue});
    }
    return tokens;
}

BpeMergeRanks readMerges(const Json& model) {
    const auto merges = model.find("merges");
    // Without a merge list the ranks are empty, which is not an error.
    return merges == model.end() ? BpeMergeRanks{} : BpeMergeRanks::fromMergeList(*merges);
}

}  // namespace

struct ChatterboxTokenizer::Index {
    Vocabulary vocab;
    ChatterboxAddedTokens added;
    std::vector<AddedToken> addedTokens;  // the same, longest first, as the interface gives them
    BpeMergeRanks mergeRank;
    // Stands when the vocabulary has no "[UNK]" entry; validate checks it separately for that
    // reason.
    std::int64_t unkId = 1;
    std::unique_ptr<icu::RegexPattern> splitRegex;

    void appendBpe(const icu::UnicodeString& word, std::vector<std::int64_t>& ids) const;
};

ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL) {
    const FileBytes file = readWholeFile(tokenizerJsonURL);
    const Json root = platform::JsonInput::parse(file.text(), [&](const std::string& reason) {  // a syntax error passes through
        throw ChatterboxError::malformedAsset(tokenizerJsonURL.filename().string() + ": " + reason);
    });

    // A root that isn't an object, or a missing model, is represented by root.end(), so both cases
    // meet in the one check below.
    const auto model = root.is_object() ? root.find("model") : root.end();
    const auto vocab = model != root.end() && model->is_object() ? model->find("vocab") : root.end();
    // The order of these tests matters: vocab comes from model->find only if model exists and is
    // an object, and iterators of different JSON values must not be compared. The first two tests
    // stop the third from running otherwise.
    if (model == root.end() || !model->is_object() || vocab == model->end() || !vocab->is_object()) {
        throw ChatterboxError::malformedAsset("tokenizer json missing model.vocab");
    }
    auto index = std::make_unique<Index>();
    index->vocab.reserve(vocab->size());
    for (const auto& [token, id] : vocab->items()) {
        const auto value = JsonNumbers::int64Value(id);
        if (!value) {
            throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" +
                                                  platform::JsonInput::shorten(token) + "'");
        }
        index->vocab.insert_or_assign(token, *value);
    }

    std::vector<ChatterboxAddedTokens::Token> tokens;
    for (auto& token : readAddedTokens(root)) tokens.push_back({std::move(token.content), token.id});
    index->added = ChatterboxAddedTokens(std::move(tokens));
    // Copied back from the added tokens' own list rather than from the JSON, so addedTokens()
    // gives the order that list keeps.
    for (const auto& token : index->added.tokens()) index->addedTokens.push_back({token.content, token.id});

    index->mergeRank = readMerges(*model);
    if (const auto unknown = index->vocab.find(std::string_view("[UNK]")); unknown != index->vocab.end()) {
        index->unkId = unknown->second;
    }

    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    // White space matches neither branch and is dropped: "it's ok!" gives "it", "'", "s", "ok",
    // "!". ICU counts combining marks as word characters, so an "e" and the accent that NFKD split
    // from it stay in one run.
    index->splitRegex.reset(icu::RegexPattern::compile(icu::UnicodeString(u"[\\w]+|[^\\w\\s]+"), 0, parseError, status));
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("cannot compile the tokenizer's split pattern: ") + u_errorName(status));
    }
    // The Index becomes const here, once it is complete; a throw earlier in the constructor leaves
    // no tokenizer behind.
    index_ = std::move(index);
}

// Defined here because unique_ptr needs the complete Index to delete it, and the header only
// declares that type.
ChatterboxTokenizer::~ChatterboxTokenizer() = default;

std::int64_t ChatterboxTokenizer::unkId() const { return index_->unkId; }

const std::vector<ChatterboxTokenizer::AddedToken>& ChatterboxTokenizer::addedTokens() const {
    return index_->addedTokens;
}

void ChatterboxTokenizer::Index::appendBpe(const icu::UnicodeString& word, std::vector<std::int64_t>& ids) const {
    std::vector<std::string> symbols;  // one per code point
    for (int32_t i = 0; i < word.length();) {
        const UChar32 scalar = word.char32At(i);
        symbols.push_back(utf8String(icu::UnicodeString(scalar)));
        // Advances by one or two UTF-16 units, so a surrogate pair becomes one symbol instead of
        // two halves.
        i += U16_LENGTH(scalar);
    }
    mergeRank.merge(symbols);
    for (const auto& symbol : symbols) {
        const auto found = vocab.find(std::string_view(symbol));
        // The unknown id is given once per symbol left after merging, not once per word, so the
        // known parts of a word keep their ids.
        ids.push_back(found == vocab.end() ? unkId : found->second);
    }
}

std::vector<std::int64_t> ChatterboxTokenizer::encode(std::string_view text, std::string_view languageId) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    // The root locale keeps the result independent of the machine's language settings.
    // Lower-casing comes before NFKD, so capitals that the decomposition itself yields, such as
    // "TM" from "™", stay capitals.
    icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot());
    const icu::UnicodeString decomposed = U_SUCCESS(status) ? nfkd->normalize(lowered, status) : lowered;
    // The tag goes on after lower-casing and NFKD: "Bonjour !" in "fr" becomes "[fr]bonjour !". If
    // ICU reported a failure, the lower-cased text is used undecomposed instead of throwing.
    std::string marked = "[" + UnicodeCharacter::lowercased(languageId) + "]" + utf8String(U_SUCCESS(status) ? decomposed : lowered);
    // Has to follow the lower-casing, which would turn the marker into "[space]". It also follows
    // NFKD, which makes a plain space of a no-break space, so that is marked too. The example
    // becomes "[fr]bonjour[SPACE]!".
    ChatterboxPunctuation::replaceAll(marked, " ", "[SPACE]");

    std::vector<std::int64_t> ids;
    for (const auto& segment : index_->added.split(marked, "[")) {
        if (segment.addedId) {
            ids.push_back(*segment.addedId);
            continue;
        }
        const icu::UnicodeString stretch = icu::UnicodeString::fromUTF8(segment.text);
        UErrorCode matchStatus = U_ZERO_ERROR;
        // The matcher refers to stretch without copying it, so stretch must outlive it. Each
        // segment gets its own matcher because a matcher holds the search position, while the
        // shared pattern is only read.
        std::unique_ptr<icu::RegexMatcher> matcher(index_->splitRegex->matcher(stretch, matchStatus));
        // A segment whose matcher can't be made adds no ids; the others are still encoded.
        if (U_FAILURE(matchStatus)) continue;
        while (matcher->find(matchStatus) && U_SUCCESS(matchStatus)) {
            const int32_t start = matcher->start(matchStatus);
            const int32_t end = matcher->end(matchStatus);
            // The offsets count UTF-16 units, and this constructor takes a start and a length,
            // hence end - start.
            index_->appendBpe(icu::UnicodeString(stretch, start, end - start), ids);
        }
    }
    return ids;
}

void ChatterboxTokenizer::validate(std::int64_t embeddingRows) const {
    chatterbox::validateIds(index_->vocab, index_->added, embeddingRows, "tokenizer ");
    // The default id 1 may belong to no vocabulary entry, so validateIds alone could miss it: with
    // an empty vocabulary and one row, 1 is out of range.
    if (index_->unkId < 0 || index_->unkId >= embeddingRows) {
        throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(index_->unkId) + " out of range");
    }
}

std::string ChatterboxTokenizer::puncNorm(std::string_view text) {
    // Only the empty string takes this path; text made of white space goes on to normalize.
    if (text.empty()) return "You need to add some text for me to talk.";
    // The element counts of both arrays are written out and must change with the lists: too small
    // a count doesn't compile, too large a one adds default entries at the end.
    static constexpr std::array<ChatterboxPunctuation::Replacement, 12> replacements = {{
        {"...", ", "},
        {"\u2026", ", "},
        {":", ","},
        {" - ", ", "},
        {";", ", "},
        {"\u2014", "-"},
        {"\u2013", "-"},
        {" ,", ","},
        {"\u201C", "\""},
        {"\u201D", "\""},
        {"\u2018", "'"},
        {"\u2019", "'"},
    }};
    static constexpr std::array<std::string_view, 10> enders = {".",      ",",      "!",      "?",      "-",
                                                                "\u3001", "\uFF0C", "\u3002", "\uFF1F", "\uFF01"};
    return ChatterboxPunctuation::normalize(text, replacements, enders, ".");
}

}  // namespace sonwright
