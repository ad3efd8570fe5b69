/*
 * Runs two model predictions with the duration and noise arithmetic between them. Token ids are
 * padded to the encoder's fixed width, and the encoder's outputs are checked for length before
 * anything indexes them. The predicted durations fix the frame total, which picks the synthesizer
 * and its bucket, and both the latent and the frame mask are sized by that bucket. The same total
 * later cuts the rendered audio, so padding frames do not reach the caller. Equal inputs and seed
 * draw the same noise, because the generator is created inside each call.
 */
#include "sonwright/tts/cadenzo/CadenzoSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include "coreml/Float16.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/cadenzo/CadenzoError.hpp"
#include "sonwright/tts/cadenzo/CadenzoModelStore.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Inputs = coreml::MLDictionaryFeatureProvider::Dictionary;

constexpr std::int64_t width = CadenzoConstants::encoderTokens;
constexpr std::size_t fadeSamples =
    static_cast<std::size_t>(CadenzoConstants::edgeFadeMs * CadenzoConstants::sampleRate / 1000.0);
// Durations above this cannot add up to a usable total; refusing them keeps the sum exact.
constexpr float largestDuration = 1.0e9F;

// The bytes are copied without conversion or a size check, so T must be the element type that
// `type` names and `shape` must have room for every value.
template <typename T>
std::shared_ptr<MLMultiArray> multiArray(const std::vector<T>& values, MLMultiArray::Shape shape,
                                         MLMultiArrayDataType type) {
    auto array = MLMultiArray::make(std::move(shape), type);
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

// Rethrows any standard exception from the model as a CadenzoError, keeping its message.
std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model, const Inputs& inputs) {
    try {
        return model.prediction(coreml::MLDictionaryFeatureProvider(inputs));
    } catch (const std::exception& error) {
        throw CadenzoError::predictionFailed(error.what());
    }
}

// The named output's values in storage order, converted to single precision.
std::vector<float> floats(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    const auto array = outputs.multiArray(name);
    if (!array) throw CadenzoError::predictionFailed("missing output '" + name + "'");
    const auto count = static_cast<std::size_t>(array->count());
    std::vector<float> values(count);
    switch (array->dataType()) {
        case MLMultiArrayDataType::float32:
            if (count > 0) std::memcpy(values.data(), array->dataPointer(), count * sizeof(float));
            break;
        case MLMultiArrayDataType::float16: {
            const auto* bits = static_cast<const std::uint16_t*>(array->dataPointer());
            for (std::size_t i = 0; i < count; ++i) values[i] = coreml::halfBitsToFloat(bits[i]);
            break;
        }
        case MLMultiArrayDataType::float64: {
            const auto* wide = static_cast<const double*>(array->dataPointer());
            for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(wide[i]);
            break;
        }
        default: throw CadenzoError::predictionFailed("unsupported dtype for '" + name + "'");
    }
    return values;
}

// Only a lower bound: a longer output passes, since later reads stay within `needed`.
void requireValues(const std::vector<float>& values, std::size_t needed, const std::string& name) {
    if (values.size() < needed) {
        throw CadenzoError::inputProcessingFailed("encoder output '" + name + "' holds " +
                                                  std::to_string(values.size()) + " values, expected at least " +
                                                  std::to_string(needed));
    }
}

}  // namespace

CadenzoNoise::CadenzoNoise(std::uint64_t seed) : state(seed == 0 ? SplitMix64::increment : seed) {}

float CadenzoNoise::nextUniform() {
    // The generator is rebuilt from the stored state and its advanced state is written back, so
    // successive calls continue one sequence.
    SplitMix64 generator(state);
    const auto bits = generator.next();
    state = generator.state;
    // The shift leaves 0 to 2^24 - 1 and the added 1 makes it 1 to 2^24, all exact in a float. The
    // result therefore runs from 2^-24 to 1 and is never 0, which keeps the logarithm in
    // nextGaussian finite.
    return static_cast<float>((bits >> 40) + 1) * 0x1p-24F;
}

