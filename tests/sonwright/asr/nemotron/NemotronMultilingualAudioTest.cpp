// The multilingual recogniser's audio path: buffering and cutting into chunks with their
// look-ahead, compaction of consumed audio, finishing, the results of the last finish and the
// tidying of the final text.
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MultilingualScriptedModels.hpp"
#include "platform/AudioFormat.hpp"
#include "platform/PCMBuffer.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testsupport::ThrowsKind;
using namespace testing_scripted;

// Each test gets a new fixture and so its own directory; recognisers made one after another inside
// a test load the same model folder but start with fresh stream state and call counts. The
// scripted encoder reads only the cache inputs, so in these tests the words depend on how many
// chunks have run, not on what the samples contain.
class NemotronMultilingualAudioTest : public ::testing::Test {
protected:
    ScriptedRecogniser make(const EncoderScript& script = {}) { return ScriptedRecogniser(directory_.path(), script); }

    testsupport::ScopedEnvironment environment_;
    // Outlives the recognisers, which are locals of the test bodies and are destroyed before the
    // fixture.
    testsupport::TemporaryDirectory directory_;
};

// The empty script makes every frame silent, so the text stays empty and only the bookkeeping of
// the buffer, the chunk count and the frame clock is compared.
TEST_F(NemotronMultilingualAudioTest, WholeChunksAreDecodedWithTheNextAsLookAheadAndTheRestWaits) {
    struct Case {
        std::int64_t samples;
        std::int64_t chunks;
        int preparedAhead;
    };
    // The sizes sit on either side of a chunk boundary: 17,919 is one sample short of a chunk, and
    // 53,759 is one short of three, so its last 17,919 samples wait.
    for (const auto& c : {Case{17'919, 0, 0}, Case{17'920, 1, 0}, Case{35'840, 2, 1}, Case{53'759, 2, 1}}) {
        SCOPED_TRACE(c.samples);
        auto recogniser = make();
        EXPECT_EQ(recogniser.manager->process(std::vector<float>(static_cast<std::size_t>(c.samples), 0.05f)), "");
        auto& f = recogniser.fields();
        EXPECT_EQ(f.processedChunks, c.chunks);
        EXPECT_EQ(f.audioBufferOffset, static_cast<std::size_t>(c.chunks * chunk));
        // Decoding moves only the read position here; the consumed samples are still in the
        // buffer.
        EXPECT_EQ(f.audioBuffer.size(), static_cast<std::size_t>(c.samples));
        // The look-ahead shows up as an encoder call on another thread. It needs a whole following
        // chunk: with 35,840 samples the second chunk is encoded ahead, while 17,920 samples leave
        // nothing to prepare.
        EXPECT_EQ(recogniser.encoderCalls->offThreadCalls, c.preparedAhead);
        EXPECT_EQ(f.rescueFrameCursor, c.chunks * 14);
    }
}

TEST_F(NemotronMultilingualAudioTest, ConsumedAudioIsDroppedOnceMoreThanSixteenChunksLieBeforeTheReadPosition) {
    auto recogniser = make();
    auto& f = recogniser.fields();
    recogniser.manager->process(std::vector<float>(16 * chunk + 5, 0.0f));
    // Exactly sixteen chunks (286,720 samples) are consumed, which is not yet past the limit, so
    // the buffer keeps its full length.
    EXPECT_EQ(f.audioBufferOffset, static_cast<std::size_t>(16 * chunk));
    EXPECT_EQ(f.audioBuffer.size(), static_cast<std::size_t>(16 * chunk + 5));
    // With the 5 samples left over this completes a seventeenth chunk; the read position passes
    // the limit, the consumed front is removed and the position returns to 0.
    recogniser.manager->process(std::vector<float>(chunk, 0.0f));
    EXPECT_EQ(f.audioBufferOffset, 0u);
    EXPECT_EQ(f.audioBuffer.size(), 5u) << "only the unconsumed samples stay";
    EXPECT_EQ(f.processedChunks, 17);
}

