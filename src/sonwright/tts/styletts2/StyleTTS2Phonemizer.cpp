/*
 * Turns English text into a space-separated phoneme string and, on request, into token ids.
 * phonemize() normalises the text, splits it with splitWords() and sends each word through a chain
 * of sources, where the first one with an answer wins. Lexicon and model answers pass through
 * expandMisakiShorthand() before they are joined. A word no source can pronounce is kept as
 * written, and the call fails only if nothing in the text was resolved.
 */
#include "sonwright/tts/styletts2/StyleTTS2Phonemizer.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <exception>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/g2p/G2PModel.hpp"
#include "sonwright/tts/shared/EnglishTextNormalizer.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"
#include "sonwright/tts/styletts2/StyleTTS2TextCleaner.hpp"

namespace sonwright {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2Phonemizer");
    return instance;
}

// Expects at least one byte, because U8_NEXT reads before it compares with the length. Malformed
// UTF-8 gives a negative value.
UChar32 firstScalar(std::string_view character) {
    UChar32 scalar = U_SENTINEL;
    std::int32_t offset = 0;
    U8_NEXT(character.data(), offset, static_cast<std::int32_t>(character.size()), scalar);
    return scalar;
}

// The set is built once and sorted, as binary_search requires.
bool isPunctuationCharacter(const std::string& character) {
    static const auto set = [] {
        auto characters = StringUtils::characters(StyleTTS2TextCleaner::punctuation);
        std::sort(characters.begin(), characters.end());
        return characters;
    }();
    return std::binary_search(set.begin(), set.end(), character);
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string text;
    for (const auto& token : tokens) text += token;
    return text;
}

}  // namespace

// The default asks for the shared model inside the lambda, so constructing a phonemizer does not
// touch it; the first word that reaches the model does.
StyleTTS2Phonemizer::StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes, WordModel model)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      model_(model ? std::move(model) : WordModel([](std::string_view word) { return G2PModel::shared().phonemize(word); })) {}

// Gathers joining characters in `current` and flushes it at white space or at any other character.
// "don't stop!" gives "don't", "stop" and "!", "well-known" stays whole, and "3.14" gives "3", "."
// and "14".
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    const auto flush = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
    };
    for (const auto character : StringUtils::characterViews(text)) {
        if (StringUtils::isWhitespaceCharacter(character)) {
            flush();
            continue;
        }
        // The first scalar decides for the whole character, so a letter with combining marks stays
        // in its word. The test for a negative scalar keeps malformed bytes out of the property
        // lookups.
        const UChar32 scalar = firstScalar(character);
        const bool joins = scalar == '\'' || scalar == '-' || (scalar >= 0 && (u_isalpha(scalar) != 0 ||
                                                                              (U_GET_GC_MASK(scalar) & U_GC_N_MASK) != 0));
        if (joins) {
            current += character;
        } else {
            flush();
            words.emplace_back(character);
        }
    }
    flush();
    return words;
}

// Lower-cases with the root locale so that keys do not vary with the system language; Turkish
// rules, for one, map "I" to a dotless letter. "Well-known" becomes "wellknown", and a lone "-"
// becomes an empty key.
std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
    icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(word);
    lowered.toLower(icu::Locale::getRoot());
    icu::UnicodeString kept;
    // moveIndex32 steps by code point, so a surrogate pair is never split.
    for (std::int32_t i = 0; i < lowered.length(); i = lowered.moveIndex32(i, 1)) {
        const UChar32 scalar = lowered.char32At(i);
        if (scalar == '\'' || u_isalpha(scalar) != 0 || u_charType(scalar) == U_DECIMAL_DIGIT_NUMBER) kept.append(scalar);
    }
    return utf8String(kept);
}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view phonemes) {
    std::string expanded;
    expanded.reserve(phonemes.size() + 8);
    for (const char byte : phonemes) {
        // The five letters are ASCII, so a byte walk never splits a longer character.
        switch (byte) {
            case 'A': expanded += "e\u026A"; break;
            case 'I': expanded += "a\u026A"; break;
            case 'O': expanded += "o\u028A"; break;
            case 'W': expanded += "a\u028A"; break;
            case 'Y': expanded += "\u0254\u026A"; break;
            default: expanded += byte;
        }
    }
    return expanded;
}