float CadenzoNoise::nextGaussian() {
    if (cached) {
        const float value = *cached;
        cached.reset();
        return value;
    }
    // The radius takes the first uniform and the angle the second; swapping the draws would change
    // the output for a given seed. With u1 at its smallest, 2^-24, r is about 5.77, which bounds
    // the size of a sample.
    const float u1 = nextUniform();
    const float u2 = nextUniform();
    const float r = std::sqrt(-2.0F * std::log(u1));
    const float theta = u2 * 6.283185F;
    cached = r * std::sin(theta);
    return r * std::cos(theta);
}

CadenzoSynthesizer::CadenzoSynthesizer(std::shared_ptr<CadenzoModelStore> store, CadenzoVariant variant)
    : store_(std::move(store)), variant_(variant) {}

void CadenzoSynthesizer::edgeFade(std::vector<float>& samples) {
    const auto n = samples.size();
    if (n < 2) return;
    // Half the length is the limit so that the two ramps cannot overlap. Five samples give f = 2:
    // the gains are 0 and 0.5 from each end inwards, and the middle sample is untouched.
    const auto f = std::min(n / 2, fadeSamples);
    for (std::size_t i = 0; i < f; ++i) {
        const float gain = static_cast<float>(i) / static_cast<float>(f);
        samples[i] *= gain;
        samples[n - 1 - i] *= gain;
    }
}

std::vector<float> CadenzoSynthesizer::sampleLatent(const std::vector<float>& mP, const std::vector<float>& logsP,
                                                    const std::vector<std::int64_t>& durations, std::size_t channels,
                                                    std::size_t bucket, float noiseScale, std::uint64_t noiseSeed) {
    // The prior is indexed with a stride of the full encoder width even when there are fewer
    // durations, so both arrays must cover every channel at that width.
    const auto layout = channels * static_cast<std::size_t>(width);
    if (durations.size() > static_cast<std::size_t>(width) || mP.size() < layout || logsP.size() < layout) {
        throw CadenzoError::inputProcessingFailed("latent prior smaller than its " + std::to_string(channels) +
                                                  " × 512 layout");
    }
    // Filled in the order the noise is drawn: position, frame, channel. A position's prior
    // (mean and standard deviation) is gathered once for all of its frames.
    std::vector<float> zP(channels * bucket, 0.0F);
    std::vector<float> mean(channels), deviation(channels);
    CadenzoNoise noise(noiseSeed);
    std::size_t t = 0;
    // `t` runs on across positions. Durations {2, 0, 1} with a bucket of 4 fill frames 0 and 1
    // from position 0 and frame 2 from position 2, and leave frame 3 at zero.
    for (std::size_t j = 0; j < durations.size() && t < bucket; ++j) {
        // A skipped position draws no noise, so it does not shift the samples of the positions
        // after it.
        if (durations[j] <= 0) continue;
        for (std::size_t k = 0; k < channels; ++k) {
            mean[k] = mP[k * width + j];
            deviation[k] = std::exp(logsP[k * width + j]);
        }
        for (std::int64_t repeat = 0; repeat < durations[j] && t < bucket; ++repeat, ++t) {
            for (std::size_t k = 0; k < channels; ++k) {
                const float epsilon = noise.nextGaussian();
                // Noise is drawn channel by channel within a frame, while storage keeps each
                // channel's frames together, hence the stride of `bucket`. The grouping of the
                // products affects single-precision rounding, so regrouping them can change the
                // output slightly.
                zP[k * bucket + t] = mean[k] + noiseScale * (epsilon * deviation[k]);
            }
        }
    }
    return zP;
}

