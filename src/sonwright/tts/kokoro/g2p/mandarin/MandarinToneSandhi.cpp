#include "sonwright/tts/kokoro/g2p/mandarin/MandarinToneSandhi.hpp"

namespace sonwright {

void MandarinToneSandhi::apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    // Only the previous syllable of a pair changes, so the next one still has its tone from
    // before the pass when it is looked at.
    for (std::size_t i = 0; i + 1 < syllables.size(); ++i) {
        auto& previous = syllables[i];
        const int nextTone = syllables[i + 1].tone;
        if (previous.base == "bu" && previous.tone == 4 && nextTone == 4) {
            previous.tone = 2;
        } else if (previous.base == "yi" && previous.tone == 1) {
            previous.tone = yiTone(nextTone);
        }
    }
    raiseThirdToneRuns(syllables, 0, syllables.size());
}

int MandarinToneSandhi::yiTone(int nextTone) {
    if (nextTone >= 1 && nextTone <= 3) return 4;
    if (nextTone == 4) return 2;
    return 1;
}

void MandarinToneSandhi::raiseThirdToneRuns(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                                            std::size_t begin, std::size_t end) {
    for (std::size_t start = begin; start < end;) {
        std::size_t stop = start;
        while (stop < end && syllables[stop].tone == 3) ++stop;
        if (stop == start) {
            ++start;
            continue;
        }
        for (std::size_t i = start; i + 1 < stop; ++i) syllables[i].tone = 2;
        start = stop;
    }
}

}  // namespace sonwright
