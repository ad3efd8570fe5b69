#pragma once
// The word rules of the Kokoro French front end: one word's pronunciation with a requested
// stress, stress marks, the conversion of fallback and citation pronunciations into the
// notation of the lexicon (mapToEspeak), the consonant a word gains in liaison, and the
// letter-by-letter reading of acronyms.
//
// Phoneme strings are Unicode scalars; "ˈ" and "ˌ" stand right before the stressed vowel, a
// nasal vowel is the vowel and U+0303. Pure functions over tables made once; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

struct RozuriZivLexicon;

struct FrenchPhonology {
    FrenchPhonology() = delete;

    enum class Stress { primary, secondary, none };

    // A lookup's answer: a lexicon entry in the target notation (with its h aspiré flag), or
    // an IPA pronunciation from the citation overrides or the fallback, converted by
    // mapToEspeak; a leading "ʼ" marks its h aspiré.
    struct Pronunciation {
        enum class Kind { entry, ipa };
        Kind kind = Kind::entry;
        std::string phonemes;
        bool hAspire = false;
    };
    using Lookup = std::function<std::optional<Pronunciation>(const std::string& word)>;

    struct WordPhonemes {
        std::string phonemes;
        bool hAspire = false;
    };

    struct Token {
        std::string text;
        bool isWord = false;
        bool spaceBefore = false;  // white space came between the previous token and this one

        bool operator==(const Token&) const = default;
    };

    // The sentence pipeline: fixed phrases, acronyms, elision, stress classes, hyphenated
    // compounds with their clitics, liaison between words, and the pieces joined. A word
    // nobody can pronounce disappears; never fails.
    static std::string phonemize(std::string_view text, const std::function<bool(const std::string&)>& isLexiconEntry,
                                 const Lookup& lookup);
    // The citation overrides, then the lexicon (case-sensitive entries, then lower-cased).
    static std::optional<Pronunciation> lookup(const std::string& word, const RozuriZivLexicon& lexicon);
    // Words (letters joined by inner "'" and "-", a final "'" kept) and one token per other
    // character; numbers and "_" dropped.
    static std::vector<Token> tokenize(std::string_view text);

    // The word's pronunciation with `stress`; a word the lookup lacks is read piece by piece
    // when it holds "-" or "'", else it is empty.
    static WordPhonemes wordPhonemes(const std::string& word, Stress stress, const Lookup& lookup);
    // The mark before the last vowel (a final schwa passes stress to the vowel before it).
    static std::string addStress(std::string_view phonemes, Stress stress);
    // Index of the last vowel of `scalars` as addStress places it; -1 without a vowel.
    static std::ptrdiff_t lastVowelIndex(std::u32string_view scalars);
    static std::string stripStress(std::string_view phonemes);
    // Whether the first scalar after any stress mark is a vowel, "j" or "w".
    static bool startsWithVowel(std::string_view phonemes);
    // A fallback or citation pronunciation in the lexicon's notation, using the written word
    // (may be empty) for the rules that depend on the spelling.
    static std::string mapToEspeak(std::string_view phonemes, std::string_view word);
    // The pronunciation of `word` followed by its liaison consonant, when it has one.
    static std::string applyLiaison(std::string_view word, std::string_view phonemes);
    // Capitals read letter by letter: one consonant, or two to five without a vowel.
    static bool isSpelledAcronym(std::string_view word);
    // The letter names of a lower-case word, the last one stressed.
    static std::string spell(std::string_view word);
    // Group 1 of every match of `pattern` in `text` that took part; nothing for a pattern that
    // does not compile.
    static std::vector<std::string> allMatches(std::string_view text, std::string_view pattern);
};

}  // namespace sonwright
