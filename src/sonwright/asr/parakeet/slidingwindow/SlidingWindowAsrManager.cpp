/*
 * Runs sliding-window recognition on a background task and keeps the growing transcript. Buffers
 * queued by streamAudio() are resampled in run() and cut into windows by samples_; processWindow()
 * decodes each one and publishes an update. A recogniser must be loaded before startStreaming(),
 * and finish() closes the input, waits for the task and returns the text. The state shared with
 * callers is guarded by mutex_, which is not held while a window is decoded. A generation number,
 * raised by reset(), lets a result that was overtaken by a reset be dropped.
 */
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrManager.hpp"

#include <chrono>

#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowBatchRecognizer.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModels.hpp"
#include "sonwright/asr/parakeet/tdt/AsrTokenProcessing.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyBoostingSession.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/NumberText.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {

namespace {

// Rethrowing is how the type behind an exception_ptr is found out. The pointer must not be null.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The stream's state as copied under the lock, so that a window can be decoded without holding it.
// The decoder state is a working copy that reaches decoderState_ only if decoding succeeds and no
// reset came between. The shared pointers keep the recogniser and the boosting session alive even
// if cleanup() or a new configuration replaces them meanwhile.
struct SlidingWindowAsrManager::WindowContext {
    std::shared_ptr<SlidingWindowBatchRecognizer> recognizer;
    std::shared_ptr<const VocabularyBoostingSession> boosting;
    TdtDecoderState decoderState;
    std::vector<std::int64_t> previousTokens;
    std::vector<std::int64_t> previousTokenTimestamps;
    // The value of streamGeneration_ when the copy was made; a different value later means that
    // reset() has run.
    std::uint64_t generation = 0;
};

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : config_(std::move(config)),
      // Sizes that cannot be counted make no windows; startStreaming() refuses them anyway.
      samples_([&] {
          try {
              // A chunk of no whole sample is raised to 1, so the buffer is never built with an
              // empty chunk; validate() still refuses such a config at the start.
              return SlidingWindowSampleBuffer(config_.leftContextSamples(), std::max<std::int64_t>(1, config_.chunkSamples()),
                                               config_.rightContextSamples());
          } catch (const SlidingWindowAsrError&) {
              return SlidingWindowSampleBuffer(0, 1, 0);
          }
      }()) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + NumberText::shortest(config_.chunkSeconds) +
                 "s left=" + NumberText::shortest(config_.leftContextSeconds) + "s right=" +
                 NumberText::shortest(config_.rightContextSeconds) + "s");
}

// The task uses this object's members, so it has to end before they are destroyed. Closing the
// input and requesting a stop come first, to keep the join short.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    input_->finish();
    {
        std::lock_guard lock(mutex_);
        taskStop_.request_stop();
    }
    // Joined after the lock is released: the task takes mutex_ itself, and waiting for it with the
    // lock held could deadlock.
    if (task_.joinable()) task_.join();
}

// Returns a copy made under the lock, because the task may change the transcript at the same
// moment.
std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return transcript_.volatileTranscript();
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return transcript_.confirmedTranscript();
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

std::int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(mutex_);
    return failedWindowCount_;
}

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    // Built before the lock is taken, so the task and the getters wait only for the pointer swap.
    // A window already being decoded keeps its old session; the new one applies from the next
    // window.
    auto session = std::make_shared<const VocabularyBoostingSession>(vocabulary, std::move(ctcModels), std::move(config));
    const std::size_t terms = vocabulary.terms.size();
    {
        std::lock_guard lock(mutex_);
        vocabularyBoosting_ = std::move(session);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& folder,
                                         const DownloadProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    const auto modelFolder = AsrModels::download(folder, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                                 progressHandler);
    // The version and precision must be the same as in the download above, since this reads the
    // folder fetched for them.
    loadModels(AsrModels::load(modelFolder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                               std::nullopt, progressHandler));
}

