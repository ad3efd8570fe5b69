#include "sonwright/tts/chatterbox/ChatterboxTokenizer.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/shared/FileBytes.hpp"
#include "sonwright/tts/shared/RankedBpe.hpp"

namespace sonwright {

namespace {

using Json = nlohmann::json;

struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};
using Vocabulary = std::unordered_map<std::string, std::int64_t, TokenHash, std::equal_to<>>;

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Root-locale (locale-independent) full case mappings.
std::string lowercased(std::string_view text) { return utf8(unicode(text).toLower(icu::Locale::getRoot())); }
std::string uppercased(std::string_view text) { return utf8(unicode(text).toUpper(icu::Locale::getRoot())); }

// A character is lower-case when its one scalar has the Lowercase property, or, for a
// cluster, when lower-casing leaves it as it is and upper-casing changes it.
bool isLowercaseCharacter(std::string_view character) {
    const icu::UnicodeString text = unicode(character);
    if (text.countChar32() == 1) return u_hasBinaryProperty(text.char32At(0), UCHAR_LOWERCASE) != 0;
    return lowercased(character) == character && uppercased(character) != character;
}

void replaceAll(std::string& text, std::string_view find, std::string_view replacement) {
    std::string result;
    std::size_t from = 0;
    for (std::size_t at = text.find(find); at != std::string::npos; at = text.find(find, from)) {
        result.append(text, from, at - from).append(replacement);
        from = at + find.size();
    }
    if (from == 0) return;
    result.append(text, from);
    text = std::move(result);
}

std::vector<ChatterboxTokenizer::AddedToken> readAddedTokens(const Json& root) {
    const auto list = root.find("added_tokens");
    if (list == root.end() || !list->is_array()) return {};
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
    return merges == model.end() ? BpeMergeRanks{} : BpeMergeRanks::fromMergeList(*merges);
}

// A stretch of the text between added tokens, or an added token's id.
struct Segment {
    std::string_view text;
    std::optional<std::int64_t> addedId;
};

}  // namespace

struct ChatterboxTokenizer::Index {
    struct SortedToken {
        AddedToken token;
        std::size_t characterCount = 0;
    };

    Vocabulary vocab;
    std::vector<AddedToken> addedTokens;  // longest first
    std::vector<std::size_t> addedTokenLengths;  // in characters, beside addedTokens
    BpeMergeRanks mergeRank;
    std::int64_t unkId = 1;
    std::unique_ptr<icu::RegexPattern> splitRegex;

    std::vector<Segment> splitAddedTokens(std::string_view text) const;
    void appendBpe(const icu::UnicodeString& word, std::vector<std::int64_t>& ids) const;
};

ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL) {
    const FileBytes file = readWholeFile(tokenizerJsonURL);
    const Json root = Json::parse(file.text());  // a syntax error passes through

    const auto model = root.is_object() ? root.find("model") : root.end();
    const auto vocab = model != root.end() && model->is_object() ? model->find("vocab") : root.end();
    if (model == root.end() || !model->is_object() || vocab == model->end() || !vocab->is_object()) {
        throw ChatterboxError::malformedAsset("tokenizer json missing model.vocab");
    }
    auto index = std::make_unique<Index>();
    index->vocab.reserve(vocab->size());
    for (const auto& [token, id] : vocab->items()) {
        const auto value = JsonNumbers::int64Value(id);
        if (!value) throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" + token + "'");
        index->vocab.insert_or_assign(token, *value);
    }

    std::vector<Index::SortedToken> sorted;
    for (auto& token : readAddedTokens(root)) {
        const std::size_t length = StringUtils::characterViews(token.content).size();
        sorted.push_back({std::move(token), length});
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.characterCount > b.characterCount; });
    for (auto& entry : sorted) {
        index->addedTokens.push_back(std::move(entry.token));
        index->addedTokenLengths.push_back(entry.characterCount);
    }

    index->mergeRank = readMerges(*model);
    if (const auto unknown = index->vocab.find(std::string_view("[UNK]")); unknown != index->vocab.end()) {
        index->unkId = unknown->second;
    }

    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    index->splitRegex.reset(icu::RegexPattern::compile(icu::UnicodeString(u"[\\w]+|[^\\w\\s]+"), 0, parseError, status));
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("cannot compile the tokenizer's split pattern: ") + u_errorName(status));
    }
    index_ = std::move(index);
}

ChatterboxTokenizer::~ChatterboxTokenizer() = default;

std::int64_t ChatterboxTokenizer::unkId() const { return index_->unkId; }

const std::vector<ChatterboxTokenizer::AddedToken>& ChatterboxTokenizer::addedTokens() const {
    return index_->addedTokens;
}

