/*
 * Runs the four models in plain C++ and makes the audio they understand. Each backend fills its
 * description in the constructor and builds fresh output arrays in prediction, which is const and
 * keeps nothing between calls; recurrent state travels only through the h and c features. The
 * codec goes the other way, writing a token as a constant sample value that passes through
 * preprocessor and encoder unchanged until the joint scales it back to an id. Options that alter
 * an output must be honoured both in the description and in prediction.
 */
#include "support/TinyTdtModels.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/ModelBackend.hpp"

namespace testsupport {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureDescription;
using coreml::MLFeatureProvider;
using coreml::MLFeatureType;
using coreml::MLModelDescription;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLPredictionOptions;
using coreml::MLState;

namespace {

// Callers pass an empty shape for the features whose size follows the length of the audio.
MLFeatureDescription arrayFeature(std::string name, MLMultiArray::Shape shape, MLMultiArrayDataType type) {
    MLFeatureDescription feature;
    feature.name = std::move(name);
    feature.type = MLFeatureType::multiArray;
    feature.multiArrayConstraint = coreml::MLMultiArrayConstraint{std::move(shape), type, {}};
    return feature;
}

// The lengths and the target arrive as one-element arrays, so element 0 is the whole value. The
// feature must be present.
std::int64_t firstInteger(const MLFeatureProvider& inputs, const std::string& name) {
    return inputs.multiArray(name)->value(0).int64Value();
}

// Keeps its own copy of the options, so a backend does not depend on the object given to make.
// Subclasses fill description_ in their constructors, and it stays fixed afterwards.
class Backend : public coreml::ModelBackend {
public:
    explicit Backend(TinyTdtOptions options) : options_(options) {}
    const MLModelDescription& description() const override { return description_; }

protected:
    TinyTdtOptions options_;
    MLModelDescription description_;
};

// audio [1, N] → mel [1, 1, F]: frame f is the sample at f × 1280 when it lies inside the
// declared length, else 0; mel_length = ceil(audio_length / 1280).
class Preprocessor final : public Backend {
public:
    explicit Preprocessor(TinyTdtOptions options) : Backend(options) {
        description_.inputs = {arrayFeature("audio_signal", {}, MLMultiArrayDataType::float32),
                               arrayFeature("audio_length", {1}, MLMultiArrayDataType::int32)};
        description_.outputs = {arrayFeature("mel", {}, MLMultiArrayDataType::float32),
                                arrayFeature("mel_length", {1}, MLMultiArrayDataType::int32)};
    }
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs, const MLPredictionOptions&,
                                                  MLState*) const override {
        const auto audio = inputs.multiArray("audio_signal");
        const std::int64_t declared = firstInteger(inputs, "audio_length");
        const std::int64_t n = audio->count();
        // Whole frames only: 240000 samples give 187 frames and the last 640 samples are ignored.
        const std::int64_t frames = n / TinyTdtCodec::samplesPerFrame;
        auto mel = MLMultiArray::make({1, 1, frames}, MLMultiArrayDataType::float32);
        for (std::int64_t f = 0; f < frames; ++f) {
            const std::int64_t at = f * TinyTdtCodec::samplesPerFrame;
            // Frames that start at or after the declared length are skipped and must read as
            // silence, so this counts on a new array holding zeros.
            if (at < declared) mel->setValue(f, audio->value(at));
        }
        auto melLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        // Rounds up, so 1281 declared samples count as 2 frames. For 240000 this gives 188, one
        // above the number of mel frames, and the encoder caps it.
        melLength->setValue(0, (declared + TinyTdtCodec::samplesPerFrame - 1) / TinyTdtCodec::samplesPerFrame);
        return std::make_shared<MLDictionaryFeatureProvider>(
            MLDictionaryFeatureProvider::Dictionary{{"mel", mel}, {"mel_length", melLength}});
    }
};

// mel [1, 1, F] → encoder [1, H, F] (every hidden unit holds the frame's value),
// encoder_length = min(mel_length, F).
class Encoder final : public Backend {
public:
    explicit Encoder(TinyTdtOptions options) : Backend(options) {
        // prediction picks the element type by the same rule; the two must agree.
        const auto type = options.encoderHalfPrecision ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        description_.inputs = {arrayFeature("mel", {}, MLMultiArrayDataType::float32),
                               arrayFeature("mel_length", {1}, MLMultiArrayDataType::int32)};
        description_.outputs = {arrayFeature("encoder", {}, type),
                                arrayFeature("encoder_length", {1}, MLMultiArrayDataType::int32)};
    }
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs, const MLPredictionOptions&,
                                                  MLState*) const override {
        const auto mel = inputs.multiArray("mel");
        const std::int64_t frames = mel->shape().back();
        const std::int64_t declared = firstInteger(inputs, "mel_length");
        const std::int64_t hidden = options_.encoderHiddenSize;
        // With 187 frames and a mel_length of 100 this variant leaves the whole output silent,
        // including the 100 frames that were declared. The reported length is still 100, so a
        // caller sees blanks and not a failure.
        const bool silenced = options_.encoderNeedsFullMelLength && declared < frames;
        const auto type = options_.encoderHalfPrecision ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        MLMultiArray::Shape shape = options_.encoderTimeMajor ? MLMultiArray::Shape{1, frames, hidden}
                                                              : MLMultiArray::Shape{1, hidden, frames};
        // Overrides both layouts above by dropping the leading batch dimension; the number of
        // elements stays the same.
        if (options_.encoderWrongRank) shape = {hidden, frames};
        auto encoder = MLMultiArray::make(shape, type);
        if (!silenced) {
            // Element (h, f) of the contiguous output, whatever the layout.
            const auto spread = [&](auto* data, auto convert) {
                for (std::int64_t f = 0; f < frames; ++f) {
                    // Converted once per frame, then stored in each hidden unit. The joint relies
                    // on this when it looks at unit 0 alone.
                    const auto value = convert(mel->value(f).floatValue());
                    for (std::int64_t h = 0; h < hidden; ++h) {
                        // With 1024 units and 187 frames, unit 2 of frame 3 lies at 3 × 1024 + 2 =
                        // 3074 when time comes first and at 2 × 187 + 3 = 377 otherwise.
                        data[options_.encoderTimeMajor ? f * hidden + h : h * frames + f] = value;
                    }
                }
            };
            if (options_.encoderHalfPrecision) {
                // A 16-bit float has 11 significant bits, so (k + 1) / 16384 is exact for k + 1 up
                // to 2048. Above that an odd k + 1 has no exact value, so scripts for this variant
                // should keep to small ids.
                spread(encoder->dataAs<coreml::Float16>(), [](float v) { return coreml::Float16::fromFloat(v); });
            } else {
                spread(encoder->dataAs<float>(), [](float v) { return v; });
            }
        }
        auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        // Keeps the length within the columns that exist, for example 188 down to 187.
        length->setValue(0, std::min(declared, frames));
        return std::make_shared<MLDictionaryFeatureProvider>(
            MLDictionaryFeatureProvider::Dictionary{{"encoder", encoder}, {"encoder_length", length}});
    }
};

