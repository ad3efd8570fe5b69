// Streaming sessions over in-process models: text in piece by piece, frames out of one stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsSession.hpp"
#include "support/LogCapture.hpp"
#include "support/ThrowsKind.hpp"
#include "tests/sonwright/tts/pockettts/TinyPocketTtsModels.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using tinymodels::drain;
using tinymodels::Spoken;
using tinymodels::TinyModels;
using Frame = PocketTtsSynthesizer::AudioFrame;

// Seven words, long enough that its chunks get 1 padding frame at the end, where the one-word
// "hello" gets 3.
const std::string sixWords = "this sentence has well over four words";

// A started session over `models` that speaks `pieces` and is finished.
Spoken speak(TinyModels& models, const std::vector<std::string>& pieces, std::uint64_t seed = 7) {
    // The stream is taken before any text is queued, and finish() comes before drain(): drain()
    // reads to the end of the stream, and an open session could still receive more pieces.
    auto session = PocketTtsSession::make(models.session(seed));
    session->start();
    auto frames = session->frames();
    for (const auto& piece : pieces) session->enqueue(piece);
    session->finish();
    return drain(frames);
}

TEST(PocketTtsSession, PiecesAreSpokenInOrderAsUtterances) {
    TinyModels models;
    // A logit of 0 at each step signals the end of speech at once, so the length of a chunk
    // follows from its padding and not from the estimate it would otherwise run to.
    models.logit = [](int) { return 0.0F; };
    testsupport::LogCapture log;
    // "hello" is the second piece but becomes utterance 0, because the blank pieces around the
    // text take no index.
    const auto spoken = speak(models, {" \n\t ", "hello", sixWords + ". " + sixWords + ".", "\n"});
    ASSERT_FALSE(spoken.error);
    // "hello" pads its end with 3 frames; each chunk of the long piece with 1.
    const auto utterances = spoken.utterances();
    // The assert guards the iterators at offset 5 and the read of chunks[5] below.
    ASSERT_GE(utterances.size(), 8u);
    EXPECT_THAT(std::vector<int>(utterances.begin(), utterances.begin() + 5), testing::Each(0));
    EXPECT_THAT(std::vector<int>(utterances.begin() + 5, utterances.end()), testing::Each(1));
    const auto chunks = spoken.field(&Frame::chunkIndex);
    const auto steps = spoken.field(&Frame::frameIndex);
    EXPECT_EQ(chunks[5], 0) << "chunks count anew in every piece";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Frame indices restart with each chunk. Frames 0 to 4 are utterance 0, chunk 0; frame 5
        // opens utterance 1, again with chunk 0, so the utterance has to be compared as well as
        // the chunk index to find the boundary.
        const bool newChunk = i == 0 || utterances[i] != utterances[i - 1] || chunks[i] != chunks[i - 1];
        EXPECT_EQ(steps[i] == 0, newChunk) << i;
        if (!newChunk) {
            EXPECT_EQ(steps[i], steps[i - 1] + 1) << i;
        }
    }
    std::size_t enqueued = 0;
    for (const auto& line : log.messages()) enqueued += line.starts_with("Session enqueued '");
    EXPECT_EQ(enqueued, 2u) << "blank pieces log nothing";
    EXPECT_TRUE(log.contains("Session enqueued 'hello', 1 chunk(s)"));

    // A session that is finished without any text ends its stream normally and never runs the step
    // model.
    TinyModels idle;
    const auto nothing = speak(idle, {});
    EXPECT_TRUE(nothing.frames.empty());
    EXPECT_FALSE(nothing.error);
    EXPECT_EQ(idle.stepCalls, 0);
}

TEST(PocketTtsSession, TheNoiseRunsOnAcrossPiecesAndRepeatsWithTheSeed) {
    TinyModels a, b;
    a.logit = b.logit = [](int) { return 0.0F; };
    const auto first = speak(a, {"hello", "hello"}, 11);
    const auto second = speak(b, {"hello", "hello"}, 11);
    // "hello" gives 5 frames each time, so the first half of the samples is the first piece and
    // the second half the same text again.
    ASSERT_EQ(first.frames.size(), 10u);
    EXPECT_EQ(first.samples(), second.samples()) << "one seed, one sequence of pieces";
    // Equal halves would mean that the noise generator is seeded anew for each piece instead of
    // running on through the session.
    const auto half = first.samples().size() / 2;
    EXPECT_FALSE(std::equal(first.samples().begin(), first.samples().begin() + static_cast<std::ptrdiff_t>(half),
                            first.samples().begin() + static_cast<std::ptrdiff_t>(half)))
        << "the same text twice in a session does not draw the same noise";
}