void SlidingWindowAsrManager::loadModels(AsrModels models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    auto asrManager = std::make_shared<AsrManager>(config_.asrConfig());
    {
        std::lock_guard lock(mutex_);
        recognizer_ = std::make_shared<AsrManagerBatchRecognizer>(asrManager);
    }
    asrManager->loadModels(std::move(models));
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::loadBatchRecognizer(std::shared_ptr<SlidingWindowBatchRecognizer> recognizer) {
    std::lock_guard lock(mutex_);
    recognizer_ = std::move(recognizer);
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    // Keeps startStreaming() and finish() from overlapping. Both take operationMutex_ first and
    // mutex_ second; the opposite order in one of them could deadlock.
    std::lock_guard operation(operationMutex_);
    // Checked before anything changes, so a refused config leaves the manager as it was.
    config_.validate();
    std::lock_guard lock(mutex_);
    if (!recognizer_) throw ASRError::notInitialized();
    // The input queue has one reader and never reopens: a second recognition would find it
    // closed or compete with the first for its buffers.
    if (started_) throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
    logger_.info("Starting sliding-window ASR engine for source: " + std::string(audioSourceName(source)) + "...");
    audioSource_ = source;
    // Needs the recogniser checked above, which says how many decoder layers the state must have.
    decoderState_ = freshDecoderState();
    transcript_.clearTokens();
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    started_ = true;
    // The task may begin at once, but its first use of mutex_ waits until this method returns, so
    // it finds the state above complete.
    task_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    // A separate handle on the stop state lets cancel() request a stop under mutex_ without
    // touching task_, which finish() may be joining.
    taskStop_ = task_.get_stop_source();
    logger_.info("Sliding-window ASR engine started successfully");
}

// Only queues the buffer. Resampling and decoding happen on the task, so their errors do not reach
// this caller.
void SlidingWindowAsrManager::streamAudio(platform::PCMBuffer buffer) { input_->send(std::move(buffer)); }

// There is one receiver at a time: a later call replaces the stream, and updates then go to the
// newest one alone.
SlidingWindowAsrManager::UpdateStream SlidingWindowAsrManager::transcriptionUpdates() {
    auto stream = std::make_shared<platform::Channel<SlidingWindowTranscriptionUpdate>>();
    std::lock_guard lock(mutex_);
    // Held weakly: once its consumer lets go of it, updates go nowhere.
    updates_ = stream;
    return stream;
}

std::string SlidingWindowAsrManager::finish() {
    std::lock_guard operation(operationMutex_);
    logger_.info("Finishing sliding-window ASR...");
    // With the input closed, receive() can come back empty, which ends the loop in run() and leads
    // on to flushRemaining() for the tail of the audio.
    input_->finish();
    // Waits without mutex_, which the task needs for every window. On a second call there is
    // nothing left to join, and the text is built again from the same state.
    if (task_.joinable()) task_.join();

    std::lock_guard lock(mutex_);
    if (taskError_) {
        logger_.error("Recognition task failed: " + DownloadError::describe(taskError_));
        std::rethrow_exception(taskError_);
    }
    // Partial loss is tolerated, total loss is not: 3 failed windows and none processed throws the
    // last error, while 3 failed and 1 processed returns the text with a warning.
    if (processedChunks_ == 0 && lastWindowError_) {
        logger_.error("All " + std::to_string(failedWindowCount_) +
                      " window(s) failed to process; throwing last error instead of returning an empty transcript");
        throw *lastWindowError_;
    }
    if (failedWindowCount_ > 0) {
        logger_.warning(std::to_string(failedWindowCount_) +
                        " window(s) failed during streaming; transcript may be missing segments");
    }
    std::string text;
    // Without boosting, the text is rendered from all tokens in one go. With boosting the tokens
    // still spell the unrescored words, so the transcript's own strings are used. The same
    // fallback serves when cleanup() has taken the recogniser and its vocabulary away.
    if (!vocabularyBoosting_ && !transcript_.accumulatedTokens().empty() && recognizer_) {
        text = AsrTokenProcessing::convertTokensToText(transcript_.accumulatedTokens(), *recognizer_->vocabulary());
    } else {
        text = SlidingWindowTranscript::appendingVolatile(transcript_.confirmedTranscript(), transcript_.volatileTranscript());
    }
    logger_.info("Final transcription: " + std::to_string(StringUtils::characterViews(text).size()) + " characters");
    return text;
}

// Starts the stream over without stopping the task: the input queue stays open, and buffers still
// waiting in it count toward the new stream.
void SlidingWindowAsrManager::reset() {
    std::lock_guard lock(mutex_);
    transcript_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    samples_.clear();
    if (recognizer_) decoderState_ = freshDecoderState();
    // Marks the window being decoded right now as stale. Its result, its failure and its step
    // through samples_ are all skipped once the numbers differ.
    ++streamGeneration_;
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(audioSourceName(audioSource_)));
}

