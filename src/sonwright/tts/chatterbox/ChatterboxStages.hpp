#pragma once
// The flow and vocoder stages both Chatterbox synthesizers end with: the flow model maps the
// voice's prompt tokens plus the new speech tokens (with the prompt's mel features, the
// speaker embedding and Gaussian noise) to mel frames; the vocoder maps the new frames (with
// a random phase per harmonic and noise) to 24 kHz samples, which are then cut to length,
// silenced for the first 480 and faded in over the next 480.
//
//     ChatterboxStages stages{flow, vocoder, voice, flowTokenBucket, melFrames};
//     auto mel = stages.runFlow(speechTokens, rng);
//     auto samples = stages.runVocoder(*mel, 2 * speechTokens.size(), rng);
//
// The noise comes from the synthesis's generator, in the order: flow noise channel by
// channel, eight phases, vocoder noise. Reads its parts only; any thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "sonwright/tts/chatterbox/ChatterboxTables.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

struct SplitMix64;

struct ChatterboxStages {
    const coreml::MLModel& flow;
    const coreml::MLModel& vocoder;
    const ChatterboxTables::Voice& voice;
    std::int64_t flowTokenBucket;  // "tokens" width
    std::int64_t melFrames;        // frames of "prompt_feat", "z", the mel and the vocoder input

    // "tokens" (prompt then speech, zeros after), "token_len", "prompt_len", "prompt_feat",
    // "embedding" and "z" (noise in the first 2 × (prompt + speech) frames of each channel);
    // returns the model's "mel". Throws ChatterboxError processingFailed "flow output missing",
    // or naming the sizes when prompt and speech overflow the buckets.
    std::shared_ptr<coreml::MLMultiArray> runFlow(const std::vector<std::int64_t>& speechTokens, SplitMix64& rng) const;

    // The flow's frames after the prompt's moved to frame 0 (`speechFrames` of them), phases
    // and noise; the output cut to speechFrames × 480 samples, then faded in. Throws
    // ChatterboxError processingFailed "vocoder output missing", or when the mel is shorter
    // than 80 × melFrames values.
    std::vector<float> runVocoder(const coreml::MLMultiArray& mel, std::int64_t speechFrames, SplitMix64& rng) const;
};

}  // namespace sonwright