TEST(PocketTtsSession, CancellingStopsGenerationAndEndsTheStreamCleanly) {
    TinyModels models;  // no end of speech: each chunk runs to its estimate
    auto session = PocketTtsSession::make(models.session());
    session->start();
    auto frames = session->frames();
    session->enqueue(sixWords);
    // Waiting for one frame makes sure that generation is running before it is cancelled.
    ASSERT_TRUE(frames.next());
    session->cancel();  // returns once the background thread has ended
    const int steps = models.stepCalls;
    session->enqueue("never spoken");
    // Frames made before the cancel may still be waiting in the stream, so their number is only
    // bounded by the estimate for the whole text, not fixed.
    const auto rest = drain(frames);
    EXPECT_FALSE(rest.error);
    EXPECT_EQ(models.stepCalls, steps);
    EXPECT_LT(rest.frames.size(), static_cast<std::size_t>(PocketTtsSynthesizer::estimateMaxFrames(sixWords)));

    // Abandoning the frames cancels the same way.
    TinyModels abandoned;
    auto other = PocketTtsSession::make(abandoned.session());
    other->start();
    {
        auto unread = other->frames();
        other->enqueue(sixWords);
        ASSERT_TRUE(unread.next());
    }
    const int stopped = abandoned.stepCalls;
    other->enqueue(sixWords);
    other->finish();
    EXPECT_EQ(abandoned.stepCalls, stopped);
}

TEST(PocketTtsSession, AFailingChunkEndsTheStreamWithItsError) {
    TinyModels models;
    models.logit = [](int) { return 0.0F; };
    // Step 0 succeeds and gives the one frame received; step 1 throws. The failed call is counted
    // too, which makes stepCalls 2 at the end.
    models.failAtStep = 1;
    auto session = PocketTtsSession::make(models.session());
    session->start();
    auto frames = session->frames();
    session->enqueue(sixWords);
    const auto spoken = drain(frames);
    EXPECT_EQ(spoken.frames.size(), 1u);
    EXPECT_THAT([&] { std::rethrow_exception(spoken.error); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq("step model failed")));
    session->enqueue("hello");
    session->finish();
    session->cancel();
    EXPECT_EQ(models.stepCalls, 2) << "later pieces are never spoken";

    // A chunk whose conditioning fills the cache speaks nothing and names the position.
    TinyModels full;
    // The tokens are counted on the normalised text with the session's own tokenizer. Starting at
    // 512 minus that count makes the conditioning end exactly at 512, which leaves no position for
    // a first frame.
    const int tokens = static_cast<int>(full.session().constants->tokenizer
                                            .encode(PocketTtsSynthesizer::normalizeText(sixWords, false,
                                                                                        PocketTtsLanguage::english).text)
                                            .size());
    auto setup = full.session(7, 512 - tokens);
    setup.voiceCachePosition = 0;  // chunking would refuse the text otherwise
    // The raised limit keeps the text in one chunk; split up, the first part would end below 512
    // and could still speak.
    setup.maxTokensPerChunk = 512;
    auto crowded = PocketTtsSession::make(std::move(setup));
    crowded->start();
    auto crowdedFrames = crowded->frames();
    crowded->enqueue(sixWords);
    crowded->finish();
    const auto none = drain(crowdedFrames);
    EXPECT_TRUE(none.frames.empty());
    EXPECT_THAT([&] { std::rethrow_exception(none.error); },
                testsupport::ThrowsKind<PocketTTSError>(
                    PocketTTSError::Kind::processingFailed,
                    testsupport::WhatIs(testing::EndsWith("conditioning ended at position 512, capacity 512"))));
}

TEST(PocketTtsSession, ASessionWithoutItsModelsSaysSo) {
    TinyModels models;
    auto setup = models.session();
    // make() and start() accept the incomplete setup. The missing model is reported through the
    // stream once a piece is to be spoken, so callers have to look at the stream's error.
    setup.flowModel.reset();
    auto session = PocketTtsSession::make(std::move(setup));
    session->start();
    auto frames = session->frames();
    session->enqueue("hello");
    const auto spoken = drain(frames);
    EXPECT_THAT([&] { std::rethrow_exception(spoken.error); },
                testsupport::ThrowsKind<PocketTTSError>(
                    PocketTTSError::Kind::processingFailed,
                    testsupport::WhatIs("Processing failed: PocketTTS session misconfigured: IO models missing")));
}

}  // namespace
}  // namespace sonwright
