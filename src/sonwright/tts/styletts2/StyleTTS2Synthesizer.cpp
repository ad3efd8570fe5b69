/*
 * Chains the stage models by passing flat float vectors from one to the next, with channel and
 * frame counts carried beside them because the vectors hold no shape. Token ids feed the text
 * encoder and BERT; the reference mel yields a style vector that the sampler's prediction is
 * blended with. One part of the blend, s128, steers durations and pitch, and the other, ref128,
 * steers both decoder halves. Rounded durations fix the frame count, after which token features
 * are spread over frames and decoded. Each run method can be called alone, but the size checks
 * between stages are made in synthesize.
 */
#include "sonwright/tts/styletts2/StyleTTS2Synthesizer.hpp"

#include <algorithm>
#include <exception>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"
#include "sonwright/tts/styletts2/StyleTTS2GlueOps.hpp"
#include "sonwright/tts/styletts2/StyleTTS2ModelStore.hpp"
#include "sonwright/tts/styletts2/StyleTTS2MultiArray.hpp"
#include "sonwright/tts/styletts2/StyleTTS2NoiseSource.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t melBands = StyleTTS2Constants::melNMels;
constexpr std::int64_t styleDim = StyleTTS2Constants::styleDim;
constexpr std::int64_t halfStyle = StyleTTS2Constants::refSplit;
constexpr std::int64_t decoderChannels = 512;  // the decoder front's output channels
// The sampler inputs are shaped {1, 1, styleDim} and {4, 1, 1, styleDim}, so these two counts fill
// them exactly only while styleDim is 256.
constexpr std::size_t noiseInitCount = 256;
constexpr std::size_t auxiliaryNoiseCount = 4 * 256;

std::string count(std::size_t values) { return std::to_string(values) + " values"; }

std::shared_ptr<MLMultiArray> floats(const std::vector<float>& values, const Shape& shape) {
    return StyleTTS2MultiArray::makeFloat32(values, shape);
}

std::shared_ptr<MLMultiArray> ints(const std::vector<std::int32_t>& values, const Shape& shape) {
    return StyleTTS2MultiArray::makeInt32(values, shape);
}

// The value of a one-output stage: the first declared output.
std::shared_ptr<MLMultiArray> singleOutput(const coreml::MLModel& model, const coreml::MLFeatureProvider& outputs,
                                           const std::string& stage) {
    const auto& declared = model.modelDescription().outputs;
    // A model that declares no outputs and one whose output holds no array both end up as null
    // here, so one check covers the two cases.
    auto array = declared.empty() ? nullptr : outputs.multiArray(declared.front().name);
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return array;
}

// The values of a stage with `expected` outputs, in ascending name order.
std::vector<std::shared_ptr<MLMultiArray>> orderedValues(const coreml::MLModel& model,
                                                         const coreml::MLFeatureProvider& outputs,
                                                         const std::string& stage, std::size_t expected) {
    // Callers pick results by fixed index, so the sorted names decide which tensor is which:
    // renaming a model output can swap values without changing the count checked below.
    const auto names = StyleTTS2Synthesizer::orderedOutputs(model);
    if (names.size() != expected) {
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(expected) + " outputs, got " +
                                                         std::to_string(names.size()));
    }
    std::vector<std::shared_ptr<MLMultiArray>> values;
    for (const auto& name : names) {
        auto array = outputs.multiArray(name);
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        values.push_back(std::move(array));
    }
    return values;
}

// The channel count of a channels × length output; invalidTensorShape when it does not divide.
std::int64_t channelsOf(const std::vector<float>& values, std::int64_t length, const std::string& stage,
                        const std::string& expected) {
    const auto total = static_cast<std::int64_t>(values.size());
    // The length test comes first because the remainder by zero is undefined. As an example, 5,120
    // values over a length of 10 give 512 channels, while 5,125 values leave a remainder and are
    // refused.
    if (length <= 0 || total == 0 || total % length != 0) throw StyleTTS2Error::invalidTensorShape(stage, expected, count(values.size()));
    return total / length;
}

// Applied to both the reference style and the sampled style before they are blended, so blendStyle
// gets two vectors of equal, known length.
void requireStyle(const std::vector<float>& style, const std::string& stage) {
    if (static_cast<std::int64_t>(style.size()) != styleDim) {
        throw StyleTTS2Error::invalidTensorShape(stage, count(styleDim), count(style.size()));
    }
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::shared_ptr<coreml::MLFeatureProvider> StyleTTS2Synthesizer::predict(const coreml::MLModel& model,
                                                                         const Inputs& inputs,
                                                                         const std::string& stage) {
    // The provider is built inside the try as well, so an exception over the inputs is reported
    // under the stage name just like a failed prediction.
    try {
        const coreml::MLDictionaryFeatureProvider provider(inputs);
        return model.prediction(provider);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, error.what());
    }
}

