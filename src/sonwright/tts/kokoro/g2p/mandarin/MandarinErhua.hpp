#pragma once
// Erhua: a syllable "er" that follows another syllable is spoken as the r-colouring of that
// syllable (hua1 er2 → hua1 with erhua). Looks only at the syllables, not at the characters or
// words they came from. Pure; any thread.

#include <vector>

#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.hpp"

namespace sonwright {

struct MandarinErhua {
    MandarinErhua() = delete;

    // Working from the end of the list towards its start, every syllable with the base "er"
    // (any tone) that follows a syllable with a non-empty base other than "er" is removed and
    // sets that syllable's erhua flag (its base and tone stay). "er er" stays as it is.
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

}  // namespace sonwright
