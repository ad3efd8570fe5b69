// The staged Kokoro synthesizer over the tiny stage bundles, loaded by a real model store from
// a cache folder that already holds the repository (no hub is contacted).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelError.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelStore.hpp"
#include "sonwright/tts/kokoro/RozuriZivResourceDownloader.hpp"
#include "sonwright/tts/kokoro/RozuriZivSynthesizer.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyKokoroRepository.hpp"
#include "support/TinyKokoroStages.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::TinyKokoroStages;
using testsupport::WhatIs;
using Kind = RozuriZivError::Kind;

// Drives the synthesizer through its seven stages, albert, postAlbert, alignment, prosody, noise,
// vocoder and tail, with tiny models whose audio `TinyKokoroStages::samples` can predict. Most
// tests call `store` for a loaded model store and hand it to `synthesize` with token ids, two
// style vectors and a speed. Others pass a lookup function instead, which the synthesizer calls
// for each stage when its turn comes; it records the stage in `asked_` and can throw or request a
// stop. The fixture owns one store at a time, so a reference from `store` is valid only until the
// next call.
class RozuriZivSynthesizerTest : public testing::Test {
protected:
    // A store loaded from a cache holding the tiny stages written with `options`; each call
    // has a models folder of its own.
    RozuriZivModelStore& store(const TinyKokoroStages::Options& options = {}) {
        // The counter goes up before use, so the folders are named "1", "2" and so on, and stages
        // written for one case are not found by another.
        const auto models = models_.path() / std::to_string(++stores_);
        const auto folder = RozuriZivResourceDownloader::repositoryDirectory(RozuriZivVariant::english, models);
        // The complete repository goes in first, so the store finds what it needs and downloads
        // nothing. The stages follow into the same folder, so those written with `options` come
        // last.
        testsupport::TinyKokoroRepository::writeCacheFolder(folder, "ANE");
        TinyKokoroStages::writeAll(folder, options);
        // The assignment destroys the previous store, which ends the life of any reference
        // returned earlier.
        store_ = std::make_unique<RozuriZivModelStore>(models, RozuriZivComputeUnits::cpuOnly(),
                                                       RozuriZivVariant::english);
        store_->loadIfNeeded();
        return *store_;
    }

    // The store's models, recording each stage asked for.
    RozuriZivSynthesizer::ModelLookup recordingLookup(RozuriZivModelStore& loaded) {
        return [this, &loaded](RozuriZivStage stage) {
            asked_.push_back(stage);
            return loaded.model(stage);
        };
    }

    // 128 values is the length `synthesize` demands of each of its two style vectors.
    static std::vector<float> style(float value) { return std::vector<float>(128, value); }

    testsupport::TemporaryDirectory models_;
    std::unique_ptr<RozuriZivModelStore> store_;
    int stores_ = 0;
    std::vector<RozuriZivStage> asked_;
};

