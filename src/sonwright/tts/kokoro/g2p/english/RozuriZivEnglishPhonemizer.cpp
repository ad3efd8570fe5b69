/*
 * Turns English text into a phoneme string by splitting it into words and punctuation and
 * resolving each word through a chain of sources. Apostrophes are unified first, because the
 * splitter and the possessive rules recognise only the straight form. Each word then passes
 * through the custom lexicon, letter-name overrides, dictionaries, initialism spelling, and
 * compound and possessive rules, and reaches the caller's fallback last. The compound and
 * possessive rules call the word resolver again on smaller parts. The object's tables are only
 * read, and the fallback is passed in with each call.
 */
#include "sonwright/tts/kokoro/g2p/english/RozuriZivEnglishPhonemizer.hpp"

#include <algorithm>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivScalars.hpp"
#include "sonwright/tts/shared/EnglishTextNormalizer.hpp"

namespace sonwright {

namespace {

using Characters = std::vector<std::string>;

const AppLogger& logger() {
    static const AppLogger instance("RozuriZivEnglishPhonemizer");
    return instance;
}

const std::unordered_set<std::string>& voicelessNonSibilants() {
    static const std::unordered_set<std::string> set{"p", "t", "k", "f", "θ"};
    return set;
}

const std::unordered_set<std::string>& sibilants() {
    static const std::unordered_set<std::string> set{"s", "z", "ʃ", "ʒ", "ʧ", "ʤ"};
    return set;
}

const std::unordered_set<std::string>& knownLeadingApostropheWords() {
    // Entries are lower case with a straight apostrophe, the form in which the lookup builds its
    // candidate.
    static const std::unordered_set<std::string> set{"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    return set;
}

bool isLetterOrNumber(const std::string& character) {
    return UnicodeCharacter::isLetter(character) || UnicodeCharacter::isNumber(character);
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text += separator;
        text += pieces[i];
    }
    return text;
}

std::string concatenated(const RozuriZivEnglishPhonemizer::Tokens& tokens) { return joined(tokens, ""); }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The word without its last two characters, when that leaves a base not ending in "'".
std::optional<std::string> possessiveBase(const std::string& word) {
    const auto characters = StringUtils::characters(word);
    if (characters.size() < 2) return std::nullopt;
    std::string base;
    for (std::size_t i = 0; i + 2 < characters.size(); ++i) base += characters[i];
    // "dog's" gives "dog". A bare "'s" leaves nothing and "dog''s" would leave "dog'", so both are
    // refused.
    if (base.empty() || endsWith(base, "'")) return std::nullopt;
    return base;
}

// The possessive ending after a pronunciation's last character.
std::string withPossessiveSuffix(const std::string& phonemes) {
    // The pronunciation must not be empty, which both callers check first. A final "t" takes "s",
    // a final "ʃ" takes "ᵻz", and other endings such as "g" or a vowel take "z".
    const auto last = StringUtils::characters(phonemes).back();
    if (voicelessNonSibilants().contains(last)) return phonemes + "s";
    if (sibilants().contains(last)) return phonemes + "ᵻz";
    return phonemes + "z";
}

// Whether the apostrophe at `index` begins one of the known words such as "'twas".
bool startsKnownLeadingApostropheWord(const Characters& characters, std::size_t index) {
    if (index + 1 >= characters.size() || !UnicodeCharacter::isLetter(characters[index + 1])) return false;
    std::string run;
    // The whole run of letters is collected before comparing, so "'twas" matches but "'twasn" does
    // not.
    for (std::size_t i = index + 1; i < characters.size() && UnicodeCharacter::isLetter(characters[i]); ++i) {
        run += characters[i];
    }
    return knownLeadingApostropheWords().contains("'" + UnicodeCharacter::lowercased(run));
}

bool isAsciiCapital(const std::string& character) {
    // The size is in bytes, so an accented capital such as "É", which takes more than one byte in
    // UTF-8, does not count.
    return character.size() == 1 && character[0] >= 'A' && character[0] <= 'Z';
}

}  // namespace

RozuriZivEnglishPhonemizer::RozuriZivEnglishPhonemizer(std::unordered_map<std::string, Tokens> wordToPhonemes,
                                                       std::unordered_map<std::string, Tokens> caseSensitiveWordToPhonemes,
                                                       std::unordered_map<std::string, std::string> customLexicon,
                                                       std::unordered_set<std::string> allowedPunctuation)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      customLexicon_(std::move(customLexicon)),
      allowedPunctuation_(std::move(allowedPunctuation)) {}

// A word that cannot be resolved is left out and the rest goes on, but an exception from the
// fallback ends the whole call. Blank input, and input that yields no output at all, throw.
std::string RozuriZivEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback) const {
    const std::string trimmed(UnicodeText::trimmingWhitespaceAndNewlines(text));
    if (trimmed.empty()) throw RozuriZivError::inputProcessingFailed("(empty input)");
    std::vector<std::string> pieces;
    for (const auto& token : splitWords(normalizeApostrophes(trimmed))) {
        if (token.empty()) continue;
        const auto characters = StringUtils::characters(token);
        // A lone hyphen arrives here too, because the splitter treats hyphens as word characters.
        // It is kept only if it is among the allowed punctuation.
        if (characters.size() == 1 && !isLetterOrNumber(characters.front())) {
            if (!allowedPunctuation_.contains(token)) continue;
            // Punctuation is glued to the piece before it, so a comma follows its word without a
            // space. With nothing before it, it starts its own piece and the next word is
            // separated from it by a space.
            if (pieces.empty()) {
                pieces.push_back(token);
            } else {
                pieces.back() += token;
            }
            continue;
        }
        if (auto phonemes = resolveWord(token, true, fallback)) pieces.push_back(std::move(*phonemes));
    }
    auto result = joined(pieces, " ");
    if (result.empty()) throw RozuriZivError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    return result;
}

