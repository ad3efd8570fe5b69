#pragma once
// The Kokoro English front end: one text (already in spoken form) to the phoneme string the
// model reads. Each word is resolved in a fixed order: the user lexicon, letter-name spelling
// of the listed initialisms, the pronunciation lexicon, spelling of short capitalised
// acronyms, compounds and possessives, and last the caller's fallback. Punctuation marks the
// voice knows stay attached to the phonemes before them; a word nothing resolves is dropped.
//
//     RozuriZivEnglishPhonemizer phonemizer{lexicon.lower, lexicon.caseSensitive, custom, marks};
//     auto phonemes = phonemizer.phonemize("Hello, world!", [&](const std::string& key) {
//         return neuralModel.tokens(key);  // nullopt: no pronunciation
//     });
//
// Characters are grapheme clusters in Normalization Form C. The value is immutable: any
// thread. Words reach the fallback one at a time, in text order.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonwright {

class RozuriZivEnglishPhonemizer {
public:
    using Tokens = std::vector<std::string>;
    // A word key to its phoneme tokens; nullopt when it has no pronunciation. May throw.
    using Fallback = std::function<std::optional<Tokens>(const std::string& key)>;

    // Lexicon entries keyed by lower-case word; entries whose case matters (single capital
    // letters among them); user overrides to whole phoneme strings; the marks that may pass.
    RozuriZivEnglishPhonemizer(std::unordered_map<std::string, Tokens> wordToPhonemes,
                               std::unordered_map<std::string, Tokens> caseSensitiveWordToPhonemes,
                               std::unordered_map<std::string, std::string> customLexicon,
                               std::unordered_set<std::string> allowedPunctuation);

    // The phoneme string of `text`: pieces joined by single spaces. Throws RozuriZivError
    // inputProcessingFailed "(empty input)" for blank text and "produced no phonemes for input
    // '<text>'" when nothing comes out; a throwing fallback fails the whole text with its error.
    std::string phonemize(std::string_view text, const Fallback& fallback) const;

    // Typographic apostrophes (’ ‘ ʼ) made "'".
    static std::string normalizeApostrophes(std::string_view text);
    // Words (letters, numbers, "-", inner apostrophes and the known leading ones, as in
    // "'twas") and every other non-space character as a token of its own.
    static std::vector<std::string> splitWords(std::string_view text);
    // Lower-cased, keeping only letters, marks, decimal digits and "'": "Mother-in-law's" →
    // "motherinlaw's".
    static std::string normalizeKey(std::string_view word);

private:
    std::optional<std::string> resolveWord(const std::string& word, bool allowFallback, const Fallback& fallback) const;
    std::optional<std::string> resolveHyphenatedCompound(const std::string& word, bool allowFallback,
                                                         const Fallback& fallback) const;
    std::optional<std::string> resolvePossessive(const std::string& word, const std::string& lowered,
                                                 const Fallback& fallback) const;
    std::optional<std::string> resolveWholeCompoundPossessive(const std::string& word, const std::string& lowered) const;
    std::optional<std::string> lookupMisakiWord(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;

    std::unordered_map<std::string, Tokens> wordToPhonemes_;
    std::unordered_map<std::string, Tokens> caseSensitiveWordToPhonemes_;
    std::unordered_map<std::string, std::string> customLexicon_;
    std::unordered_set<std::string> allowedPunctuation_;
};

}  // namespace sonwright
