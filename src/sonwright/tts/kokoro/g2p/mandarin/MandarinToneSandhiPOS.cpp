/*
 * Applies tone changes to a syllable list in three passes that use the word boundaries and tags.
 * The first settles "bu" and "yi" from the tone of the next syllable, the second raises runs of
 * third tones inside each word, and the third compares the two syllables at each boundary between
 * neighbouring words. The arguments are checked before any tone is written, so a throw leaves the
 * list unchanged.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinToneSandhiPOS.hpp"

#include <stdexcept>

#include "sonwright/tts/kokoro/g2p/mandarin/MandarinToneSandhi.hpp"

namespace sonwright {

namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

void checkPreconditions(const Syllables& syllables, const std::vector<MandarinToneSandhiPOS::WordRange>& words,
                        const std::vector<std::string>& tags) {
    if (words.size() != tags.size()) {
        throw std::invalid_argument("MandarinToneSandhiPOS: " + std::to_string(words.size()) + " words but " +
                                    std::to_string(tags.size()) + " tags");
    }
    if (syllables.size() >= 2 && words.empty()) {
        throw std::invalid_argument("MandarinToneSandhiPOS: " + std::to_string(syllables.size()) +
                                    " syllables without any word");
    }
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (words[w].start > words[w].end || words[w].end > syllables.size()) {
            throw std::invalid_argument("MandarinToneSandhiPOS: word " + std::to_string(w) + " spans syllables " +
                                        std::to_string(words[w].start) + "..<" + std::to_string(words[w].end) +
                                        " of " + std::to_string(syllables.size()));
        }
    }
}

// Whether syllable `j` is a numeral spoken alone: a word of one syllable tagged "m".
bool isLoneNumeral(std::size_t j, const std::vector<MandarinToneSandhiPOS::WordRange>& words,
                   const std::vector<std::string>& tags) {
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (j >= words[w].start && j < words[w].end) return words[w].end - words[w].start == 1 && tags[w] == "m";
    }
    return false;  // a syllable outside every word gets the tone change
}

}  // namespace

void MandarinToneSandhiPOS::apply(Syllables& syllables, const std::vector<WordRange>& words,
                                  const std::vector<std::string>& tags) {
    // This comes before the size test, so mismatched arguments throw even for a list too short to
    // change.
    checkPreconditions(syllables, words, tags);
    if (syllables.size() < 2) return;

    for (std::size_t j = 0; j + 1 < syllables.size(); ++j) {
        auto& syllable = syllables[j];
        const int nextTone = syllables[j + 1].tone;
        if (syllable.base == "bu" && syllable.tone == 4 && nextTone == 4) {
            // Only the bases are compared, not the tones: in dui4 bu4 dui4 both neighbours are
            // "dui", so bu keeps tone 4.
            const bool aNotA = j > 0 && syllables[j - 1].base == syllables[j + 1].base;
            if (!aNotA) syllable.tone = 2;
        } else if (syllable.base == "yi" && syllable.tone == 1) {
            if (!isLoneNumeral(j, words, tags)) syllable.tone = MandarinToneSandhi::yiTone(nextTone);
        }
    }
    // Raising within words first changes what the boundary pass sees. Two words with tones 3 3 and
    // 3 3 become 2 3 and 2 3, and the boundary pair 3 2 then needs no change.
    for (const WordRange& word : words) MandarinToneSandhi::raiseThirdToneRuns(syllables, word.start, word.end);
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        const WordRange& left = words[w];
        const WordRange& right = words[w + 1];
        // Empty ranges pass the precondition check but have no edge syllable; left.end - 1 could
        // wrap around and right.start could lie past the list.
        if (left.start == left.end || right.start == right.end) continue;
        // Only the left side changes, so the next boundary still sees the right word's own tone:
        // three one-syllable words 3, 3, 3 end as 2, 2, 3.
        if (syllables[left.end - 1].tone == 3 && syllables[right.start].tone == 3) syllables[left.end - 1].tone = 2;
    }
}

}  // namespace sonwright