std::string RozuriZivEnglishPhonemizer::normalizeApostrophes(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const auto& scalar : rozuriZivScalars(text)) {
        if (scalar.valid && (scalar.value == U'\u2019' || scalar.value == U'\u2018' || scalar.value == U'\u02BC')) {
            result += '\'';
        } else {
            // Everything else is copied as its original bytes, so invalid UTF-8 passes through
            // unchanged.
            result.append(text.substr(scalar.start, scalar.length));
        }
    }
    return result;
}

// Whitespace separates words and is dropped, while other symbols become tokens of their own.
// "Don't 'twas (dogs')" gives "Don't", "'twas", "(", "dogs", "'" and ")".
std::vector<std::string> RozuriZivEnglishPhonemizer::splitWords(std::string_view text) {
    const auto characters = StringUtils::characters(text);
    std::vector<std::string> output;
    std::string word;
    const auto endWord = [&] {
        // The exchange leaves the word empty for the next one, and the test before it keeps runs
        // of spaces from producing empty tokens.
        if (!word.empty()) output.push_back(std::exchange(word, {}));
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto& c = characters[i];
        if (UnicodeCharacter::isWhitespace(c)) {
            endWord();
        } else if (isLetterOrNumber(c) || c == "-") {
            word += c;
        } else if (c == "'") {
            // An apostrophe stays inside a word only between word characters. One at the start is
            // kept for the known contractions alone; otherwise it ends the current word and stands
            // by itself as a quote mark.
            const bool inner = i + 1 < characters.size() && isLetterOrNumber(characters[i + 1]);
            if (!word.empty() && inner) {
                word += c;
            } else if (word.empty() && startsKnownLeadingApostropheWord(characters, i)) {
                word += c;
            } else {
                endWord();
                output.push_back(c);
            }
        } else {
            endWord();
            output.push_back(c);
        }
    }
    endWord();
    return output;
}

