// The sliding-window recogniser on a scripted batch recogniser: which windows it decodes,
// how it folds their results in, and how it survives failures, resets and cancellation.
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrManager.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowBatchRecognizer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>

#include "support/LogCapture.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/Error.hpp"
#include "support/AudioFixtures.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

using Ids = std::vector<std::int64_t>;

// Answers each window from a script (by default window k gives the token 100 + k at its
// first frame, confidence 0.9) and records what it was asked. hold() keeps the windows that
// follow inside their decode until release() or a stop request.
class ScriptedBatchRecognizer final : public SlidingWindowBatchRecognizer {
public:
    // The arguments of one decode, kept so that a test can check them after the recognition thread
    // has moved on.
    struct Call {
        std::int64_t globalFrameOffset = 0;
        std::size_t sampleCount = 0;
        bool isLastChunk = false;
        Ids previousTokens;
        // Address of the hidden state at the time of the call. It is compared between calls to
        // tell a carried-over decoder state from a fresh one, and must not be dereferenced, as the
        // state may be gone by then.
        const void* decoderArrays = nullptr;
    };
    using Script = std::function<AsrManager::ChunkTranscription(std::size_t window, const Call&)>;

    // An empty script selects the default answers. The vocabulary covers ids 0 to 299, which
    // leaves room for default tokens of up to 200 windows; ids 1 to 3 get real words for the test
    // that repeats one.
    explicit ScriptedBatchRecognizer(Script script = {}) : script_(std::move(script)) {
        auto vocabulary = std::make_shared<AsrVocabulary>();
        for (int id = 0; id < 300; ++id) (*vocabulary)[id] = "\u2581w" + std::to_string(id);
        (*vocabulary)[1] = "\u2581well";
        (*vocabulary)[2] = "\u2581hello";
        (*vocabulary)[3] = "\u2581there";
        vocabulary_ = std::move(vocabulary);
    }

    // One token at frame 0 of the window. Its absolute position therefore comes entirely from the
    // window's offset, which keeps expected times easy to work out.
    static AsrManager::ChunkTranscription oneToken(std::int64_t token, float confidence = 0.9f) {
        return {{token}, {0}, {confidence}, 188, 0};
    }

    std::int64_t decoderLayerCount() const override { return 2; }
    std::shared_ptr<const AsrVocabulary> vocabulary() const override { return vocabulary_; }

    // Records the call, waits while the recogniser is held, then answers. The window number is the
    // count of earlier calls, so a window that fails or is dropped still uses up its number and
    // later default tokens show the gap.
    AsrManager::ChunkTranscription transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                                   const std::vector<std::int64_t>& previousTokens,
                                                   const std::vector<std::int64_t>&, std::int64_t globalFrameOffset,
                                                   bool isLastChunk, std::optional<Language>,
                                                   std::stop_token stop) override {
        const Call call{globalFrameOffset, samples.size(), isLastChunk, previousTokens, decoderState.hiddenState.get()};
        std::size_t window = 0;
        {
            std::unique_lock lock(mutex_);
            window = calls_.size();
            // Recorded before the wait, so that waitForCalls returns while the window is still
            // held inside its decode.
            calls_.push_back(call);
            // Held decodes and waitForCalls sleep on the same condition variable with different
            // predicates; waking just one sleeper could pick the wrong one.
            changed_.notify_all();
            // Returns the predicate's value: false means that a stop was requested while still
            // holding. A window that is not held passes even if a stop has been requested, so
            // stopSeen_ reports a stop during a hold and nothing else.
            if (!changed_.wait(lock, stop, [&] { return !holding_; })) {
                stopSeen_ = true;
                throw CancellationError();
            }
        }
        // The script runs after the lock is released, so a slow or throwing script does not block
        // the accessors and may call them itself.
        return script_ ? script_(window, call) : oneToken(100 + static_cast<std::int64_t>(window));
    }

    void cleanup() override {}

    // Call it before feeding the audio that completes a window; otherwise that window may already
    // have passed the wait.
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    // Counts decodes begun, not finished. There is no timeout, so a test that waits for more
    // windows than its audio gives hangs.
    void waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_.size() >= count; });
    }
    // Returns a copy made under the lock, because the recognition thread may append to the vector
    // at the same time.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool stopSeen() const {
        std::lock_guard lock(mutex_);
        return stopSeen_;
    }

private:
    Script script_;
    std::shared_ptr<const AsrVocabulary> vocabulary_;
    mutable std::mutex mutex_;
    // The _any variant is needed for the wait that takes a stop token; std::condition_variable has
    // none.
    std::condition_variable_any changed_;
    std::vector<Call> calls_;
    bool holding_ = false;
    bool stopSeen_ = false;
};

