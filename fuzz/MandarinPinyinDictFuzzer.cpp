// Feeds arbitrary bytes to both Mandarin pinyin dictionary readers; the first byte picks the
// single-character or the phrase format. Every reading accepted is read to its end.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPinyinDict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto bytes = std::as_bytes(std::span(data + 1, size - 1));
    std::size_t total = 0;
    try {
        if (data[0] & 1) {
            const auto phrases = sonwright::MandarinPinyinDict::parsePhrases(bytes);
            for (const auto& [key, readings] : phrases) {
                total += key.size();
                for (const auto& reading : readings) total += reading.size();
            }
            total += sonwright::MandarinPinyinDict(phrases, {}).maxPhraseCharCount();
        } else {
            for (const auto& [codePoint, readings] : sonwright::MandarinPinyinDict::parseSingles(bytes)) {
                total += codePoint;
                for (const auto& reading : readings) total += reading.size();
            }
        }
    } catch (const sonwright::MandarinPinyinDict::LoadError&) {
    }
    volatile std::size_t sink = total;
    (void)sink;
    return 0;
}