std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const coreml::MLModel& model) {
    std::vector<std::string> names;
    for (const auto& output : model.modelDescription().outputs) names.push_back(output.name);
    // Plain string order, not numeric order: "var_10" sorts before "var_9". The indices used on
    // orderedValues rely on exactly this order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<float> StyleTTS2Synthesizer::runTextEncoder(const std::vector<std::int32_t>& tokenIds,
                                                        std::int64_t realN) const {
    const auto model = store_->textEncoder();
    // No padding is added here, so the length sent is realN itself and text_mask is zero
    // throughout. The convention differs from runBert, whose attention_mask holds 1 for each real
    // token.
    const Inputs inputs{{"tokens", ints(tokenIds, {1, realN})},
                        {"input_lengths", ints({static_cast<std::int32_t>(realN)}, {1})},
                        {"text_mask", floats(std::vector<float>(static_cast<std::size_t>(realN), 0.0F), {1, realN})}};
    const auto outputs = predict(*model, inputs, "text_encoder");
    return StyleTTS2MultiArray::extractFloats(*singleOutput(*model, *outputs, "text_encoder"));
}

// Requires realN to be no larger than either tokenIds.size() or paddedT, since copy_n and fill_n
// below do not check bounds.
StyleTTS2Synthesizer::BertOutputs StyleTTS2Synthesizer::runBert(const std::vector<std::int32_t>& tokenIds,
                                                                 std::int64_t realN, std::int64_t paddedT) const {
    // The store picks the model from the real token count, while paddedT comes from the caller.
    // Both must lead to the same bucket, or the tensors would not have the length the model was
    // chosen for.
    const auto model = store_->bertModel(static_cast<int>(realN));
    // Positions past realN keep id 0 and mask 0. With 60 tokens and a paddedT of 64, the last four
    // entries of both arrays stay zero.
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(paddedT), 0);
    std::vector<std::int32_t> mask(static_cast<std::size_t>(paddedT), 0);
    std::copy_n(tokenIds.begin(), realN, tokens.begin());
    std::fill_n(mask.begin(), realN, 1);
    const Inputs inputs{{"tokens", ints(tokens, {1, paddedT})}, {"attention_mask", ints(mask, {1, paddedT})}};
    const auto outputs = predict(*model, inputs, "bert");
    const auto values = orderedValues(*model, *outputs, "bert", 2);

    const auto dEnShape = StyleTTS2MultiArray::shape(*values[1]);
    // The trimming loop below steps through the data in rows of paddedT values, so the last axis
    // has to be the padded length.
    if (dEnShape.size() != 3 || dEnShape[2] != paddedT) {
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(paddedT) + "]",
                                                 MLMultiArray::describeShape(dEnShape));
    }
    const auto channels = dEnShape[0] * dEnShape[1];
    const auto full = StyleTTS2MultiArray::extractFloats(*values[1]);
    // bertDur keeps its padded length because the sampler takes it at paddedT; only dEn is cut to
    // the real tokens, as the duration predictor runs on realN.
    BertOutputs result{StyleTTS2MultiArray::extractFloats(*values[0]), {}, channels};
    result.dEn.resize(static_cast<std::size_t>(channels * realN));
    for (std::int64_t c = 0; c < channels; ++c) {
        // Drops the padded tail of each channel row and closes the gaps. With paddedT 64 and realN
        // 60, channel 2 is read from offset 128 and written at offset 120.
        std::copy_n(full.begin() + c * paddedT, realN, result.dEn.begin() + c * realN);
    }
    return result;
}

std::vector<float> StyleTTS2Synthesizer::runRefEncoder(const std::vector<float>& mel, std::int64_t frames) const {
    const auto model = store_->refEncoder();
    // The shape puts bands before frames, which matches a band-major mel, so the values go in
    // without being transposed.
    const auto outputs = predict(*model, {{"mel", floats(mel, {1, 1, melBands, frames})}}, "ref_encoder");
    return StyleTTS2MultiArray::extractFloats(*singleOutput(*model, *outputs, "ref_encoder"));
}