// decoder = target everywhere, h_out = h_in + 1, c_out = target.
class Decoder final : public Backend {
public:
    explicit Decoder(TinyTdtOptions options) : Backend(options) {
        const MLMultiArray::Shape state{options.decoderLayers, 1, 640};
        description_.inputs = {arrayFeature("targets", {1, 1}, MLMultiArrayDataType::int32),
                               arrayFeature("target_length", {1}, MLMultiArrayDataType::int32),
                               arrayFeature("h_in", state, MLMultiArrayDataType::float32),
                               arrayFeature("c_in", state, MLMultiArrayDataType::float32)};
        description_.outputs = {arrayFeature("decoder", {1, 640, 1}, MLMultiArrayDataType::float32),
                                arrayFeature("h_out", state, MLMultiArrayDataType::float32),
                                arrayFeature("c_out", state, MLMultiArrayDataType::float32)};
    }
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs, const MLPredictionOptions&,
                                                  MLState*) const override {
        // Vocabulary ids are far below 2^24, so the float holds them exactly and the joint can
        // compare them for equality.
        const auto target = static_cast<float>(firstInteger(inputs, "targets"));
        const auto hIn = inputs.multiArray("h_in");
        auto decoder = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
        decoder->fill(target);
        auto hOut = MLMultiArray::make(hIn->shape(), MLMultiArrayDataType::float32);
        // Works on a copy so the caller's h_in stays as it was. Starting from zeros, each element
        // equals the number of runs so far.
        MLMultiArray::copyElements(*hIn, *hOut);
        float* hidden = hOut->dataAs<float>();
        for (std::int64_t i = 0; i < hOut->count(); ++i) hidden[i] += 1.0f;
        // Takes its shape from h_in, as both states are alike; the content of c_in has no
        // influence.
        auto cOut = MLMultiArray::make(hIn->shape(), MLMultiArrayDataType::float32);
        cOut->fill(target);
        return std::make_shared<MLDictionaryFeatureProvider>(
            MLDictionaryFeatureProvider::Dictionary{{"decoder", decoder}, {"h_out", hOut}, {"c_out", cOut}});
    }
};