// Produces the looser spelling used as a second attempt in lookups and as the fallback's input:
// "Well-Known" becomes "wellknown", while "Don't" becomes "don't". Combining marks are kept, so
// decomposed accents survive.
std::string RozuriZivEnglishPhonemizer::normalizeKey(std::string_view word) {
    const auto lowered = UnicodeCharacter::lowercased(word);
    std::string key;
    for (const auto& scalar : rozuriZivScalars(lowered)) {
        const char32_t c = scalar.value;
        if (scalar.valid && (c == U'\'' || UnicodeCharacter::isLetterOrMark(c) || UnicodeCharacter::isDecimalDigit(c))) {
            // The offsets belong to the lowercased text, not to the argument, because lowercasing
            // can change byte lengths.
            key.append(lowered, scalar.start, scalar.length);
        }
    }
    return key;
}

// The first source that answers wins, so the order of the steps decides the pronunciation. With
// allowFallback off, a word unknown to the tables and rules gives nothing.
std::optional<std::string> RozuriZivEnglishPhonemizer::resolveWord(const std::string& word, bool allowFallback,
                                                                   const Fallback& fallback) const {
    const auto key = normalizeKey(word);
    const auto lowered = UnicodeCharacter::lowercased(word);
    if (!customLexicon_.empty()) {
        // The exact spelling is tried before the normalised key, so an entry for one
        // capitalisation can differ from the general one.
        if (const auto found = customLexicon_.find(word); found != customLexicon_.end()) return found->second;
        if (const auto found = customLexicon_.find(key); found != customLexicon_.end()) return found->second;
    }
    if (EnglishInitialisms::letterNameOverrides().contains(word)) {
        // Overrides come before the dictionary so that a listed word is spelled out even when the
        // dictionary has it. If a letter has no entry, the search simply goes on.
        if (auto spelled = spellAsLetterNames(word)) return spelled;
        logger().warning("Letter-name override '" + word +
                         "' unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
    }
    if (auto found = lookupMisakiWord(word)) return found;
    const auto characters = StringUtils::characters(word);
    // This runs after the dictionary, so a capitalised word with an entry is read as that entry.
    // An unlisted "XQJ" is spelled out; a single capital, six or more letters, or a word with
    // digits moves on to the later steps.
    if (characters.size() >= 2 && characters.size() <= 5 && std::all_of(characters.begin(), characters.end(), isAsciiCapital)) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
    }
    // This must precede the hyphen split. With "mother-in-law" in the dictionary,
    // "mother-in-law's" takes the pronunciation of the whole compound plus the ending; the split
    // would resolve "mother", "in" and "law's" separately.
    if (auto found = resolveWholeCompoundPossessive(word, lowered)) return found;
    if (word.find('-') != std::string::npos) {
        if (auto found = resolveHyphenatedCompound(word, allowFallback, fallback)) return found;
    }
    if (auto found = resolvePossessive(word, lowered, fallback)) return found;
    // An empty key, as from "--", leaves nothing to pronounce. Otherwise the fallback receives the
    // normalised key, not the word as written.
    if (!allowFallback || key.empty()) return std::nullopt;
    std::optional<Tokens> tokens;
    try {
        // A missing fallback function is treated like one that returns nothing: the word is logged
        // and skipped.
        tokens = fallback ? fallback(key) : std::nullopt;
    } catch (const std::exception& error) {
        logger().warning("G2P failed on word '" + key + "': " + error.what());
        throw;
    }
    if (!tokens || tokens->empty()) {
        logger().warning("G2P returned nil for word '" + key + "' — skipping");
        return std::nullopt;
    }
    return concatenated(*tokens);
}

