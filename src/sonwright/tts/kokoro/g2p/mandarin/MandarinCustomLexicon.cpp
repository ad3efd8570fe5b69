/*
 * Turns user-written pronunciations into a checked word table and finds the longest word at a
 * position in a text. load reads a file for parse, parse splits lines into token strings, and
 * fromTokenStrings converts them before the constructor stores them. Words are kept in
 * Normalization Form C and compared byte for byte, so longestMatch needs its characters in that
 * form too. The constructor does not check tokens; that happens on the way through
 * fromTokenStrings.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.hpp"

#include <algorithm>
#include <unordered_set>

#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivFiles.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.hpp"

namespace sonwright {
namespace {

constexpr std::string_view prefix = "MandarinCustomLexicon: ";

RozuriZivError failure(const std::string& message) {
    return RozuriZivError::inputProcessingFailed(std::string(prefix) + message);
}

// The bopomofo symbols of the vocabulary, the tone digits and the kept punctuation.
const std::unordered_set<std::string>& allowedBopomofoCharSet() {
    // Built once, from a copy of the symbols. The erhua mark needs no extra entry because it is
    // also the symbol of the final er.
    static const std::unordered_set<std::string> set = [] {
        auto all = MandarinBopomofoMap::symbols();
        for (const char digit : {'1', '2', '3', '4', '5'}) all.emplace(1, digit);
        all.insert(MandarinBopomofoMap::allowedPunctuation().begin(), MandarinBopomofoMap::allowedPunctuation().end());
        return all;
    }();
    return set;
}

// The fields of `line` between runs of white space (the Unicode White_Space property).
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    std::size_t at = 0;
    for (const auto character : StringUtils::characterViews(line)) {
        if (StringUtils::isWhitespaceCharacter(character)) {
            // Nothing is added when no character stands between two white spaces. In "重庆  chong2"
            // the first space ends the field of bytes 0 to 5; at the second, start and at are both
            // 7.
            if (at > start) result.push_back(line.substr(start, at - start));
            start = at + character.size();
        }
        at += character.size();
    }
    if (at > start) result.push_back(line.substr(start, at - start));
    return result;
}

MandarinCustomLexicon::Token convert(const std::string& word, const std::string& token) {
    if (token.empty()) throw failure("'" + word + "' has an empty token");
    if (token.front() == '@') {
        const std::string_view rest = std::string_view(token).substr(1);
        if (rest.empty()) throw failure("'" + word + "' has a bare '@' token");
        for (const auto character : StringUtils::characterViews(rest)) {
            if (!allowedBopomofoCharSet().contains(std::string(character))) {
                throw failure("'" + word + "' bopomofo token contains char '" + std::string(character) +
                              "' that is not in the v1.1-zh vocab");
            }
        }
        return MandarinCustomLexicon::Bopomofo{std::string(rest)};
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable) {
        throw failure("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
    }
    // The result is thrown away: the call only proves that the syllable can be written, so a bad
    // one is reported here together with its word. The base ng, for example, leaves the final g,
    // which has no symbol.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
        throw failure("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
    }
    return *syllable;
}

}  // namespace

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) {
    for (auto& [word, tokens] : entries) {
        auto key = StringUtils::nfc(word);
        // Counts characters, not bytes, because longestMatch steps by characters. Words that
        // become equal in Normalization Form C leave one entry, that of whichever is visited last.
        maxKeyCharCount_ = std::max(maxKeyCharCount_, StringUtils::characterViews(key).size());
        entries_.insert_or_assign(std::move(key), std::move(tokens));
    }
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

MandarinCustomLexicon MandarinCustomLexicon::fromTokenStrings(
    const std::map<std::string, std::vector<std::string>>& entries) {
    Entries converted;
    for (const auto& [word, tokens] : entries) {
        if (word.empty()) throw failure("empty word");
        if (tokens.empty()) throw failure("'" + word + "' has no tokens");
        std::vector<Token> list;
        list.reserve(tokens.size());
        for (const auto& token : tokens) list.push_back(convert(word, token));
        converted.emplace(word, std::move(list));
    }
    return MandarinCustomLexicon(std::move(converted));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::map<std::string, std::vector<std::string>> entries;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The last line sets start to size + 1, which ends the loop. The empty rest after a final
        // line feed is still visited and skipped as blank.
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        // Counted before blank and comment lines are skipped, so messages give the line's place in
        // the text.
        ++lineNumber;
        // A file with CR LF ends reads like one with LF ends.
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto trimmed = UnicodeText::trimmingWhitespace(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const auto parts = fields(trimmed);
        if (parts.size() < 2) {
            throw failure("line " + std::to_string(lineNumber) + " has no tokens: '" + std::string(trimmed) + "'");
        }
        // Normalised before the duplicate check; otherwise two equivalent spellings would pass it
        // and the constructor would silently fold them into one.
        const auto word = StringUtils::nfc(parts.front());
        if (entries.contains(word)) {
            throw failure("duplicate word '" + std::string(parts.front()) + "' on line " + std::to_string(lineNumber));
        }
        entries.emplace(word, std::vector<std::string>(parts.begin() + 1, parts.end()));
    }
    return fromTokenStrings(entries);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
    const auto bytes = RozuriZivFiles::readWhole(file);
    if (!UnicodeText::isValidUTF8(bytes)) throw failure("file is not valid UTF-8 at " + file.string());
    return parse(bytes);
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(std::span<const std::string> characters,
                                                                                std::size_t start) const {
    if (entries_.empty() || start >= characters.size()) return std::nullopt;
    std::string key;
    // Starts with what the text and the longest word allow and shrinks by one: with 3 characters
    // left and a longest word of 4 it tries 3, 2, 1. The check above keeps the subtraction from
    // wrapping. The returned pointer refers into entries_, so it must not outlive this lexicon.
    for (auto length = std::min(characters.size() - start, maxKeyCharCount_); length > 0; --length) {
        key.clear();
        for (std::size_t i = 0; i < length; ++i) key += characters[start + i];
        if (const auto found = entries_.find(key); found != entries_.end()) return Match{length, &found->second};
    }
    return std::nullopt;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    auto entries = entries_;
    for (const auto& [word, tokens] : other.entries_) entries.insert_or_assign(word, tokens);
    // Goes through the constructor so that maxKeyCharCount_ is worked out for the joined words; a
    // smaller, stale value would hide longer words from longestMatch.
    return MandarinCustomLexicon(std::move(entries));
}

}  // namespace sonwright
