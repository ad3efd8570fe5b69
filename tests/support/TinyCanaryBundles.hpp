#pragma once
// A tiny Canary model set written in the real format (BundleWriter) with the real feature
// names and fixed shapes, run by the real model runtime:
//
//   Preprocessor  "audio_signal" [1, 240000], "audio_length" [1] → "processed" [1, 1, 1] (the
//                 window's mean absolute sample over all 240,000 positions), "processed_length"
//                 [1] (audio_length / 160 + 1)
//   Encoder       "features", "features_length" → "encoder" [1, 1024, 188] (the level in every
//                 element), "encoder_length" [1] ((features_length + 7) / 8)
//   Decoder       "input_ids" [1, 16] and the masks and context → "decoder" [1, 16, 1024]
//                 float16: at each position a one-hot (×10) of the token that follows that
//                 position's token in the script the window's level chooses
//   Projection    "hidden" [1, 1024] → "logits" [1, 20]: the first 20 channels
//
// The scripts continue the prompt {4, 1}: a loud window (level above 0.1) says "<|pnc|> the
// quick brown fox jumps over", a middle one (above 0.01) "brown fox jumps over the lazy dog.",
// a quiet one ends at once. Every other token is followed by the end token 3.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct TinyCanaryBundles {
    static constexpr std::int64_t sequenceLength = 16;
    static constexpr std::int64_t vocabularySize = 20;
    static const std::vector<std::int32_t> prompt;
    static constexpr float loudLevel = 0.1F;
    static constexpr float quietLevel = 0.01F;

    // Writes the four models under the given base names and "vocab.json" into `folder`.
    static void write(const std::filesystem::path& folder, const std::string& encoderName = "EncoderInt8",
                      const std::string& decoderName = "DecoderInt8");
    // The bundles of every precision (one model set under each name) and "vocab.json": the
    // repository as the hub serves it.
    static void writeRepository(const std::filesystem::path& folder);
    // "Preprocessor.mlpackage", the same program as a model package.
    static void writePreprocessorPackage(const std::filesystem::path& folder);
};

}  // namespace testsupport
