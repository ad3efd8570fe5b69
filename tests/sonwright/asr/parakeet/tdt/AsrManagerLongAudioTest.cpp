// Long audio through the chunk road: coded speech of one and five minutes, decoded by pools
// of engines on the in-process tiny models, with random delays in every worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "coreml/MLModelError.hpp"
#include "coreml/ModelBackend.hpp"
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/Error.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyTdtModels.hpp"

namespace sonwright {
namespace {

using testsupport::TinyTdtCodec;

// Runs the wrapped model after an optional random pause and an optional hook, so that
// chunks finish in an order of their own.
class InstrumentedBackend final : public coreml::ModelBackend {
public:
    using Hook = std::function<void()>;
    // Takes shared ownership of the inner model and moves the hook in; an empty hook is allowed
    // and is skipped at each prediction.
    InstrumentedBackend(std::shared_ptr<coreml::MLModel> inner, int maxDelayMicros, Hook hook)
        : inner_(std::move(inner)), maxDelayMicros_(maxDelayMicros), hook_(std::move(hook)) {}
    const coreml::MLModelDescription& description() const override { return inner_->modelDescription(); }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs,
                                                          const coreml::MLPredictionOptions& options,
                                                          coreml::MLState*) const override {
        // The hook runs before the pause and before the wrapped model, on the calling thread. A
        // hook that throws therefore ends the prediction with its own exception and the inner
        // model does not run, which the failure test below relies on.
        if (hook_) hook_();
        if (maxDelayMicros_ > 0) {
            int delay = 0;
            {
                // Several workers may call this const method at once, and drawing a number changes
                // the generator, so the draw needs the lock. The sleep comes after the lock is
                // released; sleeping under it would queue the workers one behind another and take
                // away the shuffled order.
                std::lock_guard lock(mutex_);
                delay = std::uniform_int_distribution<int>(0, maxDelayMicros_)(random_);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
        }
        return inner_->prediction(inputs, options);
    }

private:
    std::shared_ptr<coreml::MLModel> inner_;
    // Upper limit in microseconds, itself included in the draw; 0 skips both the lock and the
    // sleep.
    int maxDelayMicros_;
    Hook hook_;
    mutable std::mutex mutex_;
    // The fixed seed repeats the sequence of delays from run to run, but which worker draws which
    // delay still depends on scheduling.
    mutable std::mt19937 random_{20261216};
};

using Speech = TinyTdtCodec::Speech;

// Speech for a v2 engine needs an idLimit of 1024, since the v2 vocabulary built here ends at id
// 1023; the default fits v3.
Speech codedSpeech(double seconds, unsigned seed, std::int64_t idLimit = 8192) {
    return TinyTdtCodec::speech(seconds, seed, idLimit);
}

// The blank id is also the vocabulary size: tinyModels names the ids from 0 to the blank minus 1,
// so the blank itself has no piece.
std::int64_t blankIdOf(AsrModelVersion version) { return version == AsrModelVersion::v2 ? 1024 : 8192; }

// Only the encoder is wrapped, so the delay and the hook act once per encoder run while the other
// models run without a pause. Each call builds a new wrapper and so a freshly seeded generator.
AsrModels tinyModels(AsrModelVersion version, int maxDelayMicros = 0, InstrumentedBackend::Hook encoderHook = {}) {
    testsupport::TinyTdtOptions options;
    options.blankId = blankIdOf(version);
    const auto tiny = testsupport::TinyTdtModels::make(options);
    const auto wrap = [&](std::shared_ptr<coreml::MLModel> model, InstrumentedBackend::Hook hook) {
        return std::make_shared<coreml::MLModel>(
            std::make_shared<InstrumentedBackend>(std::move(model), maxDelayMicros, std::move(hook)));
    };
    auto vocabulary = std::make_shared<AsrVocabulary>();
    // Each piece starts with the word marker, so each id is a word of its own, and a token lost,
    // repeated or swapped at a chunk border shows up in the text as a whole word.
    for (int id = 0; id < blankIdOf(version); ++id) (*vocabulary)[id] = "\u2581w" + std::to_string(id);
    AsrModels models;
    models.preprocessor = tiny.preprocessor;
    models.encoder = wrap(tiny.encoder, std::move(encoderHook));
    models.decoder = tiny.decoder;
    models.joint = tiny.joint;
    models.vocabulary = vocabulary;
    models.version = version;
    return models;
}

ASRConfig withConcurrency(std::int64_t concurrency) { return ASRConfig(16000, {}, 1024, concurrency); }

// Stops at the first empty answer, so it belongs after the transcription has returned; values sent
// later would be missed.
std::vector<double> drained(const ProgressEmitter::Stream& stream) {
    std::vector<double> values;
    while (auto value = stream->tryReceive()) values.push_back(*value);
    return values;
}

// Where two texts part, with a little context, for readable failures of long transcripts.
std::string firstDifference(const std::string& actual, const std::string& expected) {
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    // Starts 40 characters before the split, or at 0 near the front. As the split never lies past
    // the end of either text, substr cannot throw. A split at 100 shows positions 60 to 179 of
    // both.
    const std::size_t from = at > 40 ? at - 40 : 0;
    return "got \"" + actual.substr(from, 120) + "\" expected \"" + expected.substr(from, 120) + "\"";
}

// A result without timings gives an empty list. The pairs are compared with ==, so start times
// have to agree exactly, not just closely.
std::vector<std::pair<std::int64_t, double>> timingsOf(const ASRResult& result) {
    std::vector<std::pair<std::int64_t, double>> timings;
    for (const auto& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{})) {
        timings.emplace_back(timing.tokenId, timing.startTime);
    }
    return timings;
}

struct LongAudioCase {
    double seconds;
    AsrModelVersion version;
};

class AsrManagerLongAudio : public ::testing::TestWithParam<LongAudioCase> {};

// The pass with one worker sets the reference, and the pass with four must reproduce its timings
// and confidence exactly. Both have random encoder delays of up to 2000 microseconds, so a merge
// that followed the order of completion instead of the order of the chunks would fail here.
TEST_P(AsrManagerLongAudio, GivesTheScriptedTextAtAnyConcurrencyWhateverOrderChunksFinishIn) {
    const auto& param = GetParam();
    const Speech speech = codedSpeech(param.seconds, 7, blankIdOf(param.version));
    std::optional<ASRResult> first;
    for (const std::int64_t concurrency : {1, 4}) {
        AsrManager manager(withConcurrency(concurrency), tinyModels(param.version, 2000));
        auto state = TdtDecoderState::make(2);
        const auto stream = manager.transcriptionProgressStream();
        const ASRResult result = manager.transcribe(speech.samples, state);
        // The comparison sits inside EXPECT_TRUE so that a failure prints the short excerpt
        // instead of two transcripts of several minutes.
        EXPECT_TRUE(result.text == speech.text) << "concurrency " << concurrency << ": " << firstDifference(result.text, speech.text);
        EXPECT_DOUBLE_EQ(result.duration, param.seconds);
        EXPECT_FALSE(state.lastToken);  // the caller's state is not used on the chunk road

        const auto values = drained(stream);
        ASSERT_FALSE(values.empty());
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        EXPECT_EQ(values.back(), 1.0);
        EXPECT_TRUE(stream->isEnded());

        if (!first) {
            first = result;
        } else {
            EXPECT_EQ(timingsOf(result), timingsOf(*first));
            EXPECT_EQ(result.confidence, first->confidence);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, AsrManagerLongAudio,
                         ::testing::Values(LongAudioCase{60.0, AsrModelVersion::v3},
                                           LongAudioCase{60.0, AsrModelVersion::v2},
                                           LongAudioCase{300.0, AsrModelVersion::v3},
                                           LongAudioCase{300.0, AsrModelVersion::v2}),
                         [](const auto& instance) {
                             // The test framework wants unique names of letters, digits and
                             // underscores; the cast turns 60.0 into 60, which gives names such as
                             // 60s_v3.
                             return std::to_string(static_cast<int>(instance.param.seconds)) + "s_" +
                                    (instance.param.version == AsrModelVersion::v3 ? "v3" : "v2");
                         });

TEST(AsrManagerLongAudioFile, DiskBackedRoadLeavesNoTemporaryFileAndEndsProgressAtOne) {
    testsupport::TemporaryDirectory directory;
    const auto temporary = directory.path() / "tmp";
    std::filesystem::create_directories(temporary);
    // TMPDIR is set before the engine exists and points to a folder made for this test. The WAV
    // file lies beside that folder, not in it, so the emptiness check at the end sees just what
    // the transcription left behind.
    testsupport::ScopedEnvironment environment({{"TMPDIR", temporary.string()}});
    const Speech speech = codedSpeech(60.0, 11);
    const auto file = directory.path() / "long.wav";
    testsupport::writeAudioFile(file, speech.samples, 1, 16000, testsupport::AudioFileKind::wavFloat);

    AsrManager manager(withConcurrency(4), tinyModels(AsrModelVersion::v3, 500));
    auto state = TdtDecoderState::make(2);
    const auto stream = manager.transcriptionProgressStream();
    EXPECT_EQ(manager.transcribeFile(file, state).text, speech.text);
    EXPECT_FALSE(state.lastToken);
    EXPECT_EQ(drained(stream).back(), 1.0);
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

TEST(AsrManagerLongAudioCancellation, StopsEveryWorkerAndLeavesTheCallersStateAlone) {
    const Speech speech = codedSpeech(120.0, 3);
    std::stop_source stop;
    // The hook holds the stop source and both counters by reference and runs on several workers,
    // so they are declared before the manager, to outlive it, and the counters are atomic.
    std::atomic<int> encoderRuns = 0;
    std::atomic<int> runsAfterStop = 0;
    AsrManager manager(withConcurrency(4), tinyModels(AsrModelVersion::v3, 1000, [&] {
                           // This check stands before the count, so the third run, which itself
                           // requests the stop, is not taken for a run after it.
                           if (stop.stop_requested()) ++runsAfterStop;
                           if (++encoderRuns == 3) stop.request_stop();
                       }));
    auto state = TdtDecoderState::make(2);
    // A value set beforehand tells an untouched state from one that was reset or overwritten.
    state.lastToken = 42;
    const auto stream = manager.transcriptionProgressStream();
    EXPECT_THROW(manager.transcribe(speech.samples, state, std::nullopt, stop.get_token()), CancellationError);
    // Only runs that had passed their checkpoint when the stop came went on (at most one per
    // other worker); the rest of the ten chunks were never encoded.
    EXPECT_LE(runsAfterStop.load(), 3);
    // Three runs up to the stop and at most one more from each of the three other workers make 6.
    EXPECT_LT(encoderRuns.load(), 7);
    EXPECT_EQ(state.lastToken, 42);
    EXPECT_EQ(state.hiddenState->value(0).floatValue(), 0.0f);
    // The failed session ended the progress stream with the cancellation.
    EXPECT_THROW(
        {
            while (stream->receive()) {
            }
        },
        CancellationError);
}

TEST(AsrManagerLongAudioFailure, TheFirstFailingChunkFailsTheRunWithItsError) {
    const Speech speech = codedSpeech(90.0, 5, 1024);
    std::atomic<int> encoderRuns = 0;
    AsrManager manager(withConcurrency(4), tinyModels(AsrModelVersion::v2, 500, [&] {
                           // The counter equals 4 for exactly one run, so one chunk fails while
                           // the others can succeed. The exception must reach the caller with its
                           // type kept, not wrapped in an ASRError.
                           if (++encoderRuns == 4) throw coreml::MLModelError(coreml::MLModelError::Kind::invalidState, "boom");
                       }));
    auto state = TdtDecoderState::make(2);
    EXPECT_THROW(manager.transcribe(speech.samples, state), coreml::MLModelError);
    EXPECT_FALSE(state.lastToken);
}

}  // namespace
}  // namespace sonwright

namespace sonwright {
namespace {

TEST(AsrManagerLongAudioDualDecode, TheArbitratedRoadAlsoGivesTheScriptedText) {
    testsupport::LogCapture log;
    const Speech speech = codedSpeech(75.0, 9);
    // The seventh argument leaves the choice of mel context to the loaded edition, which is why
    // the same configuration takes different roads for v3 and v2 below.
    const ASRConfig dual(16000, {}, 1024, 4, true, 480000, std::nullopt, true);
    AsrManager manager(dual, tinyModels(AsrModelVersion::v3));
    auto state = TdtDecoderState::make(2);
    const auto stream = manager.transcriptionProgressStream();
    EXPECT_EQ(manager.transcribe(speech.samples, state).text, speech.text);
    // The text alone would be the same on either road; the probe line shows that the arbitrated
    // one ran.
    EXPECT_TRUE(log.contains("[dual-decode probe] A=(n="));
    EXPECT_EQ(drained(stream).back(), 1.0);

    // v2 decodes with mel context: the parallel road, without a probe.
    testsupport::LogCapture v2Log;
    AsrManager v2(dual, tinyModels(AsrModelVersion::v2));
    const Speech v2Speech = codedSpeech(75.0, 9, 1024);
    EXPECT_EQ(v2.transcribe(v2Speech.samples, state).text, v2Speech.text);
    // This needs the second capture, because the first already holds the probe line of the v3 run.
    EXPECT_FALSE(v2Log.contains("[dual-decode probe]"));
}

}  // namespace
}  // namespace sonwright

namespace sonwright {
namespace {

TEST(ChunkProcessorProgress, SeesTheEndOfEveryChunkButTheLastOverTheLength) {
    // 500000 samples are 31.25 seconds, enough for three chunks.
    const Speech speech = codedSpeech(500000.0 / 16000.0, 2, 1024);
    AsrManager manager(withConcurrency(2), tinyModels(AsrModelVersion::v2));
    const auto processor = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(speech.samples), 500000);
    std::vector<double> values;
    const ASRResult result =
        processor.process(manager, std::chrono::steady_clock::now(), [&](double value) { values.push_back(value); });
    EXPECT_EQ(result.text, speech.text);
    // The two ends are 186 and 347 frames of 1280 samples, about 0.476 and 0.888 of the length.
    // The third chunk reports nothing here, so the callback never sees 1.0. Two workers run, yet
    // the values must come in ascending order.
    EXPECT_EQ(values, (std::vector<double>{238080.0 / 500000.0, 444160.0 / 500000.0}));
}

}  // namespace
}  // namespace sonwright
