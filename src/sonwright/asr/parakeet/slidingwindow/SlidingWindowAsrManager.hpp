#pragma once
// A live recogniser made of the batch recogniser: audio buffers are pushed as they arrive and
// decoded in overlapping windows (SlidingWindowAsrConfig) as soon as each window's audio is
// complete; each window publishes one update and extends a volatile and a confirmed
// transcript; finish() decodes the tail and returns the final text.
//
//     SlidingWindowAsrManager manager;                  // SlidingWindowAsrConfig::defaultConfig()
//     manager.loadModels(AsrModels::loadLocal(folder));
//     auto updates = manager.transcriptionUpdates();     // before streaming starts
//     manager.startStreaming(AudioSource::microphone);
//     for (auto& buffer : capture) manager.streamAudio(std::move(buffer));   // never waits
//     std::string text = manager.finish();
//     // meanwhile, on another thread: while (auto update = updates->receive()) show(*update);
//
// One manager carries one stream: its input queue closes for good at finish(), cancel() or
// cleanup(), and a second startStreaming() is refused. reset() clears the stream at any time;
// a window still being decoded then is dropped, never applied to the cleared stream.
//
// Threads: the recognition runs on a thread of the manager's own, fed by an unbounded queue;
// windows are decoded one at a time, in order. Every operation may be called from any thread.
// The short ones (streamAudio, reset, cancel, the reads) never wait for a decode; finish()
// waits for the recognition to end. Destroying the manager closes its queue, cancels the
// recognition and waits for its thread, so nothing runs against a destroyed manager.
// Per-window and per-buffer failures are logged, counted and survived.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/Channel.hpp"
#include "platform/PCMBuffer.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrConfig.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrError.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowSampleBuffer.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowTranscript.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowTranscriptionUpdate.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtDecoderState.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"

namespace sonwright {

struct AsrModels;
struct CtcModels;
class SlidingWindowBatchRecognizer;
class VocabularyBoostingSession;

class SlidingWindowAsrManager {
public:
    using UpdateStream = std::shared_ptr<platform::Channel<SlidingWindowTranscriptionUpdate>>;

    // Stores the configuration unchecked (startStreaming() validates it).
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    const SlidingWindowAsrConfig& config() const { return config_; }
    // The text not yet confirmed, and the confirmed text.
    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    // Windows decoded, and windows whose decoding failed, since the last reset.
    std::int64_t processedChunks() const;
    std::int64_t failedWindowCount() const;

    // Rescores every window decoded from now on against `vocabulary` with the auxiliary CTC
    // models. A failure (the session's errors) leaves the earlier boosting in place.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // Fetches the v3 batch models (int8 encoder) into `folder` (the default model cache when
    // absent) unless they are there, loads them and then loadModels(models). Hub, file and
    // model errors pass on.
    void loadModels(const std::optional<std::filesystem::path>& folder = std::nullopt,
                    const DownloadProgressHandler& progressHandler = {});
    // Makes a batch recogniser with config().asrConfig(), keeps it at once (replacing any
    // earlier one) and installs `models` in it; when that fails the error passes on and the
    // recogniser stays, without models.
    void loadModels(AsrModels models);
    // Uses `recognizer` for the windows from now on, in place of an AsrManager.
    void loadBatchRecognizer(std::shared_ptr<SlidingWindowBatchRecognizer> recognizer);

    // Starts the recognition of the stream from `source`. Throws, with nothing started:
    // SlidingWindowAsrError::invalidConfiguration when config().validate() fails,
    // ASRError::notInitialized without a batch recogniser, streamAlreadyExists when this
    // manager has started before.
    void startStreaming(AudioSource source = AudioSource::microphone);

    // Queues one buffer for the recognition and returns at once; converts and decodes
    // nothing. A buffer given after the queue closed is dropped.
    void streamAudio(platform::PCMBuffer buffer);

    // A new unbounded stream of the updates of the windows decoded from now on; it replaces
    // the stream of any earlier call, which then receives nothing more and is not ended.
    // Updates made while nobody holds the current stream are lost: subscribe before starting.
    UpdateStream transcriptionUpdates();

    // Closes the input, waits for the recognition to decode the tail, and returns the final
    // text: without vocabulary boosting all tokens of the stream decoded at once, with it the
    // confirmed and volatile transcripts joined by a space. Throws the recognition's own
    // failure, or modelProcessingFailed with the last window's error when no window at all
    // could be decoded (only some failing gives a warning and the text that was decoded).
    // Tokens, transcripts and counters stay until reset().
    std::string finish();

    // Empties the stream: samples, tokens, transcripts, counters, decoder state; audio
    // streamed afterwards starts again at sample 0. The queue, the recognition, the update
    // stream, the boosting, the batch recogniser and the source stay.
    void reset();

    // Closes the input, cancels the recognition without waiting for it (the window being
    // decoded is dropped uncounted) and ends the current update stream.
    void cancel();

    // cancel(), then releases the batch recogniser and its models (loading is needed again).
    void cleanup();

private:
    // What one window decode needs, taken under the lock.
    struct WindowContext;

    void run(std::stop_token stop);
    void appendSamplesAndProcess(const std::vector<float>& samples, const std::stop_token& stop);
    void flushRemaining(const std::stop_token& stop);
    void processWindow(const SlidingWindowSampleBuffer::Window& window, const std::stop_token& stop);
    void recordWindowFailure(std::exception_ptr error, std::uint64_t generation, const std::stop_token& stop);
    void publish(SlidingWindowTranscriptionUpdate update);
    // Both with the lock held.
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    TdtDecoderState freshDecoderState() const;

    const AppLogger logger_{"SlidingWindowASR"};
    const AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    const std::shared_ptr<platform::Channel<platform::PCMBuffer>> input_ =
        std::make_shared<platform::Channel<platform::PCMBuffer>>();

    // Serialises the operations that start, wait for or replace the recognition.
    std::mutex operationMutex_;

    // Guards everything below; never held across a decode, a rescoring or a wait.
    mutable std::mutex mutex_;
    std::shared_ptr<SlidingWindowBatchRecognizer> recognizer_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::weak_ptr<platform::Channel<SlidingWindowTranscriptionUpdate>> updates_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    SlidingWindowSampleBuffer samples_;
    SlidingWindowTranscript transcript_;
    std::int64_t processedChunks_ = 0;
    std::int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    // Moves on at every reset: a window applies its result only to the stream it started on.
    std::uint64_t streamGeneration_ = 0;
    bool started_ = false;
    std::stop_source taskStop_;
    std::exception_ptr taskError_;

    std::jthread task_;
};

}  // namespace sonwright