std::vector<float> CadenzoSynthesizer::synthesize(const std::vector<std::int32_t>& tokens, float noiseScale,
                                                  float speed, std::uint64_t noiseSeed) const {
    const auto n = static_cast<std::int64_t>(tokens.size());
    // Checked before the copy below, which would otherwise run past the fixed-width buffer.
    if (n == 0 || n > width) {
        throw CadenzoError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1..." +
                                                  std::to_string(width) + ")");
    }
    // Padding has the same value as the blank id 0, so only the mask tells the encoder where the
    // real ids end.
    std::vector<std::int32_t> ids(width, 0);
    std::copy(tokens.begin(), tokens.end(), ids.begin());
    std::vector<float> mask(width, 0.0F);
    std::fill_n(mask.begin(), n, 1.0F);

    const auto encoder = store_->encoder();
    const auto encoded = predict(*encoder, {{"tokens", multiArray(ids, {1, width}, MLMultiArrayDataType::int32)},
                                            {"x_mask", multiArray(mask, {1, 1, width}, MLMultiArrayDataType::float32)}});
    const auto channels = static_cast<std::size_t>(CadenzoConstants::interChannels(variant_));
    const auto mP = floats(*encoded, "m_p");
    const auto logsP = floats(*encoded, "logs_p");
    const auto logw = floats(*encoded, "logw");
    requireValues(mP, channels * width, "m_p");
    requireValues(logsP, channels * width, "logs_p");
    // One value per real token is enough here, because the padded positions' durations are not
    // read.
    requireValues(logw, static_cast<std::size_t>(n), "logw");

    // Durations in frames; anything that cannot be counted is refused before any conversion.
    const float lengthScale = 1.0F / speed;
    std::vector<std::int64_t> durations(static_cast<std::size_t>(n));
    std::int64_t total = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        const float frames = std::ceil(lengthScale * std::exp(logw[j]));
        // NaN and infinity must be caught before the integer cast, where they would be undefined
        // behaviour. With at most 512 positions of up to 1e9 frames each, the 64-bit total cannot
        // overflow.
        if (!std::isfinite(frames) || frames > largestDuration) {
            throw CadenzoError::inputProcessingFailed("duration at position " + std::to_string(j) +
                                                      " is not a usable frame count (speed " + std::to_string(speed) +
                                                      ", logw " + std::to_string(logw[j]) + ")");
        }
        // The exponential is not negative, so a value below 0 arises only from a negative speed
        // and counts as no frames.
        durations[j] = frames < 0 ? 0 : static_cast<std::int64_t>(frames);
        total += durations[j];
    }
    // Both limits are tested before the store is asked for a synthesizer, so the lookup sees only
    // totals from 1 to maxFrames.
    if (total < 1) throw CadenzoError::inputProcessingFailed("predicted zero total duration");
    if (total > CadenzoConstants::maxFrames) throw CadenzoError::durationOverflow(total, CadenzoConstants::maxFrames);
    const auto [synthesizer, bucket] = store_->synthesizer(total);
    const auto b = static_cast<std::size_t>(bucket);

    const auto zP = sampleLatent(mP, logsP, durations, channels, b, noiseScale, noiseSeed);
    std::vector<float> yMask(b, 0.0F);
    // The bucket must be at least `total`, or this fill would write past the mask.
    std::fill_n(yMask.begin(), total, 1.0F);
    const auto rendered =
        predict(*synthesizer, {{"z_p", multiArray(zP, {1, static_cast<std::int64_t>(channels), bucket},
                                                  MLMultiArrayDataType::float32)},
                               {"y_mask", multiArray(yMask, {1, 1, bucket}, MLMultiArrayDataType::float32)}});
    auto audio = floats(*rendered, "audio");
    // The model renders the whole bucket; samples beyond the real frames are dropped. Shorter
    // audio is kept as it is, not padded.
    const auto expected = static_cast<std::size_t>(total) * CadenzoConstants::hopLength;
    if (audio.size() > expected) audio.resize(expected);
    // Fading has to follow the cut, otherwise the closing ramp would fall on samples that are
    // thrown away and the speech would end abruptly.
    edgeFade(audio);
    // fmax returns its other operand for NaN, so a NaN sample comes out as -1 instead of spreading
    // to the caller.
    for (auto& sample : audio) sample = std::fmin(std::fmax(sample, -1.0F), 1.0F);
    return audio;
}

}  // namespace sonwright
