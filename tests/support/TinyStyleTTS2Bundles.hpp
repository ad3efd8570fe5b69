#pragma once
// The eight StyleTTS2 stage models and the bucket models in miniature, written as real
// compiled bundles with the real feature names, tiny channel widths and flexible token and
// frame axes, so that the stage pipeline runs through the runtime as with the trained models.
//
// What each stage computes (tok = a token id as a float, m = its attention mask):
//   text encoder      t_en [1, 2, N]: tok in both channels
//   BERT (axis T)     bert_dur [1, T, 3]: (tok, m, m) per position; d_en [1, 4, T]: tok, tok, m, m
//   reference encoder ref_s [1, 256]: the mean of the mel in every value
//   sampler (axis T)  s_pred [1, 256]: noise_init + the sum of the four noises_aux + features
//   duration          d [1, N, 2]: the mean of d_en's channels twice; duration [1, N, 2]: 20
//                     everywhere, so every token lasts 2 frames
//   F0 stage          F0_pred [1, 2F]: the channel sum of en, tiled twice; N_pred [1, 2F]: the
//                     sum of s; har_source [1, 1, 2F]: F0_pred
//   decoder front     x_pre [1, 512, 2F]: N_pred in every channel
//   decoder upsampler waveform [1, 4F + 128]: har_source, then the channel mean of x_pre,
//                     then ref
//
//     TinyStyleTTS2Bundles::writeDefaultModels(repo);       // the eight default bundles
//     TinyStyleTTS2Bundles::writeBucket(repo, 128);         // bert_fp16_t128, …_t128

#include <filesystem>

namespace testsupport {

struct TinyStyleTTS2Bundles {
    static void writeDefaultModels(const std::filesystem::path& repo);
    // The bucket's BERT and sampler bundles.
    static void writeBucket(const std::filesystem::path& repo, int tokens);
    // The default models and all three buckets.
    static void writeAll(const std::filesystem::path& repo);
};

}  // namespace testsupport
