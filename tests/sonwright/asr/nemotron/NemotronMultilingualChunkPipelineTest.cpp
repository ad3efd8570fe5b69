// The chunk pipeline on a scripted encoder (a counter keyed on "cache_len") and a rule-following
// step model: the same stream gives the same tokens and times however its encoder runs, the
// level gate skips silence without losing the clock, and failures leave a stream that goes on.
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "MultilingualScriptedModels.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using namespace testing_scripted;

// Each test builds its recogniser inside the fixture's temporary folder. The recogniser is a local
// of the test, so it is destroyed before directory_, and environment_, declared first, is torn
// down last.
class NemotronMultilingualChunkPipelineTest : public ::testing::Test {
protected:
    ScriptedRecogniser make(const EncoderScript& script) { return ScriptedRecogniser(directory_.path(), script); }

    testsupport::ScopedEnvironment environment_;
    testsupport::TemporaryDirectory directory_;
};

TEST_F(NemotronMultilingualChunkPipelineTest, OneStreamGivesTheSameTokensAndTimesHoweverTheEncoderRuns) {
    struct Case {
        const char* name;
        bool stateful;
        std::map<std::string, std::string> environment;
        bool chunkByChunk;
        int preparedAhead;  // encoder runs on the preparation thread
        std::vector<NemotronStepModel> removed;
    };
    const std::map<std::string, std::string> perFrame{{"SONWRIGHT_ENABLE_SMART_SPECULATIVE", "No"}};
    // The audio holds three whole chunks and a short rest. When one call gets all of it, chunks 2
    // and 3 can be encoded while the chunk before them is decoded, which gives 2. The padded rest
    // is encoded by the finish call with nothing in front of it, so it is not counted. One chunk
    // per call leaves no next chunk to prepare, hence 0.
    const std::vector<Case> cases{
        {"speculative, prepared ahead", false, {}, false, 2, {}},
        {"speculative, preparation switched off", false, {{"SONWRIGHT_DISABLE_TRIPLE_STAGE", ""}}, false, 0, {}},
        {"speculative, one chunk per call", false, {}, true, 0, {}},
        {"speculative, stateful encoder", true, {}, false, 0, {}},
        {"per frame with B2", false, perFrame, false, 2, {}},
        {"per frame with the bare pair, stateful encoder", true, perFrame, false, 0,
         {NemotronStepModel::decoderJointArgmax}},
        {"per frame without the batched joint", false, {}, false, 2, {NemotronStepModel::jointNoEncProjBatched}},
    };
    // Three chunks and 100 samples: the last chunk is the padded rest.
    const auto audio = [] {
        auto samples = loudChunks(3);
        samples.resize(samples.size() + 100, 0.05f);
        return samples;
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's variables are set before the recogniser is made and last until the end of the
        // iteration, so loading, decoding and finishing all see the same settings.
        testsupport::ScopedEnvironment environment(c.environment);
        // Pairs are {frame, token} over the whole stream. At 14 frames a chunk, frames 1, 3 and 5
        // fall in chunk 1, 16 and 20 in chunk 2, 30 and 41 in chunk 3, and 44 in the padded chunk.
        // A frame lasts 0.08 s, so frame 16 gives 1.28 s. Token 5 is the tag "de": it sets the
        // language and counts among the 8 tokens, but has no text and no timing.
        EncoderScript script{.tokens = {{1, 1}, {3, 2}, {5, 5}, {16, 3}, {20, 0}, {30, 1}, {41, 2}, {44, 3}},
                             .stateful = c.stateful};
        auto recogniser = make(script);
        for (const auto model : c.removed) {
            NemotronMultilingualManagerAccess::installStepModel(*recogniser.manager, model, nullptr);
        }
        std::vector<std::string> partials;
        recogniser.manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        // Taken as a baseline because the check below looks for growth during this stream, not for
        // an absolute number of windows.
        const auto specWindows = recogniser.manager->statistics().specWindowsTotal;

        if (c.chunkByChunk) {
            for (std::size_t offset = 0; offset < audio.size(); offset += chunk) {
                const auto count = std::min<std::size_t>(chunk, audio.size() - offset);
                EXPECT_EQ(recogniser.manager->process(std::span(audio).subspan(offset, count)), "");
            }
        } else {
            EXPECT_EQ(recogniser.manager->process(audio), "");
        }
        // The 100 samples left over do not fill a chunk, so the token at frame 44 is still missing
        // here and "w3" appears only once finishing has padded and decoded the rest.
        EXPECT_EQ(recogniser.manager->getPartialTranscript(), "w1 w2 w3 w0 w1 w2");
        const auto result = recogniser.manager->finishWithTokenTimings();

        EXPECT_EQ(result.text, "w1 w2 w3 w0 w1 w2 w3");
        EXPECT_THAT(timed(result.timings), ElementsAre(Timed{1, 0.08}, Timed{2, 0.24}, Timed{3, 1.28}, Timed{0, 1.6},
                                                       Timed{1, 2.4}, Timed{2, 3.28}, Timed{3, 3.52}));
        EXPECT_EQ(recogniser.manager->lastDecodeStats(), (Manager::DecodeStats{8, "de", 4}));
        // One partial per chunk, each the whole transcript so far.
        EXPECT_THAT(partials, ElementsAre("w1 w2", "w1 w2 w3 w0", "w1 w2 w3 w0 w1 w2", "w1 w2 w3 w0 w1 w2 w3"));
        EXPECT_EQ(recogniser.encoderCalls->calls, 4);
        EXPECT_EQ(recogniser.encoderCalls->offThreadCalls, c.preparedAhead);
        auto& f = recogniser.fields();
        EXPECT_EQ(f.absoluteFrameBase, 56);
        const auto stats = recogniser.manager->statistics();
        EXPECT_EQ(stats.chunkCount, 4);
        // The expectation is read from the case's name: a new case must start with "speculative"
        // exactly when its steps run in speculative windows.
        const bool speculative = std::string_view(c.name).starts_with("speculative");
        EXPECT_EQ(stats.specWindowsTotal > specWindows, speculative);
        EXPECT_GT(stats.encNanos, 0u);
        EXPECT_GT(stats.decNanos, 0u);
        // The scripted encoder adds 1 to its cache on each run, so 4.0 everywhere means that four
        // runs were chained, each on the cache of the one before. A stateful encoder keeps that
        // cache in its state object, the other kind in the stream's own array.
        if (c.stateful) {
            EXPECT_THAT(testing_inspection::floats(*f.stream.encoderState->multiArray("cache_channel")),
                        testing::Each(4.0f));
        } else {
            EXPECT_THAT(testing_inspection::floats(*f.stream.cacheChannel), testing::Each(4.0f));
        }
    }
}

