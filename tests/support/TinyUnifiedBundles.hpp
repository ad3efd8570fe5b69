#pragma once
// Tiny unified Parakeet bundles, written with BundleWriter and run by the real model runtime,
// and the tone code that makes audio they decode. They keep the real file names, feature
// names and window shapes ("mel" [1, 128, 769 | 673 | 593 | 625 | 1501]), the blank 1024 and
// the [2, 1, 640] decoder states, and compute something simple and exact:
//
//   encoder  averages the (normalised) mel over eight frames, one 80 ms encoder frame each,
//            and maps band toneBand(k) to the score of token k (the blank scores a fixed
//            threshold): "encoder" [1, 1025, T], "encoder_length" = mel_length / 8.
//   decoder  "decoder" [1, 1025, 1]: −1000 at the token fed in (never at the blank),
//            "h_out" = h + 1 (counts the kept steps), "c_out" = the token fed in.
//   joint    "token_id" = arg-max of encoder step + decoder step, "token_prob" = 0.75.
//
// The tone code puts token k into an 80 ms frame as a sine at the centre of mel band
// toneBand(k); silence is blank. As the token just emitted is suppressed, a script must not
// put one token in two neighbouring frames.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

struct TinyUnifiedBundleOptions {
    static constexpr std::int64_t tokens = 16;  // ids 0 … 15 are spoken; the blank is 1024
    std::set<std::int64_t> missingFromVocabulary;  // ids left out of "vocab.json"
    bool jointWithoutProb = false;      // no "token_prob"
    bool jointWithoutTokenId = false;   // no "token_id"
    bool encoderWithoutLength = false;  // no "encoder_length"
    std::string encoderType = "fp32";   // "fp32", "fp16" or "int32"
    bool streamingEncoders = true;      // false: only the offline encoders
};

struct TinyUnifiedBundles {
    static constexpr std::int64_t blank = 1024;
    static constexpr std::int64_t frameSamples = 1280;

    // The decoder, the joint, "vocab.json", the offline encoders (int8 and fp16 names) and the
    // streaming encoders of the four geometries (int8 names) in `folder`.
    static void write(const std::filesystem::path& folder, const TinyUnifiedBundleOptions& options = {});
    // Only the files that depend on nothing but the options: decoder, joint and vocabulary.
    static std::string vocabularyJson(const std::set<std::int64_t>& missing = {});

    // The mel band that carries token k.
    static std::int64_t toneBand(std::int64_t token);
    // Samples of `frameTokens` (one entry per 80 ms frame, nullopt for silence).
    static std::vector<float> encode(const std::vector<std::optional<std::int64_t>>& frameTokens);

    // `seconds` of coded speech: phrases of tokens one per frame (no token twice within 32
    // frames), separated by pauses; `ids` and `text` ("w3 w9 …") are what it says.
    struct Speech {
        std::vector<float> samples;
        std::vector<std::int64_t> ids;
        std::string text;
    };
    static Speech speech(double seconds, unsigned seed);
};

}  // namespace testsupport
