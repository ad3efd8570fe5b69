#pragma once
// A tiny CTC model set written with BundleWriter and run by the real model runtime. The mel
// model takes the first sample of every 2,400-sample block of its 240,000-sample window as
// that frame's one feature (100 frames); the encoder's raw CTC scores of a frame are
// feature × weights + biases over three tokens. So every frame's log-probabilities are a known
// function of one input sample.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sonwright/asr/parakeet/TokenTiming.hpp"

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

    // A character model over the pieces "▁" (id 0) and "a" to "z" (ids 1 to 26), blank 27: a
    // frame whose feature is k gives token k a log-probability near 0 and every other token
    // about -4 x (distance in ids)². Writes both bundles, "vocab.json" and a character-level
    // "tokenizer.json" whose encoding agrees with the model's ids.
    static constexpr std::int64_t characterBlankId = 27;
    static void writeCharacterModel(const std::filesystem::path& folder);
    // The model's id of a character ("▁" for a space, a-z); -1 for anything else.
    static std::int64_t characterId(char character);
    // Audio whose frame t carries the feature frameTokens[t] (0.15 s per frame).
    static std::vector<float> characterSamples(const std::vector<std::int64_t>& frameTokens);
    // The log-probabilities the character model gives those frames.
    static std::vector<std::vector<float>> characterRows(const std::vector<std::int64_t>& frameTokens);
    static constexpr double characterFrameDuration = 0.15;

    // What was said and what a transcriber wrote: every spoken character takes one frame and a
    // blank frame after it; each written word gets one token ("▁" + word) spanning the frames of
    // its spoken characters.
    struct CharacterUtterance {
        std::vector<std::int64_t> frameTokens;
        std::vector<sonwright::TokenTiming> tokenTimings;
        std::string text;  // the written words joined by spaces
    };
    // Pairs of (written word, spoken characters); a space in the spoken characters is the
    // word-boundary piece, so " thorn" + "bury" says "thornbury" as one word.
    static CharacterUtterance characterUtterance(const std::vector<std::pair<std::string, std::string>>& words);
};

}  // namespace testsupport