// Tries the word as written in the case-sensitive lexicon, then its normalised key there, then the
// key in the general lexicon. A capitalised entry can so differ from its lower-case twin. An entry
// may hold no tokens, which phonemize() treats as a miss.
std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    if (const auto found = caseSensitiveWordToPhonemes_.find(word); found != caseSensitiveWordToPhonemes_.end()) {
        return found->second;
    }
    const auto key = normalizeKey(word);
    if (key.empty()) return std::nullopt;
    if (const auto found = caseSensitiveWordToPhonemes_.find(key); found != caseSensitiveWordToPhonemes_.end()) {
        return found->second;
    }
    if (const auto found = wordToPhonemes_.find(key); found != wordToPhonemes_.end()) return found->second;
    return std::nullopt;
}

// All or nothing: one character without an entry gives no result, so a word is never half spelled.
// Characters are looked up as written, with no lower-casing, and the names are separated by
// spaces.
std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(std::string_view word) const {
    if (word.empty() || caseSensitiveWordToPhonemes_.empty()) return std::nullopt;
    std::string spelled;
    bool first = true;
    for (const auto character : StringUtils::characterViews(word)) {
        const auto found = caseSensitiveWordToPhonemes_.find(std::string(character));
        if (found == caseSensitiveWordToPhonemes_.end() || found->second.empty()) return std::nullopt;
        if (!first) spelled += ' ';
        first = false;
        spelled += expandMisakiShorthand(joined(found->second));
    }
    return spelled;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const auto trimmed = UnicodeText::trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) return {};
    const auto words = splitWords(EnglishTextNormalizer::normalizeForFrontend(trimmed));

    std::vector<std::string> parts;
    int lexiconHits = 0;
    int modelFallbacks = 0;
    // Set by punctuation as well as by pronounced words, but not by words passed on as written. If
    // the model has no answer for "xqz", that text alone throws, while "xqz!" gives "xqz !".
    bool resolved = false;
    for (const auto& word : words) {
        if (word.empty()) continue;
        const auto characters = StringUtils::characters(word);
        if (std::all_of(characters.begin(), characters.end(), isPunctuationCharacter)) {
            parts.push_back(word);
            resolved = true;
            continue;
        }
        // Has to precede the lexicon, whose normalised key for "US" is "us" and could return the
        // pronoun.
        if (EnglishInitialisms::letterNameOverrides().contains(word)) {
            if (auto spelled = spellAsLetterNames(word)) {
                parts.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
            logger().notice("Letter-name override '" + word +
                            "' unspellable (missing per-letter lexicon entries); falling back to the bundled "
                            "pronunciation");
        }
        if (const auto tokens = lookupLexicon(word); tokens && !tokens->empty()) {
            parts.push_back(expandMisakiShorthand(joined(*tokens)));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        // Tried after the lexicon, so capitals with an entry of their own keep that pronunciation.
        // Two to five letters A to Z qualify; the one-byte test rules out accented capitals. If a
        // letter has no entry, the word goes on to the model.
        const bool shortCapitals = characters.size() >= 2 && characters.size() <= 5 &&
                                   std::all_of(characters.begin(), characters.end(), [](const std::string& c) {
                                       return c.size() == 1 && c[0] >= 'A' && c[0] <= 'Z';
                                   });
        if (shortCapitals) {
            if (auto spelled = spellAsLetterNames(word)) {
                parts.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
        }
        // Caught per word, so one failure does not cost the rest of the text its pronunciation.
        try {
            if (const auto tokens = model_(word); tokens && !tokens->empty()) {
                parts.push_back(expandMisakiShorthand(joined(*tokens)));
                ++modelFallbacks;
                resolved = true;
            } else {
                logger().notice("G2P returned nil for '" + word + "'; passing graphemes");
                parts.push_back(word);
            }
        } catch (const std::exception& error) {
            logger().warning("G2P failed for '" + word + "': " + error.what() + "; passing graphemes");
            parts.push_back(word);
        }
    }
    if (!wordToPhonemes_.empty()) {
        logger().debug("Phonemized " + std::to_string(words.size()) + " tokens \u2014 lexicon hits: " +
                       std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(modelFallbacks));
    }
    // Also reached when normalisation leaves no words at all. The message quotes at most 40
    // characters of the input.
    if (!resolved) {
        const auto prefix = UnicodeText::prefixCharacters(text, 40);
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" + prefix + "')");
    }
    std::string output;
    for (std::size_t i = 0; i < parts.size(); ++i) output += (i > 0 ? " " : "") + parts[i];
    return output;
}

// Blank text reaches the cleaner as an empty string, and phonemizationFailed passes through to the
// caller.
std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace sonwright