// Pushes `seconds` of audio in 100 ms buffers of 16 kHz mono.
void feed(SlidingWindowAsrManager& manager, double seconds) {
    // Adding 0.5 rounds to the nearest whole buffer instead of cutting off: 13 s gives 130
    // buffers, or 208,000 samples, exactly the first window.
    const auto buffers = static_cast<int>(seconds * 10 + 0.5);
    for (int i = 0; i < buffers; ++i) manager.streamAudio(testsupport::monoBuffer(std::vector<float>(1600, 0.01f)));
}

// Takes what is buffered and does not wait for more. Call it after finish, or updates still being
// decoded are missed.
std::vector<SlidingWindowTranscriptionUpdate> drain(const SlidingWindowAsrManager::UpdateStream& stream) {
    std::vector<SlidingWindowTranscriptionUpdate> updates;
    while (auto update = stream->tryReceive()) updates.push_back(std::move(*update));
    return updates;
}

// Fixture that starts a manager on the scripted recogniser and keeps a share of that recogniser,
// so its record can be read even after the manager is destroyed.
class SlidingWindowAsrManagerTest : public ::testing::Test {
protected:
    // The recogniser is loaded before the start, which refuses to run without one. Each call
    // replaces recognizer_, so the record a test reads belongs to the manager started last.
    std::unique_ptr<SlidingWindowAsrManager> started(ScriptedBatchRecognizer::Script script = {},
                                                     SlidingWindowAsrConfig config = {}) {
        recognizer_ = std::make_shared<ScriptedBatchRecognizer>(std::move(script));
        auto manager = std::make_unique<SlidingWindowAsrManager>(std::move(config));
        manager->loadBatchRecognizer(recognizer_);
        manager->startStreaming(AudioSource::microphone);
        return manager;
    }

    // Captures from before the manager is built, which the check for its construction message
    // relies on.
    testsupport::LogCapture log_;
    std::shared_ptr<ScriptedBatchRecognizer> recognizer_;
};

TEST_F(SlidingWindowAsrManagerTest, DecodesWindowsAsTheirAudioCompletesAndTheTailAtFinish) {
    struct Window {
        std::int64_t globalFrameOffset;
        std::size_t sampleCount;
        bool isLastChunk;
    };
    // With the default configuration the first window needs 13 s: an 11 s chunk plus 2 s of
    // context on its right. finish then decodes one more window over the newest audio, at most 13
    // s in these cases. Hence 5 s gives a single tail, while at exactly 13 s the tail repeats the
    // first window's samples. At 20 s the tail starts at sample 112,000, and 112,000 / 1,280 =
    // 87.5 is cut to frame 87.
    struct Case {
        double seconds;
        std::vector<Window> windows;
        std::string text;
    };
    const std::vector<Case> cases{
        {5, {{0, 80000, true}}, "w100"},
        {13, {{0, 208000, false}, {0, 208000, true}}, "w100 w101"},
        {20, {{0, 208000, false}, {87, 208000, true}}, "w100 w101"},  // 7 s to 20 s: frame 87
    };
    for (const auto& c : cases) {
        auto manager = started();
        feed(*manager, c.seconds);
        EXPECT_EQ(manager->finish(), c.text) << c.seconds;
        const auto calls = recognizer_->calls();
        // An assertion that stops the test, since the loop below indexes c.windows by the number
        // of calls.
        ASSERT_EQ(calls.size(), c.windows.size()) << c.seconds;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].globalFrameOffset, c.windows[i].globalFrameOffset) << c.seconds << " s, window " << i;
            EXPECT_EQ(calls[i].sampleCount, c.windows[i].sampleCount) << c.seconds << " s, window " << i;
            EXPECT_EQ(calls[i].isLastChunk, c.windows[i].isLastChunk) << c.seconds << " s, window " << i;
        }
        if (calls.size() == 2) {
            EXPECT_EQ(calls[1].previousTokens, Ids{100}) << "the seam sees the stream's tokens";
        }
        EXPECT_EQ(manager->processedChunks(), static_cast<std::int64_t>(c.windows.size()));
    }
    EXPECT_TRUE(log_.containsExactly("Initialized SlidingWindowAsrManager with config: chunk=11.0s left=2.0s right=2.0s",
                                     platform::LogType::info));
    EXPECT_TRUE(log_.containsExactly("Starting sliding-window ASR engine for source: microphone...", platform::LogType::info));
    // The length of "w100 w101", from the 13 s and 20 s cases; the log gathers the messages of all
    // three.
    EXPECT_TRUE(log_.containsExactly("Final transcription: 9 characters", platform::LogType::info));
    // Confidence is the same 0.9 as in the longer cases, so it is the short audio that keeps this
    // text volatile.
    EXPECT_TRUE(log_.containsExactly("VOLATILE (0.9): insufficient context (5.0s) - updated volatile 'w100'",
                                     platform::LogType::debug));
}