TEST_F(RozuriZivSynthesizerTest, RunsTheSevenStagesWithTheirDurationsAndStyle) {
    auto& loaded = store();
    // In the tiny models a token lasts its id divided by the speed, rounded, with one frame as the
    // least. Id 3 at speed 0.5 gives 6, id 5 at speed 4 gives 1.25 and so 1, and id 0 gives 0,
    // which is raised to 1.
    const std::vector<std::int32_t> ids{0, 1, 3, 5, 0};
    const struct {
        float speed;
        std::vector<std::int32_t> durations;
    } cases[] = {
        {1.0f, {1, 1, 3, 5, 1}},
        {0.5f, {1, 2, 6, 10, 1}},  // the speed reaches the model, which stretches the durations
        {4.0f, {1, 1, 1, 1, 1}},   // 0.25 and 0.75 frames both round to the one-frame floor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        const auto result = RozuriZivSynthesizer::synthesize(ids, style(8), style(12), c.speed, loaded);
        EXPECT_EQ(result.predictedDurations, c.durations);
        // The expected frame count is the sum of the durations: 1 + 1 + 3 + 5 + 1 = 11 at speed 1,
        // 20 at speed 0.5 and 5 at speed 4.
        std::int64_t frames = 0;
        for (const auto d : c.durations) frames += d;
        EXPECT_EQ(result.acousticFrames, frames);
        // Counts every id passed in, the zeros at both ends included, and does not change with the
        // speed.
        EXPECT_EQ(result.encoderTokens, 5);
        EXPECT_EQ(result.inputIds, ids);
        EXPECT_EQ(result.sampleRate, 24000);
        // Compared exactly, without a tolerance. The two style values differ, 8 and 12, so that
        // swapping the vectors can show in the audio.
        EXPECT_EQ(result.samples, TinyKokoroStages::samples(ids, c.durations, 8, 12));
        // The synthesizer is given ids, not text, so it leaves the text fields at their empty
        // defaults.
        EXPECT_EQ(result.phonemes, "");
        EXPECT_EQ(result.normalizedText, std::nullopt);

        const auto& t = result.timings;
        for (const auto ms : {t.albert, t.postAlbert, t.alignment, t.prosody, t.noise, t.vocoder, t.tail}) {
            // Zero is allowed, since a tiny stage can finish within the clock's resolution.
            EXPECT_GE(ms, 0.0);
        }
        EXPECT_DOUBLE_EQ(t.totalMs(), t.albert + t.postAlbert + t.alignment + t.prosody + t.noise + t.vocoder + t.tail);
    }
}

TEST(RozuriZivSynthesisResultTest, DurationAndTimingsFollowTheirFields) {
    RozuriZivSynthesisResult result;
    // 48000 samples at the default rate of 24000 make 2 seconds; the rate is not set here.
    result.samples.assign(48000, 0.0f);
    EXPECT_EQ(result.durationSeconds(), 2.0);
    EXPECT_EQ(result.timings, RozuriZivStageTimings{});
    EXPECT_EQ(result.timings.totalMs(), 0.0);
    RozuriZivStageTimings timings;
    // `of` returns a reference to the field of one stage. Seven separate fields of 1.5 add up to
    // 10.5; if two stages shared a field, the total would be 1.5 lower.
    for (const auto stage : allRozuriZivStages) timings.of(stage) = 1.5;
    EXPECT_EQ(timings.totalMs(), 10.5);
    EXPECT_EQ(timings.vocoder, 1.5);
}

