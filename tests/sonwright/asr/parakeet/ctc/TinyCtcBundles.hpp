#pragma once
// A tiny CTC model set written with BundleWriter and run by the real model runtime. The mel
// model takes the first sample of every 2,400-sample block of its 240,000-sample window as
// that frame's one feature (100 frames); the encoder's raw CTC scores of a frame are
// feature × weights + biases over three tokens. So every frame's log-probabilities are a known
// function of one input sample.

#include <array>
#include <filesystem>
#include <vector>

namespace testsupport {

struct TinyCtcBundles {
    static constexpr std::int64_t frameSamples = 2400;
    static constexpr std::int64_t frames = 100;
    static constexpr std::array<float, 3> weights = {1.0F, -1.0F, 0.5F};
    static constexpr std::array<float, 3> biases = {0.0F, 0.2F, -0.3F};

    // Writes MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc and, when asked, a vocab.json.
    static void write(const std::filesystem::path& folder, bool withVocabulary = true);
    // The encoder's raw scores for one feature value.
    static std::vector<float> scores(float feature);
};

}  // namespace testsupport