// Reads the token back from the encoder step; blank for silence and for a repeat of the last
// token fed to the prediction network.
class Joint final : public Backend {
public:
    explicit Joint(TinyTdtOptions options) : Backend(options) {
        description_.inputs = {arrayFeature("encoder_step", {1, options.encoderHiddenSize, 1}, MLMultiArrayDataType::float32),
                               arrayFeature("decoder_step", {1, 640, 1}, MLMultiArrayDataType::float32)};
        // The optional outputs follow the same two flags as in prediction, so the description
        // lists just what is returned.
        if (!options.jointWithoutTokenId) {
            description_.outputs.push_back(arrayFeature("token_id", {1, 1, 1}, MLMultiArrayDataType::int32));
        }
        description_.outputs.push_back(arrayFeature("token_prob", {1, 1, 1}, MLMultiArrayDataType::float32));
        description_.outputs.push_back(arrayFeature("duration", {1, 1, 1}, MLMultiArrayDataType::int32));
        if (options.jointWithTopK) {
            description_.outputs.push_back(arrayFeature("top_k_ids", {4}, MLMultiArrayDataType::int32));
            description_.outputs.push_back(arrayFeature("top_k_logits", {4}, MLMultiArrayDataType::float32));
        }
    }
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs, const MLPredictionOptions&,
                                                  MLState*) const override {
        // Unit 0 is enough, because the encoder and the decoder fill all units of a step with one
        // value.
        const float value = inputs.multiArray("encoder_step")->value(0).floatValue();
        const auto previous = static_cast<std::int64_t>(inputs.multiArray("decoder_step")->value(0).floatValue());
        // Token 41 was stored as 42 / 16384, so scaling gives 42 and subtracting one gives 41.
        // Silence gives -1. Rounding absorbs small errors in the value where a plain cast would
        // cut down to the next lower id.
        std::int64_t token = std::llround(static_cast<double>(value) * 16384.0) - 1;
        // Silence, ids outside the vocabulary and a repeat of the last target all end up as the
        // blank, so the reported id lies between 0 and blankId.
        if (token < 0 || token >= options_.blankId || token == previous) token = options_.blankId;
        MLDictionaryFeatureProvider::Dictionary outputs;
        auto tokenId = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
        tokenId->setValue(0, token);
        auto probability = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
        // The configured probability applies to tokens only; blanks keep a fixed value of their
        // own.
        probability->setValue(0, token == options_.blankId ? 0.99f : options_.tokenProbability);
        auto duration = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
        duration->setValue(0, options_.durationClass);
        if (!options_.jointWithoutTokenId) outputs.emplace("token_id", tokenId);
        outputs.emplace("token_prob", probability);
        outputs.emplace("duration", duration);
        if (options_.jointWithTopK) {
            auto ids = MLMultiArray::make({4}, MLMultiArrayDataType::int32);
            auto logits = MLMultiArray::make({4}, MLMultiArrayDataType::float32);
            for (std::int64_t i = 0; i < 4; ++i) {
                // The chosen id comes first and the next ids follow, wrapping past the blank: for
                // blank 8192 the list is 8192, 0, 1, 2. The logits fall from 4 to 1, so the order
                // by score matches.
                ids->setValue(i, (token + i) % (options_.blankId + 1));
                logits->setValue(i, 4.0f - static_cast<float>(i));
            }
            outputs.emplace("top_k_ids", ids);
            outputs.emplace("top_k_logits", logits);
        }
        return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
    }
};

}  // namespace