// Returns without waiting for the task; finish() or the destructor joins it.
void SlidingWindowAsrManager::cancel() {
    input_->finish();
    std::lock_guard lock(mutex_);
    // Closing the input alone would still let the tail be decoded. After the stop request
    // processWindow() returns before decoding, so flushRemaining() passes over what is left.
    taskStop_.request_stop();
    if (const auto updates = updates_.lock()) updates->finish();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<SlidingWindowBatchRecognizer> released;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but cleaned up after it, so that the recogniser's own cleanup
        // does not hold up the getters or the task. A second call finds null and skips that step.
        released = std::move(recognizer_);
        recognizer_.reset();
    }
    if (released) released->cleanup();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

void SlidingWindowAsrManager::run(std::stop_token stop) {
    logger_.info("Recognition task started, waiting for audio...");
    try {
        while (!stop.stop_requested()) {
            auto buffer = input_->receive(stop);
            if (!buffer) break;
            std::vector<float> samples;
            try {
                samples = audioConverter_.resampleBuffer(*buffer);
            } catch (...) {
                const auto error = std::current_exception();
                // A cancelled stream ends here without flushing its tail, and this is not recorded
                // as an error.
                if (isCancellation(error) || stop.stop_requested()) return;
                const auto failure = SlidingWindowAsrError::audioBufferProcessingFailed(error);
                logger_.error("Audio buffer processing error: " + std::string(failure.what()));
                // attemptErrorRecovery() may replace decoderState_, so it expects mutex_ to be
                // held by its caller.
                std::lock_guard lock(mutex_);
                attemptErrorRecovery(std::make_exception_ptr(failure));
                // Only this buffer is lost; the stream goes on with the next one. It does not
                // count as a failed window.
                continue;
            }
            appendSamplesAndProcess(samples, stop);
        }
        // Reached when the input has ended or a stop was requested; in the second case nothing
        // more is decoded.
        flushRemaining(stop);
        logger_.info("Recognition task completed");
    } catch (...) {
        std::lock_guard lock(mutex_);
        // Kept for finish() to rethrow. An exception leaving the thread's function would end the
        // program through std::terminate.
        taskError_ = std::current_exception();
    }
}

void SlidingWindowAsrManager::appendSamplesAndProcess(const std::vector<float>& samples, const std::stop_token& stop) {
    std::optional<SlidingWindowSampleBuffer::Window> window;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        samples_.append(samples);
        window = samples_.nextStreamingWindow();
        // Read under the same lock as the window, so that the two belong to the same stream.
        generation = streamGeneration_;
    }
    // One buffer can complete several windows. With the default 11 s chunk and 2 s right context
    // the first needs 13 s of audio and the second 24 s, so a single 24 s buffer yields both.
    while (window) {
        processWindow(*window, stop);
        std::lock_guard lock(mutex_);
        // A reset during the window started the stream over: its schedule starts over too.
        if (generation != streamGeneration_) return;
        // Moves on after a decoding failure too: processWindow() records it and returns, so the
        // window is passed over and not retried.
        samples_.advance(*window);
        window = samples_.nextStreamingWindow();
    }
}

void SlidingWindowAsrManager::flushRemaining(const std::stop_token& stop) {
    for (;;) {
        std::optional<SlidingWindowSampleBuffer::Window> window;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            window = samples_.nextFinalWindow();
            generation = streamGeneration_;
        }
        if (!window) return;
        processWindow(*window, stop);
        std::lock_guard lock(mutex_);
        // The window came from before a reset, so advancing by it would shift the new stream.
        // Unlike the streaming loop this one asks again, since no later buffer will come to
        // trigger the rest.
        if (generation != streamGeneration_) continue;
        samples_.advance(*window);
    }
}

