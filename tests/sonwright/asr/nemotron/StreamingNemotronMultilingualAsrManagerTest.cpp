// The multilingual recogniser as an object: construction, language and prompt choice, the
// forced language-tag prefix on a tiny prediction network, and what the three levels of reset
// clear and keep.
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MultilingualManagerInspection.hpp"
#include "coreml/MLModelError.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNemotronMultilingualBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using testing::Each;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::LogCapture;
using testsupport::ThrowsKind;
using testsupport::TinyNemotronMultilingualBundles;
using testsupport::TinyNemotronMultilingualOptions;
using testsupport::WhatIs;
using Manager = StreamingNemotronMultilingualAsrManager;
using testing_inspection::fieldsOf;
using testing_inspection::floats;
using Level = platform::LogType;

// Fixture shared by the tests. GoogleTest builds a new one for each test, so each gets its own
// directory and folder counter. A test usually loads a manager with load(), drives it through its
// public calls, then reads its inner fields through fieldsOf. That returns a reference, so fields
// read after a call show what the call left behind, and a test can also write to them to plant a
// state.
class StreamingNemotronMultilingualAsrManagerTest : public ::testing::Test {
protected:
    // A loaded recogniser over the tiny models: tags <de> 5, <fr> 6, <en-US> 7; prompts auto 3,
    // de 7, fr 8, en-US 9, it 10 (Italian has no tag); the blank is 8.
    void load(Manager& manager, std::set<std::string> stepModels = {"decoder", "joint"}) {
        TinyNemotronMultilingualOptions options;
        // Chooses which step models are written: separate decoder and joint by default, the fused
        // "decoder_joint" alone, or all three. Seeding runs on the separate decoder, so the
        // forced-prefix tests depend on the default.
        options.stepModels = std::move(stepModels);
        options.prompts["it"] = 10;
        // The counter gives each load its own folder. A test that loads three times uses 0, 1 and
        // 2 and never writes over the models of an earlier round.
        const fs::path folder = directory_.path() / std::to_string(folders_++);
        TinyNemotronMultilingualBundles::write(folder, options);
        manager.loadModels(folder);
    }

    testsupport::ScopedEnvironment environment_;
    testsupport::TemporaryDirectory directory_;
    int folders_ = 0;
};