TEST_F(NemotronMultilingualChunkPipelineTest, TheLevelGateSkipsSilenceAfterTheHangoverAndKeepsTheClock) {
    // The script's frames count encoder runs, not stream time. Two of the five chunks skip the
    // encoder, so its third run, script frames 28 to 41, is the fifth chunk, and script frame 30
    // is frame 2 of that chunk.
    auto recogniser = make({.tokens = {{2, 1}, {30, 2}}});
    auto& f = recogniser.fields();
    f.vadRmsThreshold = 0.01f;
    std::vector<std::string> partials;
    recogniser.manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });

    // Loud, low, low, low, loud: the first low chunk is still decoded, the next two are skipped.
    auto audio = loudChunks(1);
    audio.resize(audio.size() + 3 * chunk, 0.0f);
    const auto loud = loudChunks(1);
    audio.insert(audio.end(), loud.begin(), loud.end());
    recogniser.manager->process(audio);

    const auto stats = recogniser.manager->statistics();
    EXPECT_EQ(stats.vadSkipCount, 2);
    EXPECT_EQ(stats.chunkCount, 5);
    EXPECT_EQ(f.processedChunks, 3);
    EXPECT_EQ(f.absoluteFrameBase, 70) << "a skipped chunk moves the clock by its 14 frames";
    // The closing loud chunk sets the run of low chunks back to zero, so a later pause gets its
    // full hangover again.
    EXPECT_EQ(f.vadConsecutiveLowChunks, 0);
    // Three encoder runs, none prepared ahead: a low next chunk is left to its own call.
    EXPECT_EQ(recogniser.encoderCalls->calls, 3);
    EXPECT_EQ(recogniser.encoderCalls->offThreadCalls, 0);
    // The last chunk's token lies at its true stream time, frame 56 + 2.
    EXPECT_THAT(timed(recogniser.manager->getTokenTimings()), ElementsAre(Timed{1, 0.16}, Timed{2, 4.64}));
    // Three chunks were decoded but two partials came: the low chunk that was still decoded added
    // no token, and a chunk without new tokens does not call back.
    EXPECT_THAT(partials, ElementsAre("w1", "w1 w2"));
}