// Works in three steps: copy the state under the lock, decode and render without it, then store
// everything under the lock again. Callers must not hold mutex_.
void SlidingWindowAsrManager::processWindow(const SlidingWindowSampleBuffer::Window& window, const std::stop_token& stop) {
    const auto windowStart = std::chrono::steady_clock::now();
    std::optional<WindowContext> context;
    {
        std::lock_guard lock(mutex_);
        if (!decoderState_) {
            logger_.error("Decoder state not initialized");
            return;
        }
        if (!recognizer_) return;
        context = WindowContext{recognizer_, vocabularyBoosting_, *decoderState_, transcript_.accumulatedTokens(),
                                transcript_.accumulatedTokenTimestamps(), streamGeneration_};
    }
    // A cancelled stream decodes nothing more; its windows are neither counted nor logged.
    if (stop.stop_requested()) return;

    AsrManager::ChunkTranscription decoded;
    try {
        // The window's start is passed in encoder frames, not samples. The call works on the
        // context's copies, so a failure halfway leaves the stream's own state untouched.
        decoded = context->recognizer->transcribeChunk(window.samples(), context->decoderState, context->previousTokens,
                                                       context->previousTokenTimestamps,
                                                       window.startSample / ASRConstants::samplesPerEncoderFrame,
                                                       window.isLastChunk, config_.language, stop);
    } catch (...) {
        recordWindowFailure(std::current_exception(), context->generation, stop);
        return;
    }

    // Everything the window's result needs is worked out before the lock, so that it lands on
    // the stream in one step, or not at all when the stream was reset meanwhile.
    const auto vocabulary = context->recognizer->vocabulary();
    // The decoder's timestamps count from the window's start; adding the window's offset makes
    // them positions in the stream. The transcript and the published timings use these, the
    // rescorer the originals.
    const auto absoluteFrames = SlidingWindowTranscript::applyGlobalFrameOffset(decoded.timestamps, window.startSample);
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();
    const std::string rawText = AsrTokenProcessing::convertTokensToText(decoded.tokens, *vocabulary);
    auto tokenTimings =
        AsrTokenProcessing::createTokenTimings(decoded.tokens, absoluteFrames, decoded.confidences, {}, *vocabulary);
    const float confidence = AsrTokenProcessing::calculateConfidence(static_cast<std::int64_t>(decoded.tokens.size()),
                                                                     UnicodeText::trimmingWhitespaceAndNewlines(rawText).empty(), decoded.confidences, logger_);

    std::string publishedText = rawText;
    std::vector<VocabularyRescorer::RescoringResult> applied;
    std::optional<std::vector<std::string>> detectedTerms;
    std::optional<std::vector<std::string>> appliedTerms;
    if (context->boosting) {
        // The rescorer reads times from the window's first sample.
        const auto windowTimings = AsrTokenProcessing::createTokenTimings(decoded.tokens, decoded.timestamps,
                                                                          decoded.confidences, {}, *vocabulary);
        const auto output = context->boosting->rescore(rawText, windowTimings, std::vector<float>(window.samples().begin(), window.samples().end()));
        // Made present here even if nothing is found, so that an empty list means boosting ran
        // without a hit and an absent one means there was no boosting. appliedTerms is present
        // only when it holds a word.
        detectedTerms.emplace();
        if (output) {
            publishedText = output->text;
            *detectedTerms = output->detectedTerms;
            for (const auto& replacement : output->replacements) {
                if (replacement.shouldReplace) applied.push_back(replacement);
            }
        }
        std::vector<std::string> words;
        for (const auto& replacement : applied) {
            if (replacement.replacementWord) words.push_back(*replacement.replacementWord);
        }
        if (!words.empty()) appliedTerms = std::move(words);
    }

    std::lock_guard lock(mutex_);
    // Compared under the same lock as the writes below, so no reset can slip in between the check
    // and the update.
    if (context->generation != streamGeneration_) {
        logger_.debug("Dropped a window decoded across a reset");
        return;
    }
    decoderState_ = context->decoderState;
    // Comes before the append because the count refers to tokens of earlier windows, not to the
    // ones just decoded.
    transcript_.dropPreviousTokens(decoded.droppedPreviousTokens, *vocabulary);
    transcript_.appendTokens(decoded.tokens, absoluteFrames);
    ++processedChunks_;
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + rawText +
                  "', time: " + NumberText::fixed(processingTime, 3) + "s)");
    // Counts the audio of the whole stream so far, not this window's length. The cast keeps the
    // fraction: 200000 samples are 12.5 s.
    const double receivedSeconds = static_cast<double>(samples_.receivedSamples()) / ASRConstants::sampleRate;
    const bool confirm = SlidingWindowTranscript::shouldConfirm(receivedSeconds, confidence, config_);
    transcript_.updateTranscriptionState(publishedText, confirm, confidence, receivedSeconds,
                                         config_.minContextForConfirmation);
    transcript_.setLastWindowRenderedLastWord(SlidingWindowTranscript::renderedLastWord(rawText, publishedText, applied));
    // Goes last because it moves the tokens and timings away. Sending under the lock keeps the
    // updates in the order of the transcript changes.
    publish({publishedText, confirm, confidence, std::chrono::system_clock::now(), std::move(decoded.tokens),
             std::move(tokenTimings), std::move(detectedTerms), std::move(appliedTerms)});
}

