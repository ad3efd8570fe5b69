#pragma once
// Tiny in-process stand-ins for the four Parakeet TDT models, keeping the real interface
// (feature names, shapes, element types, blank id, encoder widths 1024 or 512, [layers, 1,
// 640] states) but computing something simple and exact, plus the audio "codec" that turns a
// token script into samples these models decode back to that script.
//
// The code: every encoder frame (1280 samples) is either silence (blank) or holds one token k
// as the constant sample value (k + 1) / 16384. The preprocessor keeps each frame's first
// sample as a one-band "mel" frame, the encoder spreads it over the hidden units, and the
// joint network reads it back. The joint answers blank for a token equal to the last one fed
// to the prediction network (read from the decoder step), so a script must not hold the same
// token in two neighbouring frames; put a silent frame between tokens.
// The prediction network counts its runs in h_out (h_in + 1) and writes the target into
// c_out and "decoder".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coreml/MLModel.hpp"

namespace testsupport {

struct TinyTdtOptions {
    std::int64_t blankId = 8192;
    std::int64_t encoderHiddenSize = 1024;
    std::int64_t decoderLayers = 2;
    // Token probability reported by the joint for every non-blank decision.
    float tokenProbability = 0.9f;
    // Duration class of every decision (bins [0, 1, 2, 3, 4]).
    std::int32_t durationClass = 1;
    // Broken and unusual variants for the error roads.
    bool encoderTimeMajor = false;        // "encoder" as [1, T, H] instead of [1, H, T]
    bool encoderHalfPrecision = false;    // "encoder" as 16-bit floats
    bool encoderWrongRank = false;        // "encoder" as [H, T]
    bool encoderNeedsFullMelLength = false;  // all silence unless "mel_length" covers every frame
    bool jointWithoutTokenId = false;     // no "token_id" output
    bool jointWithTopK = false;           // also "top_k_ids" / "top_k_logits" (K = 4)
};

struct TinyTdtModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> joint;

    static TinyTdtModels make(const TinyTdtOptions& options = {});
};

struct TinyTdtCodec {
    static constexpr std::int64_t samplesPerFrame = 1280;

    // The sample value that carries token `k`.
    static float valueOf(std::int64_t token) { return static_cast<float>(token + 1) / 16384.0f; }

    // `sampleCount` samples; frame f carries frameTokens[f] (nullopt: silence).
    static std::vector<float> encode(const std::vector<std::optional<std::int64_t>>& frameTokens, std::size_t sampleCount);

    // The tokens in frames 0, 2, 4, … with silence between, padded with silence to
    // `sampleCount` (which must hold them: at least (2 × count − 1) × 1280 + 1 samples).
    static std::vector<float> speak(const std::vector<std::int64_t>& tokens, std::size_t sampleCount);

    // `seconds` of coded speech from `seed`: phrases of 20 to 60 tokens, one every other
    // frame, separated by pauses of 5 to 15 frames; ids below `idLimit` (the edition's blank
    // id) are spread so that no id repeats within a chunk overlap. `text` is what the ids read
    // as when every id's piece is "▁w<id>".
    struct Speech {
        std::vector<float> samples;
        std::string text;
    };
    static Speech speech(double seconds, unsigned seed, std::int64_t idLimit = 8192);
};

}  // namespace testsupport
