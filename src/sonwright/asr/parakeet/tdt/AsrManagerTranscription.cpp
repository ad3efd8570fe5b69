// The transcription driver and the sample-array entry point of the engine.
#include <chrono>
#include <cmath>
#include <exception>

#include "platform/AudioFile.hpp"
#include "platform/ScopeExit.hpp"
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/AudioSourceFactory.hpp"

namespace sonwright {

namespace {

// An empty string finds no character outside the set, so it counts as blank just like one made
// only of whitespace. The answer is passed to calculateConfidence together with the token count.
bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

}  // namespace

bool AsrManager::exceedsStreamingThreshold(double engineSampleRate, double fileSampleRate, std::int64_t fileFrames,
                                           std::int64_t streamingThreshold) {
    // The file's length is scaled to the engine's rate and rounded up. With an engine rate of
    // 16000, a file rate of 32000 and 480001 frames, 0.5 times 480001 is 240000.5, which becomes
    // 240001. That exceeds a threshold of 240000, while an estimate of exactly 240000 does not.
    const double estimate = std::ceil(engineSampleRate / fileSampleRate * static_cast<double>(fileFrames));
    // Compared as a double: an estimate that is not a number, infinite or beyond the integer
    // range is never converted, and counts as too long to hold in memory.
    return !(estimate <= static_cast<double>(streamingThreshold));
}

ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t minimum = ASRConstants::minimumRequiredSamples(static_cast<int>(config_.sampleRate()));
    // Too short input is refused before the clock starts and before the decoder state is touched,
    // so the caller can use the same state again after this error.
    if (n < minimum) throw ASRError::invalidAudioData();
    const auto start = std::chrono::steady_clock::now();

    // The comparison is strict: input of exactly maxModelSamples still fits the single window
    // below and goes on from the caller's decoder state.
    if (n > ASRConstants::maxModelSamples) {
        // The chunk road starts every chunk from a fresh state: the caller's is left as it is.
        auto source = std::make_shared<const ArrayAudioSampleSource>(std::vector<float>(samples.begin(), samples.end()));
        const ChunkProcessor processor = ChunkProcessor::make(source, n);
        return processor.process(*this, start, [this](double value) { progressEmitter_.report(value); }, language,
                                 std::move(stop));
    }

    FrameAlignedAudio aligned = FrameAlignedAudio::make(samples, true);
    // The window is filled up with silence to maxModelSamples. frameAlignedLength was set before
    // this, so originalLength still gives the length without this padding.
    if (aligned.samples.size() < static_cast<std::size_t>(ASRConstants::maxModelSamples)) {
        aligned.samples.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);
    }
    InferenceRequest request;
    request.originalLength = aligned.frameAlignedLength;
    request.isLastChunk = true;
    request.language = language;
    const InferenceResult decoded = executeMLInferenceWithTimings(aligned.samples, decoderState, request, stop);
    // The time is taken before the tokens are turned into text, so processingTime covers
    // alignment, padding and inference only.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    const TdtHypothesis& hypothesis = decoded.hypothesis;
    ASRResult result;
    result.text = convertTokensToText(hypothesis.ySequence);
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                             hypothesis.tokenDurations);
    result.confidence = calculateConfidence(static_cast<std::int64_t>(hypothesis.ySequence.size()),
                                            isBlank(result.text), hypothesis.tokenConfidences);
    // Duration comes from the caller's sample count, not from the padded window: 32000 samples at
    // a rate of 16000 give 2.0 seconds.
    result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate());
    result.processingTime = elapsed.count();
    return result;
}

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    // This must stay the same test as the one in transcribeWithState. A progress session is then
    // open exactly when the chunk road, which reports progress, is taken.
    const bool longAudio = static_cast<std::int64_t>(samples.size()) > ASRConstants::maxModelSamples;
    if (longAudio) progressEmitter_.ensureSession();
    try {
        ASRResult result = transcribeWithState(samples, decoderState, language, std::move(stop));
        if (longAudio) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        // The session is closed with the error before it is passed on, so it does not stay open
        // after a failure. The bare throw keeps the original exception type, including errors
        // raised by the early checks.
        if (longAudio) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribeBuffer(const platform::PCMBuffer& buffer, TdtDecoderState& decoderState,
                                       std::optional<Language> language, std::stop_token stop) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples, decoderState, language, std::move(stop));
}

ASRResult AsrManager::transcribeFile(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                     std::optional<Language> language, std::stop_token stop) {
    if (config_.streamingEnabled()) {
        // Only the file's sample rate and length are needed for the choice. The inner block ends
        // the life of this AudioFile before either road opens the path again. With streaming
        // disabled the file goes through memory whatever its length.
        bool diskBacked = false;
        {
            const platform::AudioFile audioFile(file);
            diskBacked = exceedsStreamingThreshold(static_cast<double>(config_.sampleRate()), audioFile.sampleRate(),
                                                   audioFile.length(), config_.streamingThreshold());
        }
        if (diskBacked) return transcribeDiskBacked(file, decoderState, language, std::move(stop));
    }
    const std::vector<float> samples = audioConverter_.resampleAudioFile(file);
    return transcribe(samples, decoderState, language, std::move(stop));
}

// Files on this road go through the ChunkProcessor even when they would fit one window, so the
// caller's decoder state is neither read nor changed.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& /*decoderState*/,
                                           std::optional<Language> language, std::stop_token stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    AudioSourceFactory::Result loaded = AudioSourceFactory().makeDiskBackedSource(file, config_.sampleRate());
    const DiskBackedAudioSampleSource& source = loaded.source;
    // The guard is declared after loaded and is therefore destroyed first, while source still
    // refers to a living object. It also runs when the length check below throws.
    const platform::ScopeExit removeMappedFile([&source] { source.cleanup(); });

    const std::int64_t n = source.sampleCount();
    // The least length is 0.3 seconds with the fraction cut off: at a rate of 16000, 4800 samples
    // pass and 4799 are refused.
    if (n < static_cast<std::int64_t>(static_cast<double>(config_.sampleRate()) * 0.3)) throw ASRError::invalidAudioData();
    const bool longAudio = n > ASRConstants::maxModelSamples;
    // The progress callback is handed over in both cases, but a session is opened, finished or
    // failed only for audio longer than one window.
    if (longAudio) progressEmitter_.ensureSession();
    try {
        const ChunkProcessor processor =
            ChunkProcessor::make(std::make_shared<const DiskBackedAudioSampleSource>(source), n);
        ASRResult result = processor.process(*this, start, [this](double value) { progressEmitter_.report(value); },
                                             language, std::move(stop));
        if (longAudio) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        if (longAudio) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

}  // namespace sonwright
