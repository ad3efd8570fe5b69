#include "sonwright/itn/TextNormalizer.hpp"

#include <algorithm>
#include <bitset>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sonwright/asr/parakeet/ASRResult.hpp"
#include "sonwright/itn/RuleBasedLexicalTagger.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/Utf8.hpp"
#include "textnorm/nemo.h"

namespace sonwright {

namespace {

constexpr std::uint32_t defaultWindow = 16;

// Marks a recogniser may write against a word («period,», «"dot"»); the engine cuts them off.
bool isEdgeMark(char c) {
    switch (c) {
        case '!': case '"': case '(': case ')': case ',': case '.': case ':':
        case ';': case '?': case '[': case ']': case '`': case '{': case '}':
            return true;
        default:
            return false;
    }
}

// The word without the marks typed against it, and where it starts in the word.
std::pair<std::size_t, std::string_view> coreOf(std::string_view word) {
    std::size_t begin = 0;
    std::size_t end = word.size();
    while (begin < end && isEdgeMark(word[begin])) ++begin;
    while (end > begin && isEdgeMark(word[end - 1])) --end;
    return {begin, word.substr(begin, end - begin)};
}

// Words the engine reads as symbols that are ordinary words just as often.
bool isAmbiguousWord(std::string_view word) {
    static const std::unordered_set<std::string_view> ambiguousWords{
        "period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent",
    };
    return ambiguousWords.contains(textnorm::lowercase(word));
}

// Takes a string the library returned and releases it; nothing for NULL.
std::optional<std::string> takeLibraryString(char* result) {
    if (result == nullptr) return std::nullopt;
    std::string text(result);
    nemo_free_string(result);
    return text;
}

// Private-use characters stand in for hidden words. Only those the text does not hold are
// taken, so restoring never touches a character the caller wrote.
class Placeholders {
public:
    explicit Placeholders(std::string_view text) {
        for (std::size_t offset = 0; offset < text.size();) {
            const char32_t cp = textnorm::utf8::decode(text, offset);
            if (cp >= first && cp <= last) used_.set(cp - first);
        }
    }

    // The next free placeholder, or nothing when the text holds every one.
    std::optional<std::string> next() {
        while (next_ <= last && used_.test(next_ - first)) ++next_;
        if (next_ > last) return std::nullopt;
        std::string placeholder;
        textnorm::utf8::append(placeholder, next_++);
        return placeholder;
    }

private:
    static constexpr char32_t first = 0xE000;
    static constexpr char32_t last = 0xF8FF;
    std::bitset<last - first + 1> used_;
    char32_t next_ = first;
};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

struct TextNormalizer::MaskedText {
    std::string text;
    // Placeholder and the word it hides.
    std::vector<std::pair<std::string, std::string>> restore;
};

TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

TextNormalizer::TextNormalizer() : TextNormalizer(std::make_shared<const RuleBasedLexicalTagger>()) {}

TextNormalizer::TextNormalizer(std::shared_ptr<const LexicalTagger> tagger) : tagger_(std::move(tagger)) {}

TextNormalizer::~TextNormalizer() = default;

TextNormalizer::MaskedText TextNormalizer::maskAmbiguousWords(const std::string& text) const {
    // Each word and where it starts in the text.
    std::vector<std::pair<std::size_t, std::string_view>> words;
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = std::min(text.find(' ', begin), text.size());
        if (end > begin) words.emplace_back(begin, std::string_view(text).substr(begin, end - begin));
        begin = end + 1;
    }
    const auto ambiguous = [](const auto& word) { return isAmbiguousWord(coreOf(word.second).second); };
    if (std::none_of(words.begin(), words.end(), ambiguous)) return {text, {}};

    MaskedText masked;
    Placeholders placeholders(text);
    for (const auto& [at, word] : words) {
        if (!masked.text.empty()) masked.text += ' ';
        // A mark typed against the word stays visible: «period,» hides only "period". The
        // tagger is asked about this occurrence of the word, not an earlier one.
        const auto [coreAt, core] = coreOf(word);
        if (words.size() > 1 && isAmbiguousWord(core) &&
            tagger_->lexicalClass(text, at + coreAt) != LexicalTagger::LexicalClass::other) {
            if (auto placeholder = placeholders.next()) {
                masked.text.append(word.substr(0, coreAt)).append(*placeholder).append(word.substr(coreAt + core.size()));
                masked.restore.emplace_back(std::move(*placeholder), std::string(core));
                continue;
            }
        }
        masked.text += word;
    }
    return masked;
}

std::string TextNormalizer::normalizeMasked(const std::string& text, std::uint32_t maxSpanTokens) const {
    // Text the engine will refuse is not masked; it comes back unchanged all the same.
    const bool maskable = textnorm::utf8::isValid(text);
    MaskedText masked = maskable ? maskAmbiguousWords(text) : MaskedText{text, {}};
    auto result = takeLibraryString(nemo_normalize_sentence_with_options(masked.text.c_str(), 0, maxSpanTokens, 0));
    if (!result) return text;
    for (const auto& [placeholder, word] : masked.restore) replaceAll(*result, placeholder, word);
    return *result;
}

std::string TextNormalizer::normalize(const std::string& text) const {
    return takeLibraryString(nemo_normalize(text.c_str())).value_or(text);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
    return normalizeMasked(text, defaultWindow);
}

std::string TextNormalizer::normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const {
    return normalizeMasked(text, maxSpanTokens);
}

std::string TextNormalizer::tnNormalize(const std::string& text) const {
    return takeLibraryString(nemo_tn_normalize(text.c_str())).value_or(text);
}

std::string TextNormalizer::tnNormalizeSentence(const std::string& text) const {
    return takeLibraryString(nemo_tn_normalize_sentence(text.c_str())).value_or(text);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = normalizeSentence(result.text);
    if (text == result.text) return result;
    ASRResult normalized = result;
    normalized.text = std::move(text);
    normalized.performanceMetrics.reset();
    return normalized;
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
    nemo_add_rule(spoken.c_str(), written.c_str());
}

bool TextNormalizer::removeRule(const std::string& spoken) const { return nemo_remove_rule(spoken.c_str()); }

void TextNormalizer::clearRules() const { nemo_clear_rules(); }

std::size_t TextNormalizer::ruleCount() const { return nemo_rule_count(); }

std::optional<std::string> TextNormalizer::version() const {
    const char* version = nemo_version();
    if (version == nullptr) return std::nullopt;
    return std::string(version);
}

}  // namespace sonwright
