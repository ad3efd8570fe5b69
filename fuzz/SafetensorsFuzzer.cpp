// Feeds arbitrary bytes to the PocketTTS safetensors reader and voice snapshot assembly; an
// accepted snapshot's caches are read to the end.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sonwright/tts/pockettts/PocketTtsSafetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = std::as_bytes(std::span(data, size));
    try {
        sonwright::PocketTtsSafetensors::parse(bytes, "fuzz");
        const auto snapshot = sonwright::PocketTtsSafetensors::voiceSnapshot(bytes, "fuzz");
        float sum = 0.0F;
        for (const auto& layer : snapshot.layers) {
            for (float value : layer.cache) sum += value;
        }
        volatile float sink = sum;
        (void)sink;
    } catch (const sonwright::PocketTtsConstantsLoader::LoadError&) {
    }
    return 0;
}
