#pragma once
// English text to an IPA phoneme string for StyleTTS2, word by word: punctuation passes
// through, the initialisms "AI" and "US" are spelled as letter names, then the pronunciation
// lexicon, then short all-capital words as letter names, and last the neural
// grapheme-to-phoneme model. Misaki shorthand letters (A, I, O, W, Y) in any pronunciation
// are expanded to IPA.
//
//     StyleTTS2Phonemizer phonemizer(lexicon.wordToPhonemes, lexicon.caseSensitiveWordToPhonemes);
//     std::string ipa = phonemizer.phonemize("Hello, world!");  // "həlˈoʊ , wˈɜɹld !"
//
// Immutable after construction; safe from any thread (the shared neural model serialises its
// own calls).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonwright {

class StyleTTS2Phonemizer {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    // One word as written → its phoneme tokens, nothing when the model has no answer; may
    // throw. The default asks the shared English neural model.
    using WordModel = std::function<std::optional<std::vector<std::string>>(std::string_view)>;

    StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes, WordModel model = {});

    // Throws StyleTTS2Error.phonemizationFailed when the text had words but none was
    // pronounced; an empty or white-space text gives "".
    std::string phonemize(std::string_view text) const;
    // The phonemized text as token ids, after the pad id 0.
    std::vector<std::int32_t> encode(std::string_view text) const;

    // Words, with white space dropped and every character that is not a letter, number,
    // apostrophe or hyphen-minus a word of its own.
    static std::vector<std::string> splitWords(std::string_view text);
    // The lower-cased word keeping only letters, decimal digits and the apostrophe.
    static std::string normalizeKey(std::string_view word);
    // A, I, O, W and Y replaced by eɪ, aɪ, oʊ, aʊ and ɔɪ.
    static std::string expandMisakiShorthand(std::string_view phonemes);

private:
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(std::string_view word) const;

    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
    WordModel model_;
};

}  // namespace sonwright
