#pragma once
// Turns Japanese text into the phoneme string the Kokoro model reads: cleans it (half-width
// forms, wave dashes, small katakana, digit runs read aloud), segments it with the tokenizer,
// merges compounds of the word list, maps each word's kana to phonemes through one fixed kana
// table and a few context rules (small kana, long vowel mark, small tsu, the moraic nasal,
// repetition marks), and lays words and punctuation out with single spaces.
//
//     const auto phonemes = JapaneseCutlet::phonemize("東京へ行く", tokenizer, wordList);
//
// Pure functions over constant tables; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sonwright/tts/kokoro/g2p/japanese/JapaneseTokenizer.hpp"

namespace sonwright {

struct JapaneseCutlet {
    JapaneseCutlet() = delete;

    // A word as the romanisation sees it: its surface, its reading in hiragana and the
    // character category deciding how it is read (3 symbol: character by character through the
    // kana table; 6 hiragana: through its reading; anything else: only when ASCII).
    struct Word {
        std::string surface;
        std::string hira;
        int charType = 6;
    };

    // One output word: its phonemes or text, and whether a space follows it.
    struct Token {
        std::string surface;
        bool space = false;
        bool operator==(const Token&) const = default;
    };

    static constexpr int symbolType = 3;
    static constexpr int hiraganaType = 6;
    static constexpr int katakanaType = 7;

    using WordList = std::unordered_set<std::string>;

    // Half-width katakana and punctuation (U+FF61…U+FF9F) brought to their full forms (NFKC
    // over each run, joining voicing marks); a full-width tilde before a decimal digit becomes
    // a wave dash. Nothing else changes.
    static std::string foldingHalfWidthForms(std::string_view text);

    // The phonemes of `text`; empty for empty text or text that yields no words.
    static std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer, const WordList& words);

    // Wave dashes before digits read "から", small katakana become full size, NFKC, and every
    // run of ASCII digits is replaced by a space and its reading.
    static std::string normalize(std::string_view text);

    // Katakana U+30A1…U+30F6 lowered to hiragana; everything else (ー, ヷ…ヺ, ヽ, ヾ) unchanged.
    static std::string katakanaToHiragana(std::string_view text);
    // Listed compounds merged, then one token per word with the layout of punctuation.
    static std::vector<Token> romajiTokens(const std::vector<Word>& words, const WordList& dictionaryWords);
    // The phonemes of one word.
    static std::string romajiWord(const Word& word);
    // The phonemes of kana `current` between its neighbours in a reading.
    static std::string singleMapping(const std::optional<std::string>& previous, const std::string& current,
                                     const std::optional<std::string>& next);
    // The voiced form of a kana (か → が …), if it has one.
    static std::optional<std::string> addDakuten(const std::string& character);
    // A character of one scalar whose numeric type is decimal.
    static bool isDecimalDigit(std::string_view character);
    // Drops the spaces that would separate a small tsu ("ʔ") from its neighbours, keeping
    // those after punctuation and before opening quotes.
    static std::string removingSpacesAroundGlottalStop(std::string_view text);

    // The kana table: 189 entries of kana (one character or a pair) and punctuation.
    static const std::unordered_map<std::string, std::string>& kanaTable();
};

}  // namespace sonwright
