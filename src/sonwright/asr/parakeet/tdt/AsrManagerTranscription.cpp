// The transcription driver and the sample-array entry point of the engine.
#include <chrono>
#include <exception>

#include "sonwright/asr/parakeet/ASRError.hpp"
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/shared/ASRConstants.hpp"

namespace sonwright {

namespace {

bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

}  // namespace

ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t minimum = ASRConstants::minimumRequiredSamples(static_cast<int>(config_.sampleRate()));
    if (n < minimum) throw ASRError::invalidAudioData();
    const auto start = std::chrono::steady_clock::now();

    if (n > ASRConstants::maxModelSamples) {
        throw ASRError::processingFailed("Audio of " + std::to_string(n) + " samples is longer than one model window (" +
                                         std::to_string(ASRConstants::maxModelSamples) +
                                         " samples); long audio is not supported by this recogniser yet");
    }

    FrameAlignedAudio aligned = FrameAlignedAudio::make(samples, true);
    if (aligned.samples.size() < static_cast<std::size_t>(ASRConstants::maxModelSamples)) {
        aligned.samples.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);
    }
    InferenceRequest request;
    request.originalLength = aligned.frameAlignedLength;
    request.isLastChunk = true;
    request.language = language;
    const InferenceResult decoded = executeMLInferenceWithTimings(aligned.samples, decoderState, request, stop);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    const TdtHypothesis& hypothesis = decoded.hypothesis;
    ASRResult result;
    result.text = convertTokensToText(hypothesis.ySequence);
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                             hypothesis.tokenDurations);
    result.confidence = calculateConfidence(static_cast<std::int64_t>(hypothesis.ySequence.size()),
                                            isBlank(result.text), hypothesis.tokenConfidences);
    result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate());
    result.processingTime = elapsed.count();
    return result;
}

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    const bool longAudio = static_cast<std::int64_t>(samples.size()) > ASRConstants::maxModelSamples;
    if (longAudio) progressEmitter_.ensureSession();
    try {
        ASRResult result = transcribeWithState(samples, decoderState, language, std::move(stop));
        if (longAudio) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        if (longAudio) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

}  // namespace sonwright