TEST_F(NemotronMultilingualAudioTest, FinishDecodesEveryPendingChunkAndPadsTheRest) {
    struct Case {
        const char* name;
        std::int64_t appended;  // with appendAudio, never processed
        std::int64_t processed;
        std::int64_t chunksAtFinish;
    };
    // The last case holds 53,860 samples: three whole chunks, and 100 samples that padding turns
    // into a fourth.
    const std::vector<Case> cases{
        {"nothing pending", 0, 2 * chunk, 0},
        {"100 samples pending", 0, 2 * chunk + 100, 1},
        {"three chunks and 100 samples appended", 3 * chunk + 100, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At 14 frames per chunk, frame 1 lies in the first chunk, frame 30 in the third (28 to
        // 41) and frame 50 in the fourth (42 to 55), so the text reveals how many chunks were
        // decoded.
        auto recogniser = make({.tokens = {{1, 1}, {30, 2}, {50, 3}}});
        auto& f = recogniser.fields();
        if (c.processed > 0) recogniser.manager->process(std::vector<float>(static_cast<std::size_t>(c.processed), 0.05f));
        if (c.appended > 0) {
            auto buffer = platform::PCMBuffer::make(*platform::AudioFormat::makeStandard(16'000, 1),
                                                    static_cast<std::uint32_t>(c.appended));
            ASSERT_TRUE(buffer);
            buffer->setFrameLength(static_cast<std::uint32_t>(c.appended));
            recogniser.manager->appendAudio(*buffer);
            EXPECT_EQ(f.processedChunks, 0) << "appending runs no model";
        }
        // Taken after any processing, so the difference counts only the chunks run by finish
        // itself.
        const std::int64_t before = f.processedChunks;
        const auto text = recogniser.manager->finish();
        EXPECT_EQ(f.processedChunks - before, c.chunksAtFinish);
        EXPECT_TRUE(f.audioBuffer.empty());
        EXPECT_EQ(f.audioBufferOffset, 0u);
        const std::int64_t chunks = f.processedChunks;
        EXPECT_EQ(text, chunks >= 4 ? "w1 w2 w3" : chunks >= 3 ? "w1 w2" : "w1");
        EXPECT_EQ(f.absoluteFrameBase, chunks * 14) << "a padded chunk is a whole chunk of the clock";
    }
}

TEST_F(NemotronMultilingualAudioTest, FinishSnapshotsTheUtteranceAndTheStreamGoesOn) {
    // Frame 0 carries the tag <fr>, which sets the language but leaves no trace in the text or the
    // timings. The words at frames 2, 16 and 31 fall into the first, second and third chunk.
    auto recogniser = make({.tokens = {{0, 6}, {2, 1}, {16, 2}, {31, 3}}});
    auto& manager = *recogniser.manager;
    EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{0, std::nullopt, 0}));
    EXPECT_EQ(manager.getPartialTranscript(), "");

    manager.process(loudChunks(1));
    EXPECT_EQ(manager.getPartialTranscript(), "w1");
    const auto first = manager.finishWithTokenTimings();
    EXPECT_EQ(first.text, "w1");
    ASSERT_EQ(first.timings.size(), 1u);
    // Frame 2 at 80 ms per frame.
    EXPECT_DOUBLE_EQ(first.timings[0].startTime, 0.16);
    // Two tokens were emitted, the tag and w1, though only the word has a timing.
    EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{2, "fr", 1}));
    EXPECT_TRUE(manager.getTokenTimings().empty());

    // Audio after a finish continues the stream: its times go on from the finished part.
    manager.process(loudChunks(1));
    // Had finish restarted the stream, the encoder's frame count would begin again and this chunk
    // would yield w1.
    EXPECT_EQ(manager.finish(), "w2");
    // The token count covers just the part since the previous finish, whereas the language and the
    // chunk count carry over.
    EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{1, "fr", 2}));
    EXPECT_EQ(manager.finish(), "") << "nothing was emitted since";
    EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{0, "fr", 2}));

    manager.setAppendTerminalPunctuation(true);
    manager.process(loudChunks(1));
    EXPECT_EQ(manager.finish(), "W3.");
}

TEST_F(NemotronMultilingualAudioTest, AudioIsRefusedUntilTheRecogniserIsReadyAndNothingIsAppended) {
    Manager unloaded;
    EXPECT_THAT([&] { unloaded.process(std::vector<float>(10, 0.1f)); },
                ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
    EXPECT_THAT([&] { unloaded.finish(); }, ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
    // The readiness check comes before the samples are stored, so a refused call leaves nothing
    // behind.
    EXPECT_TRUE(testing_inspection::fieldsOf(unloaded).audioBuffer.empty());

    auto recogniser = make();
    recogniser.manager->process(std::vector<float>(10, 0.1f));
    recogniser.manager->cleanup();
    EXPECT_THAT([&] { recogniser.manager->process(std::vector<float>(10, 0.1f)); },
                ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
    // Empty on two counts: cleanup discarded the 10 samples accepted earlier, and the refused call
    // added none.
    EXPECT_TRUE(recogniser.fields().audioBuffer.empty());

    // Without a decode path the recogniser is not ready either.
    auto pathless = make();
    auto& models = pathless.fields().models;
    // The encoder is still loaded; clearing these three is enough to make process refuse.
    models.decoder = models.joint = models.decoderJointArgmax = nullptr;
    EXPECT_THAT([&] { pathless.manager->process(std::vector<float>(10, 0.1f)); },
                ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
}

TEST(NemotronMultilingualTidying, CapitalisesTheFirstCharacterAndClosesTheText) {
    struct Case {
        std::string text;
        std::optional<std::string> language;
        std::string tidied;
    };
    // Text with content is trimmed, but blank text comes back unchanged, whitespace included. The
    // ideographic full stop goes to "zh-CN" and "ja", while "ZH" gets a plain one because the
    // match is case-sensitive. An ellipsis or a full-width question mark already closes a text.
    // Capitalising can lengthen it: the leading ß becomes "SS", the inner one stays.
    const std::vector<Case> cases{
        {"  hallo welt \n", std::nullopt, "Hallo welt."},
        {"ni hao", "zh-CN", "Ni hao\u3002"},
        {"konnichiwa", "ja", "Konnichiwa\u3002"},
        {"ni hao", "ZH", "Ni hao."},
        {"warte\u2026", std::nullopt, "Warte\u2026"},
        {"wirklich\uFF1F", "de", "Wirklich\uFF1F"},
        {"fertig!", std::nullopt, "Fertig!"},
        {"\u00DFtra\u00DFe", std::nullopt, "SStra\u00DFe."},
        {"\u00E9t\u00E9", "fr", "\u00C9t\u00E9."},
        {" \n\t ", std::nullopt, " \n\t "},
        {"", "zh", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Manager::tidyTerminalPunctuation(c.text, c.language), c.tidied) << c.text;
    }
}

}  // namespace
}  // namespace sonwright