TinyTdtModels TinyTdtModels::make(const TinyTdtOptions& options) {
    const auto model = [](std::shared_ptr<const coreml::ModelBackend> backend) {
        return std::make_shared<coreml::MLModel>(std::move(backend));
    };
    // The initialisers follow the member order preprocessor, encoder, decoder, joint. All four
    // members share one type, so a swapped pair would still compile.
    return {model(std::make_shared<Preprocessor>(options)), model(std::make_shared<Encoder>(options)),
            model(std::make_shared<Decoder>(options)), model(std::make_shared<Joint>(options))};
}

std::vector<float> TinyTdtCodec::encode(const std::vector<std::optional<std::int64_t>>& frameTokens,
                                        std::size_t sampleCount) {
    std::vector<float> samples(sampleCount, 0.0f);
    for (std::size_t f = 0; f < frameTokens.size(); ++f) {
        // Silent frames are skipped before the range check, so a script may run past the end of
        // the samples as long as only silence does.
        if (!frameTokens[f]) continue;
        const float value = valueOf(*frameTokens[f]);
        const std::size_t begin = f * static_cast<std::size_t>(samplesPerFrame);
        const std::size_t end = std::min(sampleCount, begin + static_cast<std::size_t>(samplesPerFrame));
        // Must come before the fill: here begin may be larger than end, which would be an invalid
        // range. A frame that starts inside but ends outside is shortened, so with 2000 samples
        // frame 1 covers 1280 to 1999.
        if (begin >= sampleCount) throw std::invalid_argument("token frame past the end of the samples");
        std::fill(samples.begin() + static_cast<std::ptrdiff_t>(begin), samples.begin() + static_cast<std::ptrdiff_t>(end),
                  value);
    }
    return samples;
}

std::vector<float> TinyTdtCodec::speak(const std::vector<std::int64_t>& tokens, std::size_t sampleCount) {
    std::vector<std::optional<std::int64_t>> frames;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Silence goes between tokens only, so three tokens take five frames. An empty list gives
        // samples that are all silent.
        if (i > 0) frames.push_back(std::nullopt);
        frames.push_back(tokens[i]);
    }
    return encode(frames, sampleCount);
}

TinyTdtCodec::Speech TinyTdtCodec::speech(double seconds, unsigned seed, std::int64_t idLimit) {
    const auto total = static_cast<std::size_t>(seconds * 16000.0);
    // Signed on purpose: for audio shorter than a frame, frames - 1 is -1 and the loop below does
    // not run.
    const auto frames = static_cast<std::int64_t>(total / samplesPerFrame);
    // The engine's sequence is fixed by the C++ standard but the distributions are not, so a seed
    // may give another script with another standard library. Compare against the returned text,
    // not a stored one.
    std::mt19937 random(seed);
    std::vector<std::optional<std::int64_t>> script(static_cast<std::size_t>(frames));
    Speech speech;
    // Three silent frames lead in, and the loop bound keeps the last whole frame silent.
    std::int64_t frame = 3;
    std::int64_t counter = 0;
    while (frame < frames - 1) {
        const int phrase = std::uniform_int_distribution<int>(20, 60)(random);
        for (int i = 0; i < phrase && frame < frames - 1; ++i, frame += 2) {
            // With the default limit the ids run 100, 137, 174 and so on within 100 to 3099; 37
            // shares no factor with 3000, so all 3000 come up before one returns. A limit of 1024
            // gives a modulus of 900 and ids up to 999. idLimit must be above 124 to keep the
            // modulus positive.
            const std::int64_t id = 100 + (counter++ * 37) % std::min<std::int64_t>(3000, idLimit - 124);
            script[static_cast<std::size_t>(frame)] = id;
            speech.text += (speech.text.empty() ? "w" : " w") + std::to_string(id);
        }
        // The index already stands two frames past the last token, so adding 5 leaves 6 silent
        // frames between phrases.
        frame += std::uniform_int_distribution<int>(5, 15)(random);
    }
    // The script has whole frames only, so its tokens fit; a remainder shorter than a frame stays
    // silent.
    speech.samples = encode(script, total);
    return speech;
}

}  // namespace testsupport
