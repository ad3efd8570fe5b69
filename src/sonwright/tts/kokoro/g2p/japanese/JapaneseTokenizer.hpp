#pragma once
// Splits Japanese text into words with readings the way MeCab does: a lattice of every
// dictionary word and unknown-word candidate that starts at each character, paths scored by
// word costs plus connection costs (64-bit sums), and the cheapest path to the end of the
// text. White space never becomes a word: the words on either side of it are joined directly.
//
//     const JapaneseTokenizer tokenizer(dictionary);
//     for (const auto& word : tokenizer.tokenize("東京へ行く")) use(word.surface, word.kana);
//
// An immutable value over an immutable dictionary; each call builds its own lattice, so calls
// may run at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/tts/kokoro/g2p/japanese/JapaneseMecabDictionary.hpp"

namespace sonwright {

class JapaneseTokenizer {
public:
    struct Word {
        std::string surface;
        std::string pron;       // second feature field; empty for unknown words
        std::string kana;       // third feature field; empty for unknown words
        int charType = 0;       // default category of the word's first character
        bool isUnknown = false; // from the unknown-word lexicon
        bool operator==(const Word&) const = default;
    };

    explicit JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary);

    // The words of the cheapest segmentation, in text order. Empty for empty or white-space
    // text, and when no path reaches the end of the text (a character nothing covers). Never
    // fails. Of equally cheap choices the first found wins, so results repeat.
    std::vector<Word> tokenize(std::string_view text) const;

    const JapaneseMecabDictionary& dictionary() const { return *dictionary_; }

private:
    std::shared_ptr<const JapaneseMecabDictionary> dictionary_;
};

}  // namespace sonwright
