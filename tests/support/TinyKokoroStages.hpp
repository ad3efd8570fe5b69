#pragma once
// The seven Kokoro stage bundles in miniature, with every feature name, element type and
// ranged input length of the real stages, computing something simple and exact so that the
// samples show which ids, durations and style were used:
//
//   albert      bert_dur[t]   = id[t] (× mask)                                   fp16 [1, T]
//   postAlbert  duration[t]   = id[t] / speed                                    fp32 [1, T]
//               d[t]          = bert_dur[t] / 64,  t_en[t] = style_s[0] / 1024    fp16 [1, 1, T]
//   alignment   frame f belongs to token t while Σ durations before t ≤ f < Σ up to t
//               (cumsum, range_1d and a comparison); asr and en: d and t_en per frame, fp16 [1, 1, F]
//   prosody     F0 = en,  N = en + style_s[0] / 1024                         fp16 [1, F]
//   noise       x_source_0 = style_timbre[0] / 4096,  x_source_1 = F0          fp32 [1, F]
//   vocoder     level = asr + (N − F0) + x_source_0 + (x_source_1 − F0), each frame
//               repeated samplesPerFrame times                                fp32 [1, F·4]
//   tail        audio = x_pre, flattened                                      fp32 [F·4]
//
// so every frame of token t sounds as level(id, S, Tb) = id/64 + S/1024 + Tb/4096 for the
// first values S of the style and Tb of the timbre half of the voice row.
//
//     TinyKokoroStages::writeAll(folder);                                 // the seven bundles
//     TinyKokoroStages::writeAll(folder, {.nanDurationId = 5});           // NaN for id 5

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace testsupport {

// What the tiny stages do differently from the real ones' contract, for tests of failures.
struct TinyKokoroStageOptions {
    // The post-ALBERT stage returns NaN as the duration of every token with this id.
    std::optional<std::int32_t> nanDurationId;
    // The prosody stage lacks its "N" output.
    bool prosodyWithoutN = false;
    // The noise stage takes at most this many frames (a longer curve fails its prediction).
    std::optional<std::int64_t> noiseMaxFrames;
    // Without the FlexibleShapeInformation attribute, as legacy bundles were compiled.
    bool flexibleShape = true;
};

struct TinyKokoroStages {
    static constexpr int samplesPerFrame = 4;
    static constexpr std::int64_t maxTokens = 512;

    using Options = TinyKokoroStageOptions;

    // The level every sample of a frame of token `id` has under style value `s` and timbre `tb`.
    static double level(std::int32_t id, double s, double tb) { return id / 64.0 + s / 1024.0 + tb / 4096.0; }
    // The samples of `ids` spoken for `durations` frames each under style value `s` and timbre `tb`.
    static std::vector<float> samples(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& durations,
                                      double s, double tb);

    // Writes `folder`/`bundleName` ("KokoroAlbert.mlmodelc", …) and returns its path; throws
    // std::invalid_argument for a name that is none of the seven stages.
    static std::filesystem::path write(const std::filesystem::path& folder, std::string_view bundleName,
                                       const Options& options = {});
    static bool isStage(std::string_view bundleName);
    static void writeAll(const std::filesystem::path& folder, const Options& options = {});
};

}  // namespace testsupport
