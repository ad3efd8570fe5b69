#pragma once
// The namespace of the PocketTTS synthesis operations and the values they pass around: the
// text chunks that text preparation cuts, the audio frames the generation loop emits and the
// result of a whole synthesis. Plain values; safe to copy between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonwright {

struct PocketTtsSynthesizer {
    PocketTtsSynthesizer() = delete;

    // One piece of the text to speak, as cut and cleaned by text preparation.
    struct TextChunk {
        std::string text;
        // The chunk continues a sentence begun by an earlier chunk (every piece of an
        // oversized sentence after the first); it selects the chunk's normalization rules.
        bool isMidSentence = false;

        bool operator==(const TextChunk&) const = default;
    };

    // The audio of one generation step: mono float samples at 24 kHz, exactly what one Mimi
    // decoder call gave (PocketTtsConstants::samplesPerFrame of them).
    struct AudioFrame {
        std::vector<float> samples;
        int frameIndex = 0;  // step within its chunk, from 0 in every chunk
        int chunkIndex = 0;  // chunk within the text, from 0
        int chunkCount = 0;  // chunks the text was split into
        std::optional<int> utteranceIndex;  // set by streaming sessions only
    };

    // The outcome of a batch synthesis.
    struct SynthesisResult {
        std::vector<std::uint8_t> audio;  // a whole WAV file of `samples`: 16-bit mono, 24 kHz, peak-normalized
        std::vector<float> samples;       // every frame's samples in order, after optional clean-up
        int frameCount = 0;               // frames that made up the result
        std::optional<int> eosStep;       // step at which the end of speech was detected
    };
};

}  // namespace sonwright