TEST_F(NemotronMultilingualChunkPipelineTest, AnEncoderGivingNoFramesStillCountsItsChunk) {
    auto recogniser = make({.frames = 0});
    StepCalls steps;
    bool called = false;
    recogniser.manager->setPartialCallback([&](const std::string&) { called = true; });
    recogniser.manager->process(loudChunks(2));
    auto& f = recogniser.fields();
    EXPECT_EQ(f.processedChunks, 2);
    // The clock moves by the frames the encoder gave, here none, while a chunk skipped by the
    // level gate moves it by the nominal 14.
    EXPECT_EQ(f.absoluteFrameBase, 0);
    EXPECT_EQ(recogniser.encoderCalls->offThreadCalls, 1) << "the second chunk was still prepared ahead";
    EXPECT_EQ(steps.log.calls, 0);
    EXPECT_FALSE(called);
    EXPECT_EQ(f.stream.lastToken, blank);
}

TEST_F(NemotronMultilingualChunkPipelineTest, AnEncoderOutputWithoutUsableFramesIsRefusedAndTheChunkStaysPending) {
    struct Case {
        EncodedOutput output;
        const char* text;
    };
    for (const auto& c : {Case{EncodedOutput::missing, "Encoder failed to produce output"},
                          Case{EncodedOutput::rank2, "encoded must be [1, encoderDim, T]"}}) {
        SCOPED_TRACE(c.text);
        auto recogniser = make({.encodedOutput = c.output});
        // Without output buffers, which would stand in for what the model leaves out.
        recogniser.fields().models.encoderPredictionOptions.reset();
        // Two chunks are given so that there is a second one that could be prepared; the first
        // must fail before that preparation starts.
        EXPECT_THAT([&] { recogniser.manager->process(loudChunks(2)); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr(c.text))));
        auto& f = recogniser.fields();
        // An offset still at 0 means that the chunk's samples were not consumed, and the missing
        // mel cache shows that no stream state was stored for it.
        EXPECT_EQ(f.audioBufferOffset, 0u);
        EXPECT_EQ(f.processedChunks, 0);
        EXPECT_EQ(f.stream.melCache, nullptr);
        EXPECT_EQ(recogniser.encoderCalls->offThreadCalls, 0) << "nothing was prepared ahead";
    }
}

