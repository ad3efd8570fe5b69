#pragma once
// Tone sandhi over a run of Mandarin syllables, as the front end applies it before the
// bopomofo encoding: 不 and 一 change with the tone that follows, and runs of third tones rise.
// The run is everything between two pieces of non-syllable text, so the rules cross word
// boundaries (MandarinToneSandhiPOS is the variant that knows the words). Pure; any thread.

#include <cstddef>
#include <vector>

#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.hpp"

namespace sonwright {

struct MandarinToneSandhi {
    MandarinToneSandhi() = delete;

    // Rewrites tones in place, in two passes over neighbouring pairs:
    //   bu4 before a fourth tone → bu2; yi1 before tone 1, 2 or 3 → yi4, before tone 4 → yi2
    //   (each decided by the next syllable's tone from before the pass: yi1 bu4 shi4 →
    //   yi2 bu2 shi4);
    //   in every run of two or more third tones, all but the last → tone 2 (3 3 3 → 2 2 3).
    // Lists of fewer than two syllables stay as they are.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

    // The two rules both variants share.
    // The tone of yi1 before a syllable of tone `nextTone`: 4 before 1, 2 or 3, 2 before 4,
    // else 1.
    static int yiTone(int nextTone);
    // Within [begin, end) of the list, every maximal run of two or more third tones becomes
    // tone 2 except its last syllable.
    static void raiseThirdToneRuns(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::size_t begin,
                                   std::size_t end);
};

}  // namespace sonwright
