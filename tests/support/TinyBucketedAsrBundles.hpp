#pragma once
// Tiny Paraformer and SenseVoice model sets written in the real format (BundleWriter, or
// PackageWriter for the package form) with the real feature names, run by the real runtime.
// Both read the audio as frames of 960 samples: the preprocessor turns "waveform" (samples ×
// 32768) back into the samples and keeps the first 560 of every frame as its "features"
// [1, T, 560], so a test writes each frame's features straight into the samples (the sample
// count must be a multiple of 960).
//
// Paraformer:
//   Encoder      "speech" [1, B, 560] over the buckets 128…1800, "speech_lengths" → "enc_out"
//                [1, B, 512]: the first 512 features of each frame (16-bit when `halfRows`)
//   CifAlphas    "enc_out" → "alphas" [1, B]: feature 0 of each frame is its firing weight
//   Decoder      "enc", "elen", "ac" [1, 128, 512], "tn" → "logits" [1, 128, 10]: features 1…10
//                of each embedding, so feature 1 + k of the fired frames scores token k
// SenseVoice:
//   Encoder      "speech" [1, B, 560], "speech_lengths", "language", "textnorm" → "ctc_logits"
//                [1, B + 4, 16]: features 0…15 of each frame then four zero frames (16-bit
//                when `halfLogits`); an all-zero frame decodes as the blank
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct TinyParaformerBundles {
    static constexpr std::int64_t samplesPerFrame = 960;
    static constexpr std::int64_t vocabularySize = 10;
    // 0 "<blank>", 1 "<s>", 2 "</s>", 3 "▁ni", 4 "hao", 5 "▁shi@@", 6 "jie", 7 "▁zai", 8 "ma", 9 "▁".
    static const std::vector<std::string> pieces;

    static void write(const std::filesystem::path& folder, const std::string& encoderName = "ParaformerEncoder",
                      const std::string& decoderName = "ParaformerDecoder", bool halfRows = false);
    // Every bundle of both precisions and "vocab.json": the repository as the hub serves it.
    static void writeRepository(const std::filesystem::path& folder);
    // `name`.mlpackage holding the encoder.
    static void writeEncoderPackage(const std::filesystem::path& folder, const std::string& name);

    // Samples whose frames carry (firing weight, token) pairs; token −1 scores nothing.
    static std::vector<float> audio(const std::vector<std::pair<float, int>>& frames);
};

struct TinySenseVoiceBundles {
    static constexpr std::int64_t samplesPerFrame = 960;
    static constexpr std::int64_t vocabularySize = 16;
    // 0 "<blank>", 1 "<|ja|>", 2 "<|en|>", 3 "<|NEUTRAL|>", 4 "<|Speech|>", 5 "<|withitn|>",
    // 6 "▁hello", 7 "▁world", 8 "<|HAPPY|>", 9 "!", 10 "<|woitn|>", 11…15 "▁a" … "▁e".
    static const std::vector<std::string> pieces;

    static void write(const std::filesystem::path& folder, const std::string& encoderName = "SenseVoiceSmall",
                      bool halfLogits = false);
    static void writeRepository(const std::filesystem::path& folder);
    static void writeEncoderPackage(const std::filesystem::path& folder, const std::string& name);

    // Samples whose frame f has a one-hot score at ids[f] (0 leaves the frame silent).
    static std::vector<float> audio(const std::vector<int>& ids);
};

}  // namespace testsupport