TEST_F(SlidingWindowAsrManagerTest, PublishesOneUpdatePerWindowToTheLatestStreamOnly) {
    auto manager = started();
    const auto first = manager->transcriptionUpdates();
    const auto second = manager->transcriptionUpdates();
    // Completes windows at 13 s and 24 s, and finish adds the tail: three updates.
    feed(*manager, 24);
    EXPECT_EQ(manager->finish(), "w100 w101 w102");

    EXPECT_TRUE(drain(first).empty());
    EXPECT_FALSE(first->isEnded());
    const auto updates = drain(second);
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_FALSE(second->isEnded()) << "finish leaves the update stream open";
    EXPECT_EQ(updates[0].text, "w100");
    EXPECT_TRUE(updates[0].isConfirmed) << "13 s received at 0.9";
    EXPECT_EQ(updates[1].tokenIds, Ids{101});
    ASSERT_EQ(updates[1].tokenTimings.size(), 1u);
    EXPECT_EQ(updates[1].tokenTimings[0].tokenId, 101);
    // The second window starts 2 s before its chunk, at 9 s: 144,000 / 1,280 = 112.5, cut to frame
    // 112. The token sits on the window's first frame and its start is taken one frame earlier, so
    // 111 * 0.08 = 8.88 s.
    EXPECT_DOUBLE_EQ(updates[1].tokenTimings[0].startTime, (112 - 1) * 0.08) << "absolute frame 112 (9 s)";
    EXPECT_FALSE(updates[1].ctcDetectedTerms.has_value());
    EXPECT_FALSE(updates[1].ctcAppliedTerms.has_value());
    EXPECT_NEAR(updates[2].confidence, 0.9f, 1e-6);
    // A confirmed window moves the earlier volatile text into the confirmed transcript and becomes
    // the volatile text itself, so the newest window remains volatile after finish.
    EXPECT_EQ(manager->confirmedTranscript(), "w100 w101");
    EXPECT_EQ(manager->volatileTranscript(), "w102");
}

TEST_F(SlidingWindowAsrManagerTest, AWindowThatDecodesThePreviousWordAgainReplacesIt) {
    // Both windows cover the same 13 s. The first says "well hello", the second "hello there",
    // with the shared word at frame 9 in one and frame 2 in the other, so the repeat has to be
    // recognised although its frames differ.
    auto manager = started([](std::size_t window, const ScriptedBatchRecognizer::Call&) {
        if (window == 0) return AsrManager::ChunkTranscription{{1, 2}, {3, 9}, {0.9f, 0.9f}, 188, 0};
        return AsrManager::ChunkTranscription{{2, 3}, {2, 5}, {0.9f, 0.9f}, 188, 1};
    });
    feed(*manager, 13);
    EXPECT_EQ(manager->finish(), "well hello there");
    // The repeated word is taken out of the older text before that is confirmed, and appears once,
    // with the newer window.
    EXPECT_EQ(manager->confirmedTranscript(), "well");
    EXPECT_EQ(manager->volatileTranscript(), "hello there");
}

TEST_F(SlidingWindowAsrManagerTest, FailedWindowsAreCountedAndSurvived) {
    auto manager = started([](std::size_t window, const ScriptedBatchRecognizer::Call&) {
        if (window == 2) throw ASRError::processingFailed("window 2");
        return ScriptedBatchRecognizer::oneToken(100 + static_cast<std::int64_t>(window));
    });
    feed(*manager, 50);  // four windows while streaming, one at the end
    // w102 is absent because the failed window used number 2; the windows after it keep their own
    // numbers.
    EXPECT_EQ(manager->finish(), "w100 w101 w103 w104");
    EXPECT_EQ(manager->processedChunks(), 4);
    EXPECT_EQ(manager->failedWindowCount(), 1);
    EXPECT_TRUE(log_.containsExactly("1 window(s) failed during streaming; transcript may be missing segments",
                                     platform::LogType::error));  // warnings log as errors
    // Each layer puts its own prefix before the message of the error it wraps, so the script's
    // "window 2" is at the end.
    EXPECT_TRUE(log_.containsExactly(
        "Model processing error (window failure #1): Model processing failed: ASR processing failed: window 2",
        platform::LogType::error));
    EXPECT_TRUE(log_.contains("Recovering from model processing error - resetting decoder state"));
    const auto calls = recognizer_->calls();
    ASSERT_EQ(calls.size(), 5u);
    // Windows that succeed pass the decoder state on, so the third call still gets the arrays of
    // the second; the replacement happens after the failure.
    EXPECT_EQ(calls[1].decoderArrays, calls[2].decoderArrays);
    EXPECT_NE(calls[2].decoderArrays, calls[3].decoderArrays) << "a failed window leaves a fresh decoder state";
    EXPECT_EQ(calls[3].previousTokens, (Ids{100, 101})) << "and the tokens as they were";
}

