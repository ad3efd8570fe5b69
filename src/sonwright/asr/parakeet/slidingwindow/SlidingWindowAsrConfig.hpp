#pragma once
// The window sizes and confirmation rule of the sliding-window recogniser.
//
//     auto config = SlidingWindowAsrConfig::defaultConfig();          // 2 s + 11 s + 2 s windows
//     auto quick = SlidingWindowAsrConfig::custom(4.0, 0.8);           // 4 s chunks
//     SlidingWindowAsrConfig mine{.chunkSeconds = 6.0, .language = Language::swedish};
//
// A window is a left context, a chunk and a right context, decoded together; the chunk is the
// part whose text the window contributes and the step between windows. Every sample count is
// at 16 kHz, each product of seconds and rate truncated toward zero on its own. A plain value;
// making one never fails: validate() says whether the recogniser can run it.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "sonwright/asr/parakeet/ASRConfig.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtConfig.hpp"
#include "sonwright/shared/Language.hpp"

namespace sonwright {

struct SlidingWindowAsrConfig {
    // The longest window the batch model takes: 15 s at 16 kHz.
    static constexpr std::int64_t maxWindowSamples = 240000;

    // Length of each window's chunk and step between windows, seconds.
    double chunkSeconds = 11.0;
    // Carried for callers; the recogniser does not consult it.
    double hypothesisChunkSeconds = 2.0;
    // Audio before the chunk that is decoded with it (cut at the start of the stream).
    double leftContextSeconds = 2.0;
    // Audio after the chunk that must have arrived before a window is decoded while streaming.
    double rightContextSeconds = 2.0;
    // Audio received in all before any window may be confirmed, seconds.
    double minContextForConfirmation = 10.0;
    // Lowest window confidence that may be confirmed.
    double confirmationThreshold = 0.85;
    // Decoding settings of the batch recogniser; absent: TdtConfig::defaultConfig().
    std::optional<TdtConfig> tdtConfig;
    // Language hint passed with every window.
    std::optional<Language> language;

    // chunk 11, hypothesis 2, contexts 2 and 2, minimum context 10, threshold 0.85.
    static SlidingWindowAsrConfig defaultConfig() { return {}; }
    // As defaultConfig() with hypothesis 1 and threshold 0.80.
    static SlidingWindowAsrConfig streaming();
    // Chunks of `chunkDuration` seconds, hypothesis the smaller of half of it and 1 (1 when
    // that is not a number), contexts 2 and 2, minimum context 10.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    // The samples of the left context, the chunk and the right context. Throws
    // invalidConfiguration when one of them cannot be counted (see validate()).
    std::int64_t leftContextSamples() const;
    std::int64_t chunkSamples() const;
    std::int64_t rightContextSamples() const;
    // Their sum: 240000 for defaultConfig().
    std::int64_t windowSamples() const;

    // Throws SlidingWindowAsrError::invalidConfiguration naming the field and the value when
    // a time is not a finite number of seconds of 0 or more, a sample count is too large to
    // count, the chunk holds no whole sample, or the window is longer than maxWindowSamples
    // ("leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples)
    // exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)").
    void validate() const;

    // The settings of the batch recogniser that decodes the windows (16 kHz, the decoding
    // settings, encoder width 1024, 4 parallel chunks, streaming from 480000 samples, seam
    // gap repair from 1.5 s). The language is not part of it.
    ASRConfig asrConfig() const;

    SlidingWindowAsrConfig applyingTdtConfig(TdtConfig config) const;
    SlidingWindowAsrConfig applyingLanguage(std::optional<Language> hint) const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

// JSON object keyed by the field names, in declaration order; absent optionals are null.
void to_json(nlohmann::ordered_json& json, const SlidingWindowAsrConfig& config);

}  // namespace sonwright