std::optional<std::string> RozuriZivEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word,
                                                                                 bool allowFallback,
                                                                                 const Fallback& fallback) const {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= word.size()) {
        // The minimum turns "not found" into the word's length, so the last part is taken and the
        // next start lies past the end, which stops the loop. Empty parts are dropped: "-foo--bar"
        // gives "foo" and "bar".
        const auto end = std::min(word.find('-', start), word.size());
        if (end > start) parts.push_back(word.substr(start, end - start));
        start = end + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    std::vector<std::string> phonemes;
    for (const auto& part : parts) {
        // The parts contain no hyphen, so this recursion cannot split them again.
        auto resolved = resolveWord(part, allowFallback, fallback);
        // One unresolved part abandons the split, and the caller goes on to its remaining steps
        // with the whole word.
        if (!resolved || resolved->empty()) return std::nullopt;
        phonemes.push_back(std::move(*resolved));
    }
    return joined(phonemes, " ");
}

std::optional<std::string> RozuriZivEnglishPhonemizer::resolvePossessive(const std::string& word,
                                                                         const std::string& lowered,
                                                                         const Fallback& fallback) const {
    if (StringUtils::characters(lowered).size() <= 2 || !endsWith(lowered, "'s")) return std::nullopt;
    const auto base = possessiveBase(word);
    if (!base) return std::nullopt;
    // The fallback is switched off for the base. If "Zorb" is unknown, this step gives nothing and
    // the caller sends the whole "zorb's" to the fallback instead of adding an ending to a guessed
    // base.
    const auto phonemes = resolveWord(*base, false, fallback);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return withPossessiveSuffix(*phonemes);
}

std::optional<std::string> RozuriZivEnglishPhonemizer::resolveWholeCompoundPossessive(const std::string& word,
                                                                                      const std::string& lowered) const {
    if (word.find('-') == std::string::npos || !endsWith(lowered, "'s")) return std::nullopt;
    const auto base = possessiveBase(word);
    if (!base) return std::nullopt;
    std::optional<std::string> phonemes;
    // The custom lexicon keeps its precedence over the dictionary for the base, since the caller
    // has looked up only the full possessive form there.
    if (const auto found = customLexicon_.find(*base); found != customLexicon_.end()) {
        phonemes = found->second;
    } else if (const auto byKey = customLexicon_.find(normalizeKey(*base)); byKey != customLexicon_.end()) {
        phonemes = byKey->second;
    } else {
        phonemes = lookupMisakiWord(*base);
    }
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return withPossessiveSuffix(*phonemes);
}

std::optional<std::string> RozuriZivEnglishPhonemizer::lookupMisakiWord(const std::string& word) const {
    const auto key = normalizeKey(word);
    // Places run from the most exact to the loosest. For "Re-Do" they are "Re-Do" and "redo" in
    // the case-sensitive table, then "re-do" and "redo" in the general one.
    const std::pair<const std::unordered_map<std::string, Tokens>*, std::string> places[] = {
        {&caseSensitiveWordToPhonemes_, word},
        {&caseSensitiveWordToPhonemes_, key},
        {&wordToPhonemes_, UnicodeCharacter::lowercased(word)},
        {&wordToPhonemes_, key},
    };
    for (const auto& [table, name] : places) {
        const auto found = table->find(name);
        if (found == table->end()) continue;
        // An entry without tokens ends the search, so a looser match further down is not used in
        // its place.
        if (found->second.empty()) return std::nullopt;
        return concatenated(found->second);
    }
    return std::nullopt;
}

std::optional<std::string> RozuriZivEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
    const auto characters = StringUtils::characters(word);
    if (characters.empty()) return std::nullopt;
    std::vector<std::string> letters;
    for (const auto& character : characters) {
        // Each character is looked up as written in the case-sensitive table, so "USA" needs
        // entries for "U", "S" and "A". One absent or empty entry rejects the whole word, so no
        // partial spelling is returned.
        const auto found = caseSensitiveWordToPhonemes_.find(character);
        if (found == caseSensitiveWordToPhonemes_.end() || found->second.empty()) return std::nullopt;
        letters.push_back(concatenated(found->second));
    }
    return joined(letters, " ");
}

}  // namespace sonwright