TEST_F(SlidingWindowAsrManagerTest, NoWindowDecodedFailsWithTheLastError) {
    // The return type is spelled out because a body that just throws would be deduced as void,
    // which does not convert to Script.
    auto manager = started([](std::size_t window, const ScriptedBatchRecognizer::Call&) -> AsrManager::ChunkTranscription {
        throw ASRError::processingFailed("window " + std::to_string(window));
    });
    feed(*manager, 50);
    // Five windows run, numbered 0 to 4, so the error that comes out is that of the tail, decoded
    // inside finish.
    EXPECT_THAT([&] { manager->finish(); },
                ThrowsKind<SlidingWindowAsrError>(SlidingWindowAsrError::Kind::modelProcessingFailed,
                                                  WhatIs("Model processing failed: ASR processing failed: window 4")));
    EXPECT_TRUE(log_.contains("All 5 window(s) failed to process; throwing last error instead of returning an empty transcript"));
}

TEST_F(SlidingWindowAsrManagerTest, AnUnconvertibleBufferIsSkippedAndNotCounted) {
    auto manager = started();
    feed(*manager, 6);
    // 100 ms at 48 kHz with a single NaN, which is enough for the whole buffer to be refused.
    std::vector<float> broken(4800, 0.1f);
    broken[10] = std::numeric_limits<float>::quiet_NaN();
    manager->streamAudio(testsupport::floatBuffer({broken}, 48000));
    // With the 6 s before it this makes exactly 13 s of good audio, so one window completes while
    // streaming and the tail follows: a lost good buffer would leave the tail alone.
    feed(*manager, 7);
    EXPECT_EQ(manager->finish(), "w100 w101");
    EXPECT_EQ(manager->failedWindowCount(), 0);
    EXPECT_EQ(recognizer_->calls().front().sampleCount, 208000u) << "the broken buffer added no samples";
    EXPECT_TRUE(log_.contains("Audio buffer processing error: Audio buffer processing failed: "));
    EXPECT_TRUE(log_.contains("Recovering from audio buffer error"));
    // Audio errors are kept apart from window failures: a skipped buffer must not make finish
    // report missing segments.
    EXPECT_FALSE(log_.contains("window(s) failed"));
}

TEST_F(SlidingWindowAsrManagerTest, StartStreamingRefusesWhatCannotRun) {
    // No recogniser has been loaded, and that is reported as an error of its own kind, apart from
    // a bad configuration.
    SlidingWindowAsrManager unloaded;
    EXPECT_THAT([&] { unloaded.startStreaming(AudioSource::system); }, ThrowsKind<ASRError>(ASRError::Kind::notInitialized));

    const auto recognizer = std::make_shared<ScriptedBatchRecognizer>();
    // NaN has its own case because comparisons with it are false, so a plain test for chunk <= 0
    // would let it through.
    for (const auto& config : {SlidingWindowAsrConfig::custom(12, 0.85), SlidingWindowAsrConfig::custom(std::nan(""), 0.85),
                               SlidingWindowAsrConfig::custom(-1, 0.85), SlidingWindowAsrConfig::custom(0, 0.85)}) {
        // Building the manager and loading a recogniser succeed with these values; the
        // configuration is checked when streaming starts. The managers can share one recogniser
        // because none of them gets as far as decoding.
        SlidingWindowAsrManager manager(config);
        manager.loadBatchRecognizer(recognizer);
        EXPECT_THAT([&] { manager.startStreaming(); },
                    ThrowsKind<SlidingWindowAsrError>(SlidingWindowAsrError::Kind::invalidConfiguration))
            << "chunk " << config.chunkSeconds;
    }

    auto manager = started();
    // A refused second start must leave the running stream alone, which the source checked below
    // confirms.
    EXPECT_THAT([&] { manager->startStreaming(AudioSource::system); },
                ThrowsKind<SlidingWindowAsrError>(SlidingWindowAsrError::Kind::streamAlreadyExists,
                                                  ErrorProperty(&SlidingWindowAsrError::source, AudioSource::microphone),
                                                  WhatIs("A stream already exists for source: microphone")));
    EXPECT_EQ(manager->source(), AudioSource::microphone);
}

