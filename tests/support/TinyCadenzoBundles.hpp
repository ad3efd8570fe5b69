#pragma once
// The nine Cadenzo bundles in miniature, written as real compiled bundles with the real
// feature names and shapes for a latent of `channels` channels:
//   encoder.mlmodelc        m_p = 0.1 and logs_p = −2 where x_mask is 1 (0 and −2 after),
//                           logw = 0.6931 · x_mask, so every real id lasts 2 frames
//   synthesizer_f<B>        audio [1, 256 · B]: each frame's 256 samples are the mean of
//                           z_p over the channels at that frame, times y_mask
//
//     TinyCadenzoBundles::writeRepository(folder, 128);   // all nine

#include <cstdint>
#include <filesystem>

namespace testsupport {

struct TinyCadenzoBundles {
    static void writeEncoder(const std::filesystem::path& folder, std::int64_t channels);
    static void writeSynthesizer(const std::filesystem::path& folder, std::int64_t channels, std::int64_t frames);
    // The encoder and the eight synthesizer bundles.
    static void writeRepository(const std::filesystem::path& folder, std::int64_t channels);
};

}  // namespace testsupport