TEST(RozuriZivPredictedDurationsTest, RoundsHalvesAwayAndClampsToOneThroughTheCap) {
    const float huge = std::numeric_limits<float>::max();
    const struct {
        std::vector<float> values;
        std::vector<std::int32_t> frames;
    } cases[] = {
        {{0.4f, 1.5f, 2.5f, 2999.6f}, {1, 2, 3, 2000}},
        {{-3.7f, 0.0f, 1.49f, 1.5f, 1999.5f, 2000.4f}, {1, 1, 1, 2, 2000, 2000}},
        {{huge, -huge, 3e9f}, {2000, 1, 2000}},  // clamped before the integer conversion
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(RozuriZivSynthesizer::predictedDurations(c.values), c.frames);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Infinity is an error although the largest finite float is merely clamped. One such value
    // fails the whole array, wherever it stands.
    for (const auto& values : {std::vector<float>{1, 2, nan}, std::vector<float>{inf}, std::vector<float>{-inf, 3}}) {
        EXPECT_THAT([&] { RozuriZivSynthesizer::predictedDurations(values); },
                    ThrowsKind<RozuriZivError>(
                        Kind::nonFiniteModelOutput, ErrorProperty(&RozuriZivError::text, "postAlbert"),
                        ErrorProperty(&RozuriZivError::output, "duration")));
    }
}

TEST_F(RozuriZivSynthesizerTest, HoldsTheFrameCap) {
    auto& loaded = store();
    // Speed 10 turns these ids into durations 0.4, 1.5, 2.5 and 2999.6: frames 1 + 2 + 3 + 2000.
    EXPECT_THAT([&] { RozuriZivSynthesizer::synthesize(std::vector<std::int32_t>{4, 15, 25, 29996}, style(0), style(0), 10.0f, loaded); },
                ThrowsKind<RozuriZivError>(Kind::acousticFramesExceedCap, ErrorProperty(&RozuriZivError::have, 2006),
                                           ErrorProperty(&RozuriZivError::cap, 2000)));
    // No token is cut here: 1 + 1999 + 1 = 2001 is one frame too many.
    EXPECT_THAT([&] { RozuriZivSynthesizer::synthesize(std::vector<std::int32_t>{0, 1999, 0}, style(0), style(0), 1.0f, loaded); },
                ThrowsKind<RozuriZivError>(Kind::acousticFramesExceedCap, ErrorProperty(&RozuriZivError::have, 2001),
                                           ErrorProperty(&RozuriZivError::cap, 2000),
                                           WhatIs(HasSubstr("T_a=2001 frames > MAX_FRAMES=2000"))));

    // 1 + 1998 + 1 = 2000: the cap itself is still accepted.
    const std::vector<std::int32_t> ids{0, 1998, 0};
    const auto result = RozuriZivSynthesizer::synthesize(ids, style(0), style(0), 1.0f, loaded);
    EXPECT_EQ(result.acousticFrames, 2000);
    EXPECT_THAT(result.predictedDurations, ElementsAre(1, 1998, 1));
    EXPECT_EQ(result.samples.size(), 2000u * TinyKokoroStages::samplesPerFrame);
}

TEST_F(RozuriZivSynthesizerTest, AStyleOfTheWrongLengthFailsBeforeAnyModelRuns) {
    auto& loaded = store();
    const auto lookup = recordingLookup(loaded);
    const std::vector<std::int32_t> ids{0, 1, 0};
    // One short, one over, and empty. Each length is tried in both positions, because the message
    // has to name the vector at fault.
    for (const std::size_t length : {127u, 129u, 0u}) {
        const std::vector<float> wrong(length, 1.0f);
        EXPECT_THAT([&] { RozuriZivSynthesizer::synthesize(ids, wrong, style(1), 1.0f, lookup); },
                    ThrowsKind<RozuriZivError>(Kind::invalidVoicePack,
                                               WhatIs(HasSubstr("style_s must be length 128, got " + std::to_string(length)))));
        EXPECT_THAT([&] { RozuriZivSynthesizer::synthesize(ids, style(1), wrong, 1.0f, lookup); },
                    ThrowsKind<RozuriZivError>(
                        Kind::invalidVoicePack,
                        WhatIs(HasSubstr("style_timbre must be length 128, got " + std::to_string(length)))));
    }
    // Holds over all six calls, so both lengths are checked before the first lookup.
    EXPECT_TRUE(asked_.empty());
}

TEST_F(RozuriZivSynthesizerTest, BadStageOutputsNameTheStageAndTheOutput) {
    // Every case uses these ids. They last 1 + 1 + 5 + 2 + 1 = 10 frames, more than the four the
    // limited noise stage takes, and id 5 is the one that triggers the NaN.
    const std::vector<std::int32_t> ids{0, 1, 5, 2, 0};  // "ʃ" has id 5
    const struct {
        const char* name;
        TinyKokoroStages::Options options;
        Kind kind;
        std::string stage;
        std::string message;
    } cases[] = {
        {"NaN duration", {.nanDurationId = 5}, Kind::nonFiniteModelOutput, "postAlbert",
         "RozuriZiv stage 'postAlbert' returned non-finite values in 'duration'."},
        {"missing output", {.prosodyWithoutN = true}, Kind::unexpectedOutputShape, "prosody",
         "RozuriZiv stage 'prosody' returned unexpected shape (expected MLMultiArray for 'N', got nil)."},
        {"failing stage", {.noiseMaxFrames = 4}, Kind::predictionFailed, "noise", "RozuriZiv stage 'noise' failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a store of its own, since the options are fixed when the stage bundles
        // are written.
        auto& loaded = store(c.options);
        EXPECT_THAT([&] { RozuriZivSynthesizer::synthesize(ids, style(1), style(1), 1.0f, loaded); },
                    ThrowsKind<RozuriZivError>(c.kind, ErrorProperty(&RozuriZivError::text, c.stage),
                                               WhatIs(HasSubstr(c.message))));
    }

    // The failing stage keeps the runtime's own error as the cause.
    try {
        // `store_` still holds the store of the last case, the one with the limited noise stage.
        // That case has to stay last in the table.
        RozuriZivSynthesizer::synthesize(ids, style(1), style(1), 1.0f, *store_);
        FAIL() << "the noise stage takes at most four frames";
    } catch (const RozuriZivError& error) {
        // The stage's error wraps the original one as an exception pointer, and throwing it again
        // reveals its type.
        EXPECT_THROW(std::rethrow_exception(error.underlying()), coreml::MLModelError);
    }
}

TEST_F(RozuriZivSynthesizerTest, AStageMissingFromTheStoreFailsWhenItsTurnComes) {
    auto& loaded = store();
    const RozuriZivSynthesizer::ModelLookup withoutVocoder = [&](RozuriZivStage stage) {
        // Recorded before the throw, so that the vocoder appears in the list although it yields no
        // model.
        asked_.push_back(stage);
        if (stage == RozuriZivStage::vocoder) throw RozuriZivError::modelNotLoaded(std::string(bundleName(stage)));
        return loaded.model(stage);
    };
    // The lookup's own error arrives unchanged, not wrapped as `predictionFailed`. Its text is the
    // bundle name, where errors from a running stage carry the stage name.
    EXPECT_THAT([&] { RozuriZivSynthesizer::synthesize(std::vector<std::int32_t>{0, 2, 0}, style(1), style(1), 1.0f, withoutVocoder); },
                ThrowsKind<RozuriZivError>(Kind::modelNotLoaded,
                                           ErrorProperty(&RozuriZivError::text, "KokoroVocoder.mlmodelc")));
    // Five stages ran before the missing one was noticed: models are looked up one at a time, not
    // gathered at the start. The tail is not asked for.
    EXPECT_THAT(asked_, ElementsAre(RozuriZivStage::albert, RozuriZivStage::postAlbert, RozuriZivStage::alignment,
                                    RozuriZivStage::prosody, RozuriZivStage::noise, RozuriZivStage::vocoder));
}

TEST_F(RozuriZivSynthesizerTest, AStopRequestEndsTheCallBetweenStages) {
    auto& loaded = store();
    const std::vector<std::int32_t> ids{0, 3, 0};

    std::stop_source before;
    before.request_stop();
    // The token is checked before the first lookup, so a request made earlier costs no model run.
    EXPECT_THROW(RozuriZivSynthesizer::synthesize(ids, style(1), style(1), 1.0f, recordingLookup(loaded), before.get_token()),
                 CancellationError);
    EXPECT_TRUE(asked_.empty());

    // The request arrives while the prosody stage runs: it finishes, and nothing after it runs.
    std::stop_source during;
    const RozuriZivSynthesizer::ModelLookup stopAtProsody = [&](RozuriZivStage stage) {
        asked_.push_back(stage);
        // The request is raised inside the lookup, so it is already pending when the stage starts.
        // It takes effect at the next check, ahead of the noise stage.
        if (stage == RozuriZivStage::prosody) during.request_stop();
        return loaded.model(stage);
    };
    EXPECT_THROW(RozuriZivSynthesizer::synthesize(ids, style(1), style(1), 1.0f, stopAtProsody, during.get_token()),
                 CancellationError);
    EXPECT_EQ(asked_.back(), RozuriZivStage::prosody);
    // albert, postAlbert, alignment and prosody. The count relies on `asked_` being empty after
    // the first half of the test.
    EXPECT_EQ(asked_.size(), 4u);

    // The same store serves the next call in full.
    EXPECT_EQ(RozuriZivSynthesizer::synthesize(ids, style(1), style(1), 1.0f, loaded).samples,
              TinyKokoroStages::samples(ids, {1, 3, 1}, 1, 1));
}

}  // namespace
}  // namespace sonwright