TEST_F(SlidingWindowAsrManagerTest, FinishResetAndLateAudio) {
    SlidingWindowAsrManager fresh;
    EXPECT_EQ(fresh.finish(), "") << "nothing started, nothing to say";

    auto manager = started();
    feed(*manager, 13);
    EXPECT_EQ(manager->finish(), "w100 w101");
    feed(*manager, 30);  // the queue is closed: dropped
    // Calling finish again returns the same text and decodes nothing more: the call count stays at
    // two.
    EXPECT_EQ(manager->finish(), "w100 w101");
    EXPECT_EQ(recognizer_->calls().size(), 2u);

    manager->reset();
    EXPECT_EQ(manager->volatileTranscript(), "");
    EXPECT_EQ(manager->confirmedTranscript(), "");
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->finish(), "");
    EXPECT_TRUE(log_.contains("SlidingWindowAsrManager reset for source: microphone"));
}

TEST_F(SlidingWindowAsrManagerTest, AResetDuringADecodeDropsThatWindow) {
    auto manager = started();
    // The order matters: hold before feeding, wait until the window is inside its decode, reset,
    // and release last. Released before the reset, the window could be folded in as an ordinary
    // result.
    recognizer_->hold();
    feed(*manager, 13);
    recognizer_->waitForCalls(1);
    feed(*manager, 2);  // queued while the window decodes: streamAudio never waits
    manager->reset();
    recognizer_->release();
    feed(*manager, 13);
    // The dropped window used number 0, so the new stream's window and tail answer with 101 and
    // 102.
    EXPECT_EQ(manager->finish(), "w101 w102");
    const auto calls = recognizer_->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[1].previousTokens.empty()) << "the dropped window left no tokens on the new stream";
    EXPECT_EQ(calls[1].globalFrameOffset, 0) << "the stream started again at sample 0";
    // Three windows were decoded, but the one under way at the reset belongs to the old stream and
    // is not counted.
    EXPECT_EQ(manager->processedChunks(), 2);
}

TEST_F(SlidingWindowAsrManagerTest, CancelReturnsAtOnceAndTheWindowUnderWayIsNotCounted) {
    auto manager = started();
    const auto updates = manager->transcriptionUpdates();
    recognizer_->hold();
    // Enough audio for windows at 13 s and 24 s and a tail, so more work is waiting when the
    // cancel comes.
    feed(*manager, 30);
    recognizer_->waitForCalls(1);
    manager->cancel();  // the window is still held: cancel does not wait for it
    // receive blocks until there is an update or the stream ends. No window has delivered
    // anything, so an empty result means that the cancel ended the stream.
    EXPECT_FALSE(updates->receive().has_value()) << "the update stream ends";
    EXPECT_EQ(manager->finish(), "");  // waits for the recognition to end
    EXPECT_TRUE(recognizer_->stopSeen());
    EXPECT_EQ(recognizer_->calls().size(), 1u) << "nothing is decoded after a cancel";
    EXPECT_EQ(manager->failedWindowCount(), 0);
    EXPECT_FALSE(log_.contains("Model processing error"));
    EXPECT_TRUE(log_.contains("SlidingWindowAsrManager cancelled"));
}

TEST_F(SlidingWindowAsrManagerTest, DestroyingAManagerStopsAndJoinsItsRecognition) {
    auto manager = started();
    recognizer_->hold();
    feed(*manager, 13);
    recognizer_->waitForCalls(1);
    // Resets the unique_ptr and so destroys the manager, unlike manager->reset(), which restarts
    // the stream.
    manager.reset();
    // Read without any waiting: the recognition must have ended before the destructor returned.
    // recognizer_ is still alive because the fixture shares it.
    EXPECT_TRUE(recognizer_->stopSeen());
    EXPECT_EQ(recognizer_->calls().size(), 1u);

    // Cleaning up releases the recogniser: a new stream needs loading again.
    auto cleaned = started();
    cleaned->cleanup();
    EXPECT_TRUE(log_.contains("SlidingWindowAsrManager resources cleaned up"));
    EXPECT_EQ(cleaned->finish(), "");
}

}  // namespace
}  // namespace sonwright
