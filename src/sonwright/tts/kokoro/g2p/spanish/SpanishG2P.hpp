#pragma once
// The Kokoro Spanish front end: Spanish text to the phoneme string of the Spanish voice. The
// lexicon first (for stressed words), Castilian letter-to-sound rules for the rest: each word
// is segmented and syllabified, stressed by the written accent or the penultimate rule, its
// diphthongs rendered with the voice's symbols, and b, d, g, n and p take their allophones,
// also across word boundaries. Numbers must be spelled out before; other symbols pass as
// punctuation. Never fails.
//
//     auto phonemes = SpanishG2P::phonemize("¿Qué tal?", lexicon);  // "¿kˈe tˈal?"
//
// Pure functions over constant tables made once; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

struct RozuriZivLexicon;

struct SpanishG2P {
    SpanishG2P() = delete;

    // How much of a word's stress is marked: everything, only the stressed syllable with "ˌ",
    // or nothing.
    enum class Stress { primary, secondary, none };

    struct Token {
        std::string text;
        bool isWord = false;

        bool operator==(const Token&) const = default;
    };

    static std::string phonemize(std::string_view text, const RozuriZivLexicon& lexicon);
    // The rules for one word.
    static std::string phonemizeWord(std::string_view word, Stress stress);
    // An acronym read letter by letter.
    static std::string spell(std::string_view word);

    // Words of letters and one token per other character; white space, numbers and "_" dropped.
    static std::vector<Token> tokenize(std::string_view text);
    // Whether a word as typed is read letter by letter: capitals of Spanish letters, one
    // consonant, or two to five without a vowel.
    static bool isAcronym(std::string_view word);
};

}  // namespace sonwright
