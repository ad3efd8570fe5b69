/*
 * Derives the chunk length from the token buckets once, on first use: max(256, 64) - 1 = 255.
 */
#include "sonwright/tts/styletts2/StyleTTS2Constants.hpp"

#include <algorithm>

namespace sonwright {

int StyleTTS2Constants::maxPhonemeChunkChars() {
    static const int chars = [] {
        int largest = 0;
        for (const int size : bucketTokenSizes) largest = std::max(largest, size);
        return std::max(largest, 64) - 1;
    }();
    return chars;
}

}  // namespace sonwright