TEST_F(NemotronMultilingualChunkPipelineTest, AFailedPreparationIsReportedAfterTheChunkAndTheStreamGoesOn) {
    // One token per chunk (frames 1, 14 + 2 and 28 + 1), so a chunk lost or decoded twice after
    // the failure would change the text or the times.
    const EncoderScript script{.tokens = {{1, 1}, {16, 3}, {29, 2}}};
    auto reference = make(script);
    reference.manager->process(loudChunks(3));
    const auto expected = reference.manager->finishWithTokenTimings();

    auto recogniser = make(script);
    recogniser.encoderCalls->failOnCall = 2;  // the second chunk's preparation
    EXPECT_THAT([&] { recogniser.manager->process(loudChunks(3)); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr("scripted failure on call 2")));
    auto& f = recogniser.fields();
    // The first chunk was decoded and stored before the error of the second one's preparation was
    // passed on, so the buffer now starts at chunk 2.
    EXPECT_EQ(f.processedChunks, 1);
    EXPECT_EQ(f.absoluteFrameBase, 14);
    EXPECT_EQ(f.audioBufferOffset, static_cast<std::size_t>(chunk));
    EXPECT_EQ(f.stream.prefetchedEncoded, nullptr);

    // The failed call had already buffered all three chunks. An empty span adds no audio but makes
    // the manager work through the two whole chunks still waiting.
    recogniser.manager->process(std::span<const float>{});
    const auto result = recogniser.manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, expected.text);
    EXPECT_EQ(timed(result.timings), timed(expected.timings));
    EXPECT_EQ(f.processedChunks, 3);
}

TEST_F(NemotronMultilingualChunkPipelineTest, ThePartialCallbackCannotReenterAndItsErrorComesAfterTheChunk) {
    auto recogniser = make({.tokens = {{1, 1}}});
    std::vector<std::string> refusals;
    // The callback fails in two ways: the reset it tries is refused with an ASRError, caught here,
    // and then it throws an error of its own, which has to reach the caller of process unchanged.
    recogniser.manager->setPartialCallback([&](const std::string&) {
        try {
            recogniser.manager->reset();
        } catch (const ASRError& error) {
            refusals.push_back(error.what());
        }
        throw std::runtime_error("callback failed");
    });
    EXPECT_THAT([&] { recogniser.manager->process(loudChunks(1)); },
                testing::ThrowsMessage<std::runtime_error>("callback failed"));
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_THAT(refusals[0], HasSubstr("reset was called from inside its partial callback"));
    auto& f = recogniser.fields();
    // The throwing callback did not undo its chunk: count, clock, buffer offset and last token
    // have all moved on, so the next call would not decode it again.
    EXPECT_EQ(f.processedChunks, 1);
    EXPECT_EQ(f.absoluteFrameBase, 14);
    EXPECT_EQ(f.audioBufferOffset, static_cast<std::size_t>(chunk));
    EXPECT_EQ(f.stream.lastToken, 1);
}

TEST(StreamingNemotronMultilingualAsrManagerConcurrency, AResetFromAnotherThreadWaitsForTheChunksInProgress) {
    testsupport::ScopedEnvironment environment;
    testsupport::TemporaryDirectory directory;
    ScriptedRecogniser recogniser(directory.path(), {.tokens = {{1, 1}, {20, 2}, {33, 3}}});
    std::promise<void> decoding;
    StepCalls steps;
    // The hook must be in place before the streaming thread starts. It fulfils the promise on one
    // call only, since setting a promise twice throws.
    steps.log.hook = [&](int call) {
        if (call == 1) decoding.set_value();
    };
    std::thread streaming([&] { recogniser.manager->process(loudChunks(3)); });
    // Waiting for the first step call ensures that process is already decoding when the resetting
    // thread is started.
    decoding.get_future().wait();
    std::thread resetting([&] { recogniser.manager->reset(); });
    streaming.join();
    resetting.join();

    // The reset came after the whole call: nothing of the stream is left, and the state is whole.
    auto& f = recogniser.fields();
    EXPECT_TRUE(f.accumulatedTokenIds.empty());
    EXPECT_TRUE(f.audioBuffer.empty());
    EXPECT_EQ(f.absoluteFrameBase, 0);
    EXPECT_EQ(f.stream.lastToken, blank);
    EXPECT_EQ(f.stream.prefetchedEncoded, nullptr);
    // The counter of chunks outlives the reset, so 3 shows that all chunks of the interrupted
    // stream were run, although its tokens and audio are gone.
    EXPECT_EQ(recogniser.manager->statistics().chunkCount, 3);
}

}  // namespace
}  // namespace sonwright
