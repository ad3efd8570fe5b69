#include "sonwright/tts/kokoro/g2p/mandarin/MandarinErhua.hpp"

namespace sonwright {

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    // Pairs (i − 1, i) from the end; a merge consumes both, so the next pair is (i − 3, i − 2).
    std::size_t i = syllables.size() - 1;
    while (i >= 1) {
        auto& previous = syllables[i - 1];
        if (syllables[i].base == "er" && !previous.base.empty() && previous.base != "er") {
            previous.erhua = true;
            syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(i));
            if (i < 2) break;
            i -= 2;
        } else {
            --i;
        }
    }
}

}  // namespace sonwright