void SlidingWindowAsrManager::recordWindowFailure(std::exception_ptr error, std::uint64_t generation,
                                                  const std::stop_token& stop) {
    // Errors that come from stopping are not failures, so they neither raise the count nor make
    // finish() throw.
    if (isCancellation(error) || stop.stop_requested()) return;
    std::lock_guard lock(mutex_);
    // A failure of the stream before a reset is not this stream's.
    if (generation != streamGeneration_) return;
    ++failedWindowCount_;
    lastWindowError_ = SlidingWindowAsrError::modelProcessingFailed(std::move(error));
    logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                  "): " + lastWindowError_->what());
    // As a modelProcessingFailed this leads to a fresh decoder state for the next window; the
    // tokens gathered so far stay.
    attemptErrorRecovery(std::make_exception_ptr(*lastWindowError_));
}

// Called with mutex_ held, which guards updates_.
void SlidingWindowAsrManager::publish(SlidingWindowTranscriptionUpdate update) {
    if (const auto updates = updates_.lock()) updates->send(std::move(update));
}

// Chooses the reaction by the error's type, with mutex_ held by the caller. Only a model failure
// or an exception of another type replaces the decoder state; the remaining kinds are just logged.
void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& failure) {
        logger_.warning("Attempting error recovery for: " + std::string(failure.what()));
        using Kind = SlidingWindowAsrError::Kind;
        switch (failure.kind()) {
            case Kind::streamAlreadyExists:
                logger_.error("Stream already exists - cannot recover automatically");
                break;
            case Kind::audioBufferProcessingFailed:
                // Resampling failed before any decoding, so the decoder state still fits the last
                // good window and is kept.
                logger_.info("Recovering from audio buffer error");
                break;
            case Kind::audioConversionFailed:
                logger_.info("Recovering from audio conversion error");
                break;
            case Kind::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                resetDecoderForRecovery();
                break;
            case Kind::invalidConfiguration:
                logger_.error("Configuration error cannot be recovered automatically");
                break;
            case Kind::modelsNotLoaded:
                logger_.error("Models not loaded - cannot recover automatically");
                break;
            case Kind::bufferOverflow:
                logger_.info("Buffer overflow handled automatically");
                break;
        }
    } catch (...) {
        logger_.warning("Attempting error recovery for: " + DownloadError::describe(error));
        resetDecoderForRecovery();
    }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    // After cleanup() there is no recogniser to shape a new state for, so the old one is left
    // alone.
    if (!recognizer_) return;
    decoderState_ = freshDecoderState();
    logger_.info("Successfully reset decoder state during error recovery");
}

// Reads recognizer_, so the caller holds mutex_. The layer count has to match the recogniser that
// will use the state; 2 serves when none is set.
TdtDecoderState SlidingWindowAsrManager::freshDecoderState() const {
    return TdtDecoderState::make(recognizer_ ? recognizer_->decoderLayerCount() : 2);
}

}  // namespace sonwright
