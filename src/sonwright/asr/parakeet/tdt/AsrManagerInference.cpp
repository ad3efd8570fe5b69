// The inference pipeline of the engine: preprocessor, encoder and TDT decode of one window,
// and the recovery of a window of clear speech that decodes to nothing.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/ScopeExit.hpp"
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtDecoderV3.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/MLArrayCache.hpp"

namespace sonwright {

using coreml::MLFeatureProvider;
using coreml::MLMultiArray;

namespace {

std::string joinedNames(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string oneDecimal(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::shared_ptr<MLFeatureProvider> AsrManager::declaringFullMelLength(std::shared_ptr<MLFeatureProvider> provider) {
    const auto mel = provider->multiArray("mel");
    const auto melLength = provider->multiArray("mel_length");
    // Without both arrays, or with a mel that is not three-dimensional, there is no frame count to
    // declare and the provider goes back unchanged.
    if (!mel || !melLength || mel->rank() != 3) return provider;
    // A new array holds the count, leaving the provider's own array untouched. A mel of shape [1,
    // 128, 1501], for example, declares 1501, padding frames included.
    auto full = MLMultiArray::make(melLength->shape(), melLength->dataType());
    full->setValue(0, mel->shape()[2]);
    coreml::MLDictionaryFeatureProvider::Dictionary dictionary;
    for (const auto& name : provider->featureNames()) {
        if (auto value = provider->featureValue(name)) dictionary.emplace(name, *value);
    }
    // The loop has already copied the old mel_length, so this has to overwrite; emplace would keep
    // the old value.
    dictionary.insert_or_assign("mel_length", coreml::MLFeatureValue(full));
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(dictionary));
}

std::shared_ptr<MLFeatureProvider> AsrManager::prepareEncoderInput(const coreml::MLModel& encoder,
                                                                   std::shared_ptr<MLFeatureProvider> preprocessorOutput,
                                                                   const MLFeatureProvider& originalInput) const {
    const auto& inputs = encoder.modelDescription().inputs;
    const bool complete = std::all_of(inputs.begin(), inputs.end(), [&](const auto& input) {
        return preprocessorOutput->featureValue(input.name).has_value();
    });
    if (complete) return preprocessorOutput;
    coreml::MLDictionaryFeatureProvider::Dictionary dictionary;
    for (const auto& input : inputs) {
        auto value = preprocessorOutput->featureValue(input.name);
        // The preprocessor's output has priority; the original input, with audio_signal and
        // audio_length, only fills names it lacks. A name found in neither ends the pass here,
        // before the encoder runs.
        if (!value) value = originalInput.featureValue(input.name);
        if (!value) {
            throw ASRError::processingFailed("Missing required encoder input: " + input.name + ". Available inputs: " +
                                             joinedNames(preprocessorOutput->featureNames()) + ", " +
                                             "fallback inputs: " + joinedNames(originalInput.featureNames()));
        }
        dictionary.emplace(input.name, *value);
    }
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(dictionary));
}

TdtHypothesis AsrManager::decode(const Snapshot& snapshot, const std::shared_ptr<MLMultiArray>& encoded,
                                 std::int64_t encoderSequenceLength, std::int64_t actualFrames,
                                 TdtDecoderState& decoderState, const InferenceRequest& request,
                                 const std::stop_token& stop) const {
    const AsrModels* models = snapshot.models.get();
    if (!models->decoder || !models->joint) throw ASRError::notInitialized();
    const AsrModelVersion version = models->version;
    TdtConfig tdt = config_.tdtConfig();
    // The blank id and the encoder width belong to the installed edition and override the
    // configured values. They go into copies, since config_ is const and shared by concurrent
    // calls.
    tdt.blankId = AsrModelVersions::blankId(version);
    const ASRConfig decoderConfig =
        config_.withTdtConfig(tdt).withEncoderHiddenSize(AsrModelVersions::encoderHiddenSize(version));

    TdtDecodeOptions options;
    options.contextFrameAdjustment = request.contextFrameAdjustment;
    options.isLastChunk = request.isLastChunk;
    options.globalFrameOffset = request.globalFrameOffset;
    options.punctuationTokenIds = *snapshot.punctuationTokenIds;
    options.emitTokensAfterGlobalFrame = request.emitTokensAfterGlobalFrame;
    options.initialTimeIndexOverride = request.initialTimeIndexOverride;
    if (AsrModelVersions::isV3Family(version)) {
        options.language = request.language;
        // A raw pointer is enough because the caller's snapshot outlives this decode. Outside the
        // v3 family both fields keep their defaults, and a language hint is logged and otherwise
        // ignored instead of failing the call.
        options.vocabulary = snapshot.vocabulary.get();
    } else if (request.language && version == AsrModelVersion::tdtJa) {
        logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
                      "Japanese output is always kept.");
    } else if (request.language) {
        logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                      std::string(AsrModelVersions::caseName(version)) + ".");
    }

