/*
 * Turns speech tokens into audio in two model runs. The flow run sees the voice's prompt and the
 * new tokens as one sequence and gives mel frames for both; the vocoder run drops the prompt's
 * frames and renders the rest. Both work on arrays of fixed width, so the real lengths are checked
 * first and passed along or used to cut the result. Each run advances the caller's generator, so
 * `runFlow` must come before `runVocoder` for a seed to give the same audio.
 */
#include "sonwright/tts/chatterbox/ChatterboxStages.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/chatterbox/ChatterboxArrays.hpp"
#include "sonwright/tts/chatterbox/ChatterboxConstants.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxNoise.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using C = ChatterboxConstants;
using namespace chatterbox;  // the family's array helpers

constexpr std::int64_t melBins = 80;
constexpr std::int64_t speakerEmbeddingSize = 192;
// Single precision just below the float nearest π, as the vocoder's phases and fade use it.
constexpr float pi = 3.1415925F;

}  // namespace

std::shared_ptr<MLMultiArray> ChatterboxStages::runFlow(const std::vector<std::int64_t>& speechTokens,
                                                             SplitMix64& rng) const {
    const auto promptTokens = static_cast<std::int64_t>(voice.promptTokens.size());
    const auto length = promptTokens + static_cast<std::int64_t>(speechTokens.size());
    const auto bucket = flowTokenBucket;
    const auto frames = melFrames;
    // Each token stands for two mel frames, so both widths limit the input: with a bucket of 250
    // and 400 frames, at most 200 tokens fit. The copies and noise spans below rely on this check.
    if (length > bucket || 2 * length > frames) {
        throw ChatterboxError::processingFailed("flow input of " + std::to_string(length) + " tokens exceeds " +
                                                std::to_string(std::min(bucket, frames / 2)));
    }

    auto tokens = MLMultiArray::make({1, bucket}, MLMultiArrayDataType::int32);
    auto tokenValues = int32s(*tokens);
    std::copy(voice.promptTokens.begin(), voice.promptTokens.end(), tokenValues.begin());
    for (std::size_t i = 0; i < speechTokens.size(); ++i) {
        // The new tokens follow the prompt directly, as the model is told only the total length
        // and the prompt's share.
        tokenValues[static_cast<std::size_t>(promptTokens) + i] = static_cast<std::int32_t>(speechTokens[i]);
    }
    auto promptFeat = MLMultiArray::make({1, frames, melBins}, MLMultiArrayDataType::float32);
    writeCopy(floats(*promptFeat), voice.promptFeat.values);
    auto embedding = MLMultiArray::make({1, speakerEmbeddingSize}, MLMultiArrayDataType::float32);
    writeCopy(floats(*embedding), voice.embedding);

    auto z = MLMultiArray::make({1, melBins, frames}, MLMultiArrayDataType::float32);
    const auto noise = floats(*z);
    for (std::int64_t channel = 0; channel < melBins; ++channel) {
        // Channels lie `frames` apart, but only the used part of each is drawn. For 100 tokens a
        // channel takes 200 values and then skips to the next row, so filling the whole array in
        // one call would assign the draws differently. One block, as each fill is short.
        ChatterboxNoise::fillGaussian(noise.subspan(static_cast<std::size_t>(channel * frames), static_cast<std::size_t>(2 * length)),
                                      rng, 1);
    }

    const coreml::MLDictionaryFeatureProvider inputs{{"tokens", tokens},
                                                     {"token_len", int32Scalar(length)},
                                                     {"prompt_len", int32Scalar(promptTokens)},
                                                     {"prompt_feat", promptFeat},
                                                     {"embedding", embedding},
                                                     {"z", z}};
    const auto outputs = flow.prediction(inputs);
    return requiredArray(*outputs, "mel", "flow output missing");
}

std::vector<float> ChatterboxStages::runVocoder(const MLMultiArray& mel, std::int64_t speechFrames,
                                                SplitMix64& rng) const {
    const auto frames = melFrames;
    // The flow's mel starts with the prompt's frames, two per prompt token; they belong to the
    // reference voice and are not rendered.
    const auto promptFrames = 2 * static_cast<std::int64_t>(voice.promptTokens.size());
    const auto m = floatBuffer(mel);
    requireCount(m, melBins * frames, "flow mel");
    if (speechFrames < 0 || promptFrames + speechFrames > frames) {
        throw ChatterboxError::processingFailed("vocoder input of " + std::to_string(speechFrames) + " frames exceeds " +
                                                std::to_string(frames - promptFrames));
    }

    auto vocoderMel = MLMultiArray::make({1, melBins, frames}, MLMultiArrayDataType::float32);
    const auto input = floats(*vocoderMel);
    for (std::int64_t channel = 0; channel < melBins; ++channel) {
        // Shifts each channel left by the prompt: with 100 prompt frames, source frame 100 becomes
        // frame 0. The size checks above keep this range inside the channel's own row.
        const auto from = m.begin() + channel * frames + promptFrames;
        std::copy(from, from + speechFrames, input.begin() + channel * frames);
    }

    auto phases = MLMultiArray::make({1, C::hiftHarmonics, 1}, MLMultiArrayDataType::float32);
    const auto phaseValues = floats(*phases);
    // Harmonic 0 gets no random phase and takes no draw; starting at 0 would shift every later
    // draw.
    for (std::size_t harmonic = 1; harmonic < phaseValues.size(); ++harmonic) {
        const auto u = static_cast<float>(rng.nextUniform());
        // Maps the uniform draw onto a phase from -π upwards: 0 gives -π, 0.5 gives 0.
        phaseValues[harmonic] = (u + u) * pi - pi;
    }
    // Noise covers the full width, not just `speechFrames`, so the number of draws here does not
    // depend on the length of the speech.
    auto noise = MLMultiArray::make({1, C::hiftHarmonics, frames * C::samplesPerMelFrame}, MLMultiArrayDataType::float32);
    ChatterboxNoise::fillGaussian(floats(*noise), rng);

    const coreml::MLDictionaryFeatureProvider inputs{{"mel", vocoderMel}, {"phase_vec", phases}, {"noise", noise}};
    const auto outputs = vocoder.prediction(inputs);
    auto samples = floatBuffer(*requiredArray(*outputs, "audio", "vocoder output missing"));

    const auto hop = static_cast<std::size_t>(C::samplesPerMelFrame);
    // Drops what the model rendered for the unused frames. It only shortens: an output below
    // speechFrames × hop samples keeps its own length.
    samples.resize(std::min(samples.size(), static_cast<std::size_t>(speechFrames) * hop));
    // The minimum keeps a clip shorter than one hop in bounds; an empty one passes through.
    std::fill_n(samples.begin(), std::min(hop, samples.size()), 0.0F);
    for (std::size_t i = 0; i < hop && hop + i < samples.size(); ++i) {
        // Raised-cosine fade over the second hop: i = 0 gives cos π = -1 and gain 0, the middle
        // about 0.5, and i = 479 gives cos 0 = 1 and gain 1, so the ramp meets the unchanged
        // samples after it.
        const float w = std::cos(static_cast<float>(i) * pi / -479.0F + pi);
        samples[hop + i] = ((w + 1.0F) * 0.5F) * samples[hop + i];
    }
    return samples;
}

}  // namespace sonwright
