#pragma once
// A tiny Supertonic-3 repository in the real format, run by the real runtime:
//   DurationPredictor  duration = style_dp[0] + style_dp[1] × Σ text_mask  (seconds, shape [1])
//   TextEncoder        text_emb = text_mask
//   VectorEstimator    denoised_latent = noisy_latent + latent_mask ÷ total_step, so after all
//                      steps every valid frame has gained exactly 1
//   Vocoder            each latent frame becomes `samplesPerFrame` samples of its channel sum
// Bucket estimators take exactly [1, 144, bucket]; the dynamic ones any length from 1.
//
//   TinySupertonic3Bundles::writeRepository(root / "supertonic-3", {"VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"});

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct TinySupertonic3Bundles {
    static constexpr std::int64_t channels = 144;

    // The three fixed models, "tts.json", an identity "unicode_indexer.json" of `indexerSize`
    // entries, and one estimator per relative file name: a name with "_L<b>" is the fixed
    // bucket b, any other is dynamic.
    static void writeRepository(const std::filesystem::path& repository, const std::vector<std::string>& estimators,
                                std::int64_t samplesPerFrame = 3072, std::int64_t indexerSize = 0x1200);
    static void writeEstimator(const std::filesystem::path& repository, const std::string& relativeFile);
    static void writeVocoder(const std::filesystem::path& repository, std::int64_t samplesPerFrame);

    // A voice-style file ([1, 50, 256] and [1, 8, 16]) whose duration predictor values are
    // `base` and `perScalar`, every other value 0.
    static std::string styleJson(double base, double perScalar);
};

}  // namespace testsupport