    // The decoder object lasts for one window; what carries over to the next travels in
    // decoderState.
    TdtDecoderV3 decoder(decoderConfig);
    return decoder.decodeWithTimings(encoded, encoderSequenceLength, actualFrames, *models->decoder, *models->joint,
                                     decoderState, options, stop);
}

// Runs one pass in the order preprocessor, encoder, decoder. The policy changes the lengths
// declared to them and, for trimmedTail, the end of the audio. The decode works on decoderState
// directly, so a caller that may retry must keep a copy from before.
AsrManager::InferenceResult AsrManager::runInference(const Snapshot& snapshot, std::span<const float> samples,
                                                     TdtDecoderState& decoderState, const InferenceRequest& request,
                                                     InferenceLengthPolicy policy, const std::stop_token& stop) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t originalLength = request.originalLength.value_or(n);
    const std::int64_t frame = ASRConstants::samplesPerEncoderFrame;

    // Declared at function level because audio may point into it until the samples are copied into
    // the model input.
    std::vector<float> silenced;
    std::span<const float> audio = samples;
    std::int64_t effectiveLength = originalLength;
    if (policy.contains(InferenceLengthPolicy::trimmedTail)) {
        const std::int64_t cut = InferenceLengthPolicy::trimmedTailCut(originalLength);
        if (cut < std::min(originalLength, n)) {
            silenced.assign(samples.begin(), samples.end());
            // Silences the real samples after the cut in a private copy, as later attempts read
            // the caller's buffer again. With 100000 real samples in a buffer of 240000 and a cut
            // at 90000, samples 90000 to 99999 become zero. The min keeps the fill inside the
            // buffer should originalLength exceed it.
            std::fill(silenced.begin() + cut, silenced.begin() + std::min(originalLength, n), 0.0f);
            audio = silenced;
        }
        effectiveLength = cut;
    }

    // An absent length makes the preprocessor input declare the whole buffer, padding included;
    // that is how preprocessorFull takes effect.
    const auto preprocessorInput = preparePreprocessorInput(
        audio, policy.contains(InferenceLengthPolicy::preprocessorFull) ? std::nullopt
                                                                        : std::optional<std::int64_t>(effectiveLength));
    // The audio array came from the shared pool; it goes back when the pass ends, however it ends.
    const platform::ScopeExit returnAudioToPool([array = preprocessorInput->multiArray("audio_signal")]() mutable {
        sharedMLArrayCache().returnArray(std::move(array));
    });

    const AsrModels* models = snapshot.models.get();
    if (models == nullptr || !models->preprocessor) throw ASRError::notInitialized();
    // Cancellation is checked before each model call; the decoder receives the stop token itself.
    throwIfStopped(stop);
    std::shared_ptr<MLFeatureProvider> encoderOutput = models->preprocessor->prediction(*preprocessorInput, predictionOptions_);
    // Without a separate encoder the preprocessor's output must itself hold encoder and
    // encoder_length, and encoderFull has no effect.
    if (models->encoder) {
        auto encoderInput = prepareEncoderInput(*models->encoder, encoderOutput, *preprocessorInput);
        if (policy.contains(InferenceLengthPolicy::encoderFull)) encoderInput = declaringFullMelLength(encoderInput);
        throwIfStopped(stop);
        encoderOutput = models->encoder->prediction(*encoderInput, predictionOptions_);
    }

    const auto encoded = encoderOutput->multiArray("encoder");
    if (!encoded) throw ASRError::processingFailed("Invalid encoder output");
    const auto encodedLength = encoderOutput->multiArray("encoder_length");
    if (!encodedLength) throw ASRError::processingFailed("Invalid encoder output length");
    if (encodedLength->count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
    const std::int64_t encoderSequenceLength = encodedLength->value(0).int64Value();

    // Rounds up so that a partly filled frame counts: 90000 samples at 1280 per frame are 70.3,
    // hence 71 frames.
    const auto framesOf = [frame](std::int64_t length) {
        return static_cast<std::int64_t>(std::ceil(static_cast<double>(length) / static_cast<double>(frame)));
    };
    // A trimmed tail must ignore the request's frame count, which describes the uncut audio;
    // otherwise the decoder would be told that the silenced frames hold audio.
    const std::int64_t actualFrames = policy.contains(InferenceLengthPolicy::trimmedTail)
                                          ? framesOf(effectiveLength)
                                          : request.actualAudioFrames.value_or(framesOf(originalLength));

    auto hypothesis = decode(snapshot, encoded, encoderSequenceLength, actualFrames, decoderState, request, stop);
    return {std::move(hypothesis), encoderSequenceLength};
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(std::span<const float> samples,
                                                                      TdtDecoderState& decoderState,
                                                                      const InferenceRequest& request,
                                                                      std::stop_token stop) {
    // One snapshot serves the first pass and the retries, so a concurrent loadModels cannot switch
    // models between them.
    const Snapshot snap = snapshot();
    const std::int64_t originalLength = request.originalLength.value_or(static_cast<std::int64_t>(samples.size()));

    std::optional<TdtDecoderState> before;
    if (snap.models && AsrModelVersions::isV3Family(snap.models->version) &&
        InferenceLengthPolicy::shouldRecoverEmptyDecode(samples, originalLength)) {
        // Copied before the first pass, because that pass works on decoderState itself. An absent
        // copy also means that no recovery is tried: the edition is outside the v3 family, or
        // shouldRecoverEmptyDecode turned the audio down.
        before = TdtDecoderState::copyOf(decoderState);
    }

    InferenceResult first = runInference(snap, samples, decoderState, request, InferenceLengthPolicy(), stop);
    // Suppressed tokens mean the decoder did find something, so only a decode with neither kind of
    // token is retried.
    if (!first.hypothesis.ySequence.empty() || !first.hypothesis.suppressedTokens.empty() || !before) return first;

    for (const auto policy : InferenceLengthPolicy::emptyDecodeRecoveryPolicies()) {
        // Each attempt starts from the state before the first pass, so a rejected one leaves no
        // trace in the next or in the caller's state.
        TdtDecoderState attemptState = TdtDecoderState::copyOf(*before);
        InferenceResult attempt = runInference(snap, samples, attemptState, request, policy, stop);
        if (!InferenceLengthPolicy::recoveryIsCredible(attempt.hypothesis.ySequence.size(),
                                                       attempt.hypothesis.tokenConfidences)) {
            continue;
        }
        logger_.info("Empty decode of " + oneDecimal(static_cast<double>(originalLength) / ASRConstants::sampleRate) +
                     " s of speech recovered with the " + policy.description() + " length policy (#909): " +
                     std::to_string(attempt.hypothesis.ySequence.size()) + " tokens");
        // The caller's state must match the tokens handed out, so the accepted attempt's state
        // replaces the one left by the empty pass. The first credible policy wins and later ones
        // are not run.
        decoderState = std::move(attemptState);
        return attempt;
    }
    // No attempt was credible: the empty result goes back and decoderState stays as the first pass
    // left it.
    return first;
}

}  // namespace sonwright