std::vector<float> StyleTTS2Synthesizer::runFusedSampler(const std::vector<float>& bertDur,
                                                         std::int64_t bertDurChannels, std::int64_t paddedT,
                                                         const std::vector<float>& refS, std::uint64_t noiseSeed,
                                                         std::int64_t tokenCount) const {
    // Chosen by the real token count, as in runBert, although the embedding passed below has the
    // padded length.
    const auto model = store_->samplerModel(static_cast<int>(tokenCount));
    StyleTTS2NoiseSource noise(noiseSeed);
    // Both arrays come from one stream, so the order of these two draws matters: swapping them
    // would give different noise, and so different speech, for the same seed. The source is local
    // to the call, which keeps calls independent of each other.
    const auto initial = noise.nextGaussianArray(noiseInitCount);
    const auto auxiliary = noise.nextGaussianArray(auxiliaryNoiseCount);
    const Inputs inputs{{"noise_init", floats(initial, {1, 1, styleDim})},
                        {"noises_aux", floats(auxiliary, {4, 1, 1, styleDim})},
                        {"embedding", floats(bertDur, {1, paddedT, bertDurChannels})},
                        {"features", floats(refS, {1, styleDim})}};
    const auto outputs = predict(*model, inputs, "fused_diffusion_sampler");
    return StyleTTS2MultiArray::extractFloats(*singleOutput(*model, *outputs, "fused_diffusion_sampler"));
}

StyleTTS2Synthesizer::DurationOutputs StyleTTS2Synthesizer::runDurationPredictor(const std::vector<float>& dEn,
                                                                                 std::int64_t dEnChannels,
                                                                                 std::int64_t realN,
                                                                                 const std::vector<float>& s) const {
    const auto model = store_->durationPredictor();
    const Inputs inputs{{"d_en", floats(dEn, {1, dEnChannels, realN})},
                        {"s", floats(s, {1, halfStyle})},
                        {"text_mask", floats(std::vector<float>(static_cast<std::size_t>(realN), 0.0F), {1, realN})}};
    const auto outputs = predict(*model, inputs, "duration_predictor");
    const auto values = orderedValues(*model, *outputs, "duration_predictor", 2);
    // The logits stay an array instead of being flattened because synthesize hands them to
    // roundDurations and quotes their shape in its error.
    return {StyleTTS2MultiArray::extractFloats(*values[0]), values[1]};
}

StyleTTS2Synthesizer::HarmonicOutputs StyleTTS2Synthesizer::runFusedF0nHarSource(const std::vector<float>& en,
                                                                                 std::int64_t enChannels,
                                                                                 std::int64_t totalFrames,
                                                                                 const std::vector<float>& s) const {
    const auto model = store_->fusedF0nHarSource();
    const Inputs inputs{{"en", floats(en, {1, enChannels, totalFrames})}, {"s", floats(s, {1, halfStyle})}};
    const auto outputs = predict(*model, inputs, "fused_f0n_har_source");
    const auto values = orderedValues(*model, *outputs, "fused_f0n_har_source", 3);
    // The three positions follow the sorted output names and are stored as f0, n and har in that
    // order.
    return {StyleTTS2MultiArray::extractFloats(*values[0]), StyleTTS2MultiArray::extractFloats(*values[1]),
            StyleTTS2MultiArray::extractFloats(*values[2])};
}

std::vector<float> StyleTTS2Synthesizer::runDecoderPre(const std::vector<float>& asr, std::int64_t asrChannels,
                                                       std::int64_t totalFrames, const std::vector<float>& f0Pred,
                                                       const std::vector<float>& nPred,
                                                       const std::vector<float>& ref) const {
    const auto model = store_->decoderPre();
    const Inputs inputs{{"asr", floats(asr, {1, asrChannels, totalFrames})},
                        {"f0_pred", floats(f0Pred, {1, static_cast<std::int64_t>(f0Pred.size())})},
                        {"n_pred", floats(nPred, {1, static_cast<std::int64_t>(nPred.size())})},
                        {"ref", floats(ref, {1, halfStyle})}};
    const auto outputs = predict(*model, inputs, "decoder_pre");
    return StyleTTS2MultiArray::extractFloats(*singleOutput(*model, *outputs, "decoder_pre"));
}

std::vector<float> StyleTTS2Synthesizer::runDecoderUpsample(const std::vector<float>& xPre, std::int64_t xPreChannels,
                                                            std::int64_t xPreFrames, const std::vector<float>& ref,
                                                            const std::vector<float>& harSource) const {
    const auto model = store_->decoderUpsample();
    const Inputs inputs{{"x_pre", floats(xPre, {1, xPreChannels, xPreFrames})},
                        {"ref", floats(ref, {1, halfStyle})},
                        {"har_source", floats(harSource, {1, 1, static_cast<std::int64_t>(harSource.size())})}};
    const auto outputs = predict(*model, inputs, "decoder_upsample");
    return StyleTTS2MultiArray::extractFloats(*singleOutput(*model, *outputs, "decoder_upsample"));
}

