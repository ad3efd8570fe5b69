#pragma once
// Tone sandhi for callers that know the words of a run of syllables and their part-of-speech
// tags. Unlike MandarinToneSandhi it keeps the A-not-A question form (dui4 bu4 dui4), leaves a
// numeral 一 spoken alone as yi1, and raises third tones within words before it looks across
// them. Pure; any thread.

#include <cstddef>
#include <string>
#include <vector>

#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.hpp"

namespace sonwright {

struct MandarinToneSandhiPOS {
    MandarinToneSandhiPOS() = delete;

    // A word: the syllables [start, end) of the list.
    struct WordRange {
        std::size_t start = 0;
        std::size_t end = 0;
    };

    // Rewrites tones in place. `words` are the words in order, `tags` one tag per word ("m" for
    // a numeral). Lists of fewer than two syllables stay as they are.
    // Throws std::invalid_argument, changing nothing, when `words` and `tags` differ in count,
    // when two or more syllables come without any word, or when a range is reversed or runs
    // past the list.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
                      const std::vector<std::string>& tags);
};

}  // namespace sonwright