std::vector<Segment> ChatterboxTokenizer::Index::splitAddedTokens(std::string_view text) const {
    std::vector<Segment> segments;
    const auto characters = StringUtils::characterViews(text);
    const char* pendingStart = nullptr;  // the text gathered since the last added token
    const auto flush = [&](const char* end) {
        if (pendingStart != nullptr && end > pendingStart) {
            segments.push_back({std::string_view(pendingStart, static_cast<std::size_t>(end - pendingStart)), {}});
        }
        pendingStart = nullptr;
    };
    for (std::size_t i = 0; i < characters.size();) {
        const char* here = characters[i].data();
        std::optional<std::size_t> matched;
        // Added tokens are looked for only where a character "[" starts one.
        if (characters[i] == "[") {
            for (std::size_t t = 0; t < addedTokens.size() && !matched; ++t) {
                const std::size_t length = addedTokenLengths[t];
                if (length == 0 || i + length > characters.size()) continue;
                const auto& last = characters[i + length - 1];
                const std::string_view candidate(here, static_cast<std::size_t>(last.data() + last.size() - here));
                if (candidate == addedTokens[t].content) matched = t;
            }
        }
        if (!matched) {
            if (pendingStart == nullptr) pendingStart = here;
            ++i;
            continue;
        }
        flush(here);
        segments.push_back({{}, addedTokens[*matched].id});
        i += addedTokenLengths[*matched];
    }
    flush(text.data() + text.size());
    return segments;
}

void ChatterboxTokenizer::Index::appendBpe(const icu::UnicodeString& word, std::vector<std::int64_t>& ids) const {
    std::vector<std::string> symbols;  // one per code point
    for (int32_t i = 0; i < word.length();) {
        const UChar32 scalar = word.char32At(i);
        symbols.push_back(utf8(icu::UnicodeString(scalar)));
        i += U16_LENGTH(scalar);
    }
    mergeRank.merge(symbols);
    for (const auto& symbol : symbols) {
        const auto found = vocab.find(std::string_view(symbol));
        ids.push_back(found == vocab.end() ? unkId : found->second);
    }
}

std::vector<std::int64_t> ChatterboxTokenizer::encode(std::string_view text, std::string_view languageId) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    icu::UnicodeString lowered = unicode(text).toLower(icu::Locale::getRoot());
    const icu::UnicodeString decomposed = U_SUCCESS(status) ? nfkd->normalize(lowered, status) : lowered;
    std::string marked = "[" + lowercased(languageId) + "]" + utf8(U_SUCCESS(status) ? decomposed : lowered);
    replaceAll(marked, " ", "[SPACE]");

    std::vector<std::int64_t> ids;
    for (const auto& segment : index_->splitAddedTokens(marked)) {
        if (segment.addedId) {
            ids.push_back(*segment.addedId);
            continue;
        }
        const icu::UnicodeString stretch = unicode(segment.text);
        UErrorCode matchStatus = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(index_->splitRegex->matcher(stretch, matchStatus));
        if (U_FAILURE(matchStatus)) continue;
        while (matcher->find(matchStatus) && U_SUCCESS(matchStatus)) {
            const int32_t start = matcher->start(matchStatus);
            const int32_t end = matcher->end(matchStatus);
            index_->appendBpe(icu::UnicodeString(stretch, start, end - start), ids);
        }
    }
    return ids;
}

void ChatterboxTokenizer::validate(std::int64_t embeddingRows) const {
    const std::string bound = "outside 0..<" + std::to_string(embeddingRows);
    const auto outside = [embeddingRows](std::int64_t id) { return id < 0 || id >= embeddingRows; };
    // The first offender by token, so the message does not depend on the table's hashing.
    const std::pair<const std::string, std::int64_t>* offender = nullptr;
    for (const auto& entry : index_->vocab) {
        if (outside(entry.second) && (offender == nullptr || entry.first < offender->first)) offender = &entry;
    }
    if (offender != nullptr) {
        throw ChatterboxError::malformedAsset("tokenizer vocab id " + std::to_string(offender->second) + " for '" +
                                              offender->first + "' " + bound);
    }
    for (const auto& token : index_->addedTokens) {
        if (outside(token.id)) {
            throw ChatterboxError::malformedAsset("tokenizer added-token id " + std::to_string(token.id) + " for '" +
                                                  token.content + "' " + bound);
        }
    }
    if (outside(index_->unkId)) {
        throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(index_->unkId) + " out of range");
    }
}

std::string ChatterboxTokenizer::puncNorm(std::string_view text) {
    if (text.empty()) return "You need to add some text for me to talk.";

    const auto characters = StringUtils::characterViews(text);
    std::string capitalised;
    if (isLowercaseCharacter(characters.front())) {
        capitalised = uppercased(characters.front());
        capitalised.append(text.substr(characters.front().size()));
    } else {
        capitalised = text;
    }

    // White space collapsed to single spaces, both ends trimmed.
    std::string result;
    bool pendingSpace = false;
    for (const auto character : StringUtils::characterViews(capitalised)) {
        if (StringUtils::isWhitespaceCharacter(character)) {
            pendingSpace = !result.empty();
            continue;
        }
        if (pendingSpace) result += ' ';
        pendingSpace = false;
        result.append(character);
    }

    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> replacements = {{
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
    for (const auto& [find, replacement] : replacements) replaceAll(result, find, replacement);

    while (!result.empty() && result.back() == ' ') result.pop_back();
    if (result.empty()) return ".";
    static constexpr std::array<std::string_view, 10> enders = {".",      ",",      "!",      "?",      "-",
                                                                "\u3001", "\uFF0C", "\u3002", "\uFF1F", "\uFF01"};
    const bool ended = std::any_of(enders.begin(), enders.end(),
                                   [&](std::string_view ender) { return result.ends_with(ender); });
    if (!ended) result += '.';
    return result;
}

}  // namespace sonwright