std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                    const std::vector<float>& referenceMel,
                                                    std::int64_t referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed) const {
    // Everything the stages cannot take is refused before the first prediction.
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    if (n == 0) throw StyleTTS2Error::invalidTensorShape("tokens", "at least 1 token id", "0 token ids");
    // Resolved this early so that a chunk too long for any bucket fails before a model runs. For
    // instance, 40 tokens use the default length, and 60 go to the 64-token bucket.
    const std::int64_t paddedT =
        n <= StyleTTS2Constants::defaultBertTokens ? StyleTTS2Constants::defaultBertTokens
                                                   : StyleTTS2ModelStore::resolveBucket(static_cast<int>(n));
    // Dividing the size avoids multiplying an unchecked frame count, which could overflow; the
    // remainder test then catches partial frames. A mel of 8,050 values claimed as 100 frames
    // passes the division but leaves 50 over. The first test is needed because an empty mel with 0
    // frames would pass the other two.
    if (referenceMelFrames < 1 ||
        static_cast<std::int64_t>(referenceMel.size()) / melBands != referenceMelFrames ||
        static_cast<std::int64_t>(referenceMel.size()) % melBands != 0) {
        throw StyleTTS2Error::invalidTensorShape(
            "reference_mel", "80 × " + std::to_string(std::max<std::int64_t>(referenceMelFrames, 1)) + " values",
            count(referenceMel.size()) + " for " + std::to_string(referenceMelFrames) + " frames");
    }

    const auto tEn = runTextEncoder(tokenIds, n);
    const auto textChannels = channelsOf(tEn, n, "text_encoder", "C × " + std::to_string(n) + " values");
    const auto bert = runBert(tokenIds, n, paddedT);
    const auto bertChannels =
        channelsOf(bert.bertDur, paddedT, "bert.bert_dur", std::to_string(paddedT) + " × C values");
    const auto refS = runRefEncoder(referenceMel, referenceMelFrames);
    requireStyle(refS, "ref_encoder");
    const auto sPred = runFusedSampler(bert.bertDur, bertChannels, paddedT, refS, noiseSeed, n);
    requireStyle(sPred, "fused_diffusion_sampler");
    const auto style = StyleTTS2GlueOps::blendStyle(sPred, refS, alpha, beta);

    const auto duration = runDurationPredictor(bert.dEn, bert.dEnChannels, n, style.s128);
    const auto predictorChannels =
        channelsOf(duration.d, n, "duration_predictor", std::to_string(n) + " × C values");
    const auto durations = StyleTTS2GlueOps::roundDurations(*duration.logits);
    // The alignment needs one duration per token; with any other count, frames would point at the
    // wrong token columns or past the end of the features.
    if (static_cast<std::int64_t>(durations.size()) != n) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", C]",
                                                 MLMultiArray::describeShape(duration.logits->shape()));
    }
    // The hard alignment has a single 1 per frame, so its products with the token features,
    // shifted one frame later, are plain copies of each frame's token column.
    const auto frameTokens = StyleTTS2GlueOps::shiftedFrameTokens(durations);
    // From here on lengths are counted in frames, not tokens: each entry of frameTokens names the
    // token column that one frame copies.
    const auto frames = static_cast<std::int64_t>(frameTokens.size());
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens → " + std::to_string(frames) + " frames");

    // The flag states the layout: d is stored token by token, so channel c of token t lies at t ×
    // C + c, while tEn is stored channel by channel, at c × n + t. Mixing them up would keep the
    // sizes right and scramble the features.
    const auto en = StyleTTS2GlueOps::expandToFrames(duration.d, predictorChannels, n, true, frameTokens);
    const auto asr = StyleTTS2GlueOps::expandToFrames(tEn, textChannels, n, false, frameTokens);

    const auto harmonic = runFusedF0nHarSource(en, predictorChannels, frames, style.s128);
    const auto xPre = runDecoderPre(asr, textChannels, frames, harmonic.f0, harmonic.n, style.ref128);
    // The first decoder half must return two steps per frame, so 100 frames need 512 × 200 =
    // 102,400 values. The check precedes the upsampler because that call is given this shape
    // outright.
    if (static_cast<std::int64_t>(xPre.size()) != decoderChannels * 2 * frames) {
        throw StyleTTS2Error::invalidTensorShape("decoder_pre", "512 × " + std::to_string(2 * frames) + " values",
                                                 count(xPre.size()));
    }
    auto waveform = runDecoderUpsample(xPre, decoderChannels, 2 * frames, style.ref128, harmonic.har);
    // The subtraction is done on signed values, since an unsigned size would wrap round for a very
    // short waveform. With the 50-sample trim, 24,000 samples become 23,950, and 30 samples become
    // an empty result.
    const auto keep = std::max<std::int64_t>(0, static_cast<std::int64_t>(waveform.size()) -
                                                    StyleTTS2Constants::tailTrimSamples);
    waveform.resize(static_cast<std::size_t>(keep));
    return waveform;
}

}  // namespace sonwright