TEST_F(StreamingNemotronMultilingualAsrManagerTest, ANewRecogniserHasTheDefaultsAndNoModels) {
    Manager manager;
    EXPECT_EQ(manager.promptId(), 101);
    EXPECT_EQ(manager.currentPromptIdValue(), 101);
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
    EXPECT_FALSE(manager.forcedPrefixEnabled());
    EXPECT_EQ(manager.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(manager.config(), NemotronMultilingualStreamingConfig{});
    EXPECT_EQ(manager.statistics(), Manager::Statistics{});
    const auto& f = fieldsOf(manager);
    // Before loading, the start token comes from the default configuration. Once the tiny models
    // are loaded it is their blank, 8.
    EXPECT_EQ(f.stream.lastToken, 13'087);
    // The handles are joined with ||, so one that is set is enough to fail the check.
    EXPECT_FALSE(f.stream.hState || f.stream.cacheChannel || f.models.encoder);

    coreml::MLModelConfiguration given;
    given.computeUnits = coreml::MLComputeUnits::cpuOnly;
    EXPECT_EQ(Manager(given).mlConfiguration(), given);
}

TEST_F(StreamingNemotronMultilingualAsrManagerTest, LanguageAndPromptChoice) {
    Manager manager;
    load(manager);
    EXPECT_EQ(manager.promptId(), 3) << "loading takes the folder's default prompt";
    LogCapture log;
    manager.setLanguage("fr_FR");  // no "fr-FR": falls back to "fr"
    EXPECT_EQ(manager.promptId(), 8);
    manager.setLanguage("pt");  // no entry: the default prompt, the code still kept
    EXPECT_EQ(manager.promptId(), 3);
    manager.setLanguage(std::nullopt);
    // ElementsAre also proves that nothing else was logged, so with the forced prefix off the
    // setter says nothing about seeding. The messages carry the code as it was passed, "fr_FR" and
    // not the "fr" that matched, and no language is written as "auto".
    EXPECT_THAT(log.messages(),
                ElementsAre("Prompt id set to 8 for language fr_FR", "Prompt id set to 3 for language pt",
                            "Prompt id set to 3 for language auto"));

    manager.setPromptId(42);
    EXPECT_EQ(manager.currentPromptIdValue(), 42);
    // Prompt ids must fit a signed 32-bit integer. 1 << 31 is 2147483648, one above the largest
    // allowed value, and it has to be refused with an error that names it, not wrapped to a
    // negative id.
    EXPECT_THAT([&] { manager.setPromptId(1LL << 31); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("2147483648"))));
    EXPECT_THAT([&] { manager.setPromptId(-(1LL << 40)); }, ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
    EXPECT_EQ(manager.promptId(), 42) << "a refused prompt keeps the previous one";
    // The lower bound is inclusive: -(1 << 31) is exactly the smallest 32-bit value and is
    // accepted.
    manager.setPromptId(-(1LL << 31));
    EXPECT_EQ(manager.promptId(), std::numeric_limits<std::int32_t>::min());

    manager.recordDetectedLanguage("fr");
    manager.recordDetectedLanguage("de");
    EXPECT_EQ(manager.detectedLanguage(), "fr") << "the first detected language stays";
}

TEST_F(StreamingNemotronMultilingualAsrManagerTest, TheForcedPrefixSeedsTheDecoderWithTheLanguageTag) {
    Manager manager;
    manager.setForcedPrefix(true);  // before loading: only the switch
    EXPECT_TRUE(manager.forcedPrefixEnabled());
    load(manager);
    const auto& stream = fieldsOf(manager).stream;
    EXPECT_EQ(stream.lastToken, 8) << "loading does not seed";

    LogCapture log;
    // With the switch on and models loaded, choosing a language also seeds: the tag <de> is looked
    // up as token 5 and fed to the decoder once. From a zero state that gives h = 0 + 1 = 1 and c
    // = 5, and 5 becomes the last token.
    manager.setLanguage("de");
    // The tiny decoder adds 1 to h and puts the token fed into c.
    EXPECT_THAT(floats(*stream.hState), Each(1.0f));
    EXPECT_THAT(floats(*stream.cState), Each(5.0f));
    EXPECT_EQ(stream.lastToken, 5);
    EXPECT_EQ(manager.detectedLanguage(), "de");
    EXPECT_EQ(manager.promptId(), 7);
    EXPECT_TRUE(log.containsExactly("Forced prefix: seeded decoder with lang-tag token id 5 for de", Level::info));

    // A prompt set directly leaves the language: reset seeds its tag again from fresh state.
    manager.setPromptId(11);
    manager.reset();
    // h is 1 again because reset zeroes the state before it seeds. Seeding on top of the earlier
    // state would have given 2.
    EXPECT_THAT(floats(*stream.hState), Each(1.0f));
    EXPECT_EQ(stream.lastToken, 5);
    EXPECT_EQ(manager.detectedLanguage(), "de");
    EXPECT_EQ(manager.promptId(), 11);

    log.clear();
    manager.setLanguage("it");  // a prompt but no tag
    EXPECT_EQ(manager.promptId(), 10);
    EXPECT_TRUE(log.containsExactly("Forced prefix: no lang-tag token for it; skipping seed", Level::info));
    EXPECT_EQ(stream.lastToken, 5) << "the earlier seeding stays until the next fresh state";

    manager.setLanguage("EN-us");  // the tag is matched exactly: "<EN-us>" is none
    // A match that ignored case would have found <en-US> and left 7 here.
    EXPECT_EQ(stream.lastToken, 5);
    manager.setForcedPrefix(false);
    manager.setLanguage("fr");
    EXPECT_EQ(stream.lastToken, 5) << "switched off, nothing is seeded";
    manager.reset();
    // With the switch off, reset leaves the plain fresh state: the last token is the blank again
    // and the language recorded by the seeding is gone.
    EXPECT_EQ(stream.lastToken, 8);
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
}

TEST_F(StreamingNemotronMultilingualAsrManagerTest, ASeedingThatFailsIsLoggedByTheSettersAndPassedOnByTheStep) {
    Manager manager;
    load(manager);
    manager.setForcedPrefix(true);
    auto& stream = fieldsOf(manager).stream;
    // A state the decoder refuses.
    stream.hState = MLMultiArray::make({1, 1, 3}, coreml::MLMultiArrayDataType::float32);
    // Kept to compare handles later: a failed seeding must leave the very same array in place, not
    // a new one.
    const auto refused = stream.hState;
    LogCapture log;
    // The setter catches the decoder's error and logs it, so the caller still gets the new prompt.
    // The step called directly further down lets the same error through.
    manager.setLanguage("de");
    EXPECT_EQ(manager.promptId(), 7) << "the prompt is chosen all the same";
    EXPECT_THAT(log.messages(Level::error), ElementsAre(HasSubstr("Forced prefix seeding failed: ")));
    EXPECT_THAT([&] { manager.applyForcedPrefixIfNeeded(); }, ThrowsKind<coreml::MLModelError>(coreml::MLModelError::Kind::shapeMismatch));
    // After two failed attempts nothing is half done: the state, the last token and the detected
    // language are as they were before.
    EXPECT_EQ(stream.hState, refused);
    EXPECT_EQ(stream.lastToken, 8);
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
}

TEST_F(StreamingNemotronMultilingualAsrManagerTest, FusedModelsAloneAreNeverSeeded) {
    Manager manager;
    load(manager, {"decoder_joint"});
    LogCapture log;
    manager.setLanguage("de");
    manager.setForcedPrefix(true);
    // Without a separate decoder the direct call returns quietly too; it neither throws nor logs.
    manager.applyForcedPrefixIfNeeded();
    manager.reset();
    EXPECT_EQ(fieldsOf(manager).stream.lastToken, 8);
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
    for (const auto& message : log.messages()) EXPECT_THAT(message, testing::Not(HasSubstr("Forced prefix:")));
}

TEST_F(StreamingNemotronMultilingualAsrManagerTest, EachResetLevelClearsItsShareOfTheState) {
    enum class ResetLevel { resetStates, reset, cleanup };
    for (const ResetLevel level : {ResetLevel::resetStates, ResetLevel::reset, ResetLevel::cleanup}) {
        Manager manager;
        // All three step models are loaded so that cleanup can be seen to drop the separate
        // decoder and joint while the fused model stays.
        load(manager, {"decoder", "joint", "decoder_joint"});
        manager.setLanguage("fr");
        manager.setPartialCallback([](const std::string&) {});
        manager.setAppendTerminalPunctuation(true);
        // The fields are filled by hand, without running audio. Each gets a value that differs
        // from its cleared one, such as 9 for a cache length that starts at 1, so that a kept
        // field and a cleared field can't be confused.
        auto& f = fieldsOf(manager);
        // A stream in progress.
        f.audioBuffer = {0.1f, 0.2f};
        f.audioBufferOffset = 1;
        f.accumulatedTokenIds = {6, 1};
        f.accumulatedTokenTimings = {TokenTiming{"\u2581w1", 1, 0.08, 0.16, 1.0f}};
        f.lastFinishTokenTimings = f.accumulatedTokenTimings;
        f.lastFinishTokenCount = 4;
        f.lastFinishProcessedChunks = 2;
        f.absoluteFrameBase = 12;
        f.processedChunks = 3;
        f.firstDetectedLanguage = "fr";
        f.stream.melCache = MLMultiArray::make({1, 8, 2}, coreml::MLMultiArrayDataType::float32);
        f.stream.prefetchedEncoded = f.stream.melCache;
        f.stream.lastToken = 2;
        f.stream.cacheLen->dataAs<std::int32_t>()[0] = 9;
        f.statistics.chunkCount = 5;
        f.statistics.detectedBlankSpanCount = 2;
        f.statistics.blankRescueCount = 1;
        f.rescueSpanOpen = true;
        f.rescueSpanAudio = {0.5f};
        f.rescueFrameCursor = 7;
        // Holds the old handle, so that the check below can tell a newly made array from the old
        // one zeroed in place.
        const auto oldH = f.stream.hState;

        switch (level) {
            case ResetLevel::resetStates:
                manager.resetStates();
                break;
            case ResetLevel::reset:
                manager.reset();
                break;
            case ResetLevel::cleanup:
                manager.cleanup();
                break;
        }
        // The one split between the levels for stream data: resetStates renews only the model
        // state and keeps the audio, tokens and position, while reset and cleanup forget them as
        // well.
        const bool streamForgotten = level != ResetLevel::resetStates;
        const auto name = level == ResetLevel::resetStates ? "resetStates"
                          : level == ResetLevel::reset     ? "reset"
                                                           : "cleanup";
        // The same checks run for three levels, so a failure has to name the one it came from.
        SCOPED_TRACE(name);
        EXPECT_EQ(f.audioBuffer.empty(), streamForgotten);
        EXPECT_EQ(f.audioBufferOffset, streamForgotten ? 0u : 1u);
        EXPECT_EQ(f.accumulatedTokenIds.empty(), streamForgotten);
        EXPECT_EQ(f.accumulatedTokenTimings.empty(), streamForgotten);
        EXPECT_EQ(f.lastFinishTokenTimings.empty(), streamForgotten);
        EXPECT_EQ(f.absoluteFrameBase, streamForgotten ? 0 : 12);
        EXPECT_EQ(f.processedChunks, streamForgotten ? 0 : 3);
        EXPECT_EQ(f.firstDetectedLanguage.has_value(), !streamForgotten);
        // Always kept.
        EXPECT_EQ(f.lastFinishTokenCount, 4);
        // The counts of the last finish outlive its token timings, which reset and cleanup empty.
        EXPECT_EQ(f.lastFinishProcessedChunks, 2);
        EXPECT_EQ(f.statistics.chunkCount, 5);
        EXPECT_EQ(f.currentLanguageCode, "fr");
        EXPECT_EQ(f.currentPromptId, 8);
        EXPECT_TRUE(f.partialCallback);
        EXPECT_TRUE(f.appendTerminalPunctuation);
        EXPECT_NE(f.models.decoderJoint, nullptr) << "the fused models stay";
        // Always a fresh model state and no rescue tracking.
        EXPECT_EQ(f.stream.lastToken, 8);
        EXPECT_EQ(f.stream.melCache, nullptr);
        EXPECT_EQ(f.stream.prefetchedEncoded, nullptr);
        // The statistics are cleared only in part: the two rescue counters return to 0 while the
        // chunk count above stays at 5.
        EXPECT_EQ(f.statistics.detectedBlankSpanCount, 0);
        EXPECT_EQ(f.statistics.blankRescueCount, 0);
        EXPECT_FALSE(f.rescueSpanOpen);
        EXPECT_TRUE(f.rescueSpanAudio.empty());
        EXPECT_EQ(f.rescueFrameCursor, 0);
        if (level == ResetLevel::cleanup) {
            // Cleanup goes further than a fresh state and releases the state arrays together with
            // the models. The last token is still 8 and not 13'087, so the loaded blank remains in
            // use.
            EXPECT_FALSE(f.stream.hState || f.stream.cState || f.stream.cacheChannel || f.stream.cacheTime ||
                         f.stream.cacheLen);
            EXPECT_FALSE(f.models.encoder || f.models.decoder || f.models.joint || f.models.tokenizer ||
                         f.models.melExtractor || f.models.prefetchMelExtractor);
        } else {
            EXPECT_NE(f.stream.hState, oldH);
            EXPECT_THAT(floats(*f.stream.hState), Each(0.0f));
            // A fresh cache length is 1, not 0, so the planted 9 must not survive and zeroing the
            // array would not be enough.
            EXPECT_EQ(f.stream.cacheLen->dataAs<std::int32_t>()[0], 1);
            EXPECT_NE(f.models.encoder, nullptr);
        }
    }
}

TEST_F(StreamingNemotronMultilingualAsrManagerTest, ANeverLoadedRecogniserResetsFromTheDefaultConfiguration) {
    Manager manager;
    LogCapture log;
    // Needs no models: the state arrays are built from the sizes in the default configuration
    // alone.
    manager.reset();
    const auto& stream = fieldsOf(manager).stream;
    // An assertion that stops the test, because the lines below dereference the arrays.
    ASSERT_NE(stream.cacheChannel, nullptr);
    EXPECT_EQ(stream.cacheChannel->shape(), (MLMultiArray::Shape{1, 24, 56, 1'024}));
    // The two caches order their dimensions differently: 1'024 comes last in the channel cache and
    // third in the time cache.
    EXPECT_EQ(stream.cacheTime->shape(), (MLMultiArray::Shape{1, 24, 1'024, 8}));
    EXPECT_EQ(stream.cacheLen->dataAs<std::int32_t>()[0], 1);
    EXPECT_EQ(stream.hState->shape(), (MLMultiArray::Shape{2, 1, 640}));
    // The two states must be separate arrays, since with a shared one a write to h would also
    // change c.
    EXPECT_NE(stream.hState, stream.cState);
    EXPECT_EQ(stream.lastToken, 13'087);
    EXPECT_TRUE(log.warnings().empty());
}

}  // namespace
}  // namespace sonwright
