// Seam duplicates, the speech threshold and the repair of words lost between chunks.
#include <gtest/gtest.h>

#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"
#include "support/LogCapture.hpp"
#include "support/TinyTdtModels.hpp"

namespace sonwright {
namespace {

using testsupport::TinyTdtCodec;

ChunkProcessor processorOver(std::vector<float> samples) {
    // The length is taken before the vector is moved into the source; read afterwards, it could no
    // longer be relied on.
    const auto n = static_cast<std::int64_t>(samples.size());
    return ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), n);
}

ChunkToken seamToken(std::int64_t id, std::int64_t frame, std::int64_t duration = 1) { return {id, frame, 0.9f, duration}; }

std::vector<std::int64_t> tokenIds(const std::vector<ChunkToken>& tokens) {
    std::vector<std::int64_t> out;
    for (const auto& t : tokens) out.push_back(t.token);
    return out;
}

// Two neighbouring words that differ only in capitals are treated as one word decoded twice at a
// seam. The form without capitals survives, whichever of the two came first.
TEST(ChunkProcessorSeams, CollapseKeepsTheSpellingWithoutCapitals) {
    const ChunkProcessor processor = processorOver({});
    const ChunkProcessor::Vocabulary vocabulary{{1, "\u2581the"}, {2, "\u2581The"}, {3, "\u2581the."}, {4, "\u25812nd"},
                                                {5, "\u25812ND"}, {6, "\u2581cat"}, {7, "s"}};
    struct Case {
        std::vector<ChunkToken> tokens;
        std::vector<std::int64_t> kept;
    };
    // The distance limit is inclusive and counted between start frames: 10 to 35 is 25 frames, or
    // 2 s at 80 ms each, and collapses, while 10 to 36 does not. Identical spellings stay, since a
    // speaker may really repeat a word.
    const std::vector<Case> cases{
        {{seamToken(1, 10), seamToken(2, 15)}, {1}},           // the The
        {{seamToken(2, 10), seamToken(1, 15)}, {1}},           // The the
        {{seamToken(1, 10), seamToken(1, 15)}, {1, 1}},        // exact repetitions stay
        {{seamToken(3, 10), seamToken(2, 15)}, {3, 2}},        // the. ends a sentence
        {{seamToken(1, 10), seamToken(2, 36)}, {1, 2}},        // 26 frames apart
        {{seamToken(1, 10), seamToken(2, 35)}, {1}},           // 25 frames apart
        {{seamToken(4, 10), seamToken(5, 12)}, {4, 5}},        // cores beginning with a digit
        {{seamToken(7, 10), seamToken(6, 12), seamToken(7, 13)}, {7, 6, 7}},  // a leading continuation is a word
        {{seamToken(2, 10), seamToken(2, 12)}, {2, 2}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(tokenIds(processor.collapseSeamWordDuplicates(cases[i].tokens, vocabulary)), cases[i].kept) << "case " << i;
    }
    // With an empty vocabulary there are no spellings to compare, so the tokens come back
    // unchanged.
    EXPECT_EQ(tokenIds(processor.collapseSeamWordDuplicates({seamToken(1, 10), seamToken(2, 12)}, {})), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(tokenIds(processor.collapseSeamWordDuplicates({seamToken(2, 10)}, vocabulary)), (std::vector<std::int64_t>{2}));
}

TEST(ChunkProcessorSeams, AdaptiveThresholdFollowsTheLoudFrames) {
    struct Case {
        float amplitude;
        float threshold;
    };
    // The three non-zero amplitudes fit 0.3 times the loudness, held between 0.0005 and 0.008:
    // 0.01 gives 0.003, 0.001 would give 0.0003 and is raised, 0.05 would give 0.015 and is
    // lowered. Pure silence yields the upper value, not the lower one.
    for (const Case& c : std::vector<Case>{{0.0f, 0.008f}, {0.01f, 0.003f}, {0.001f, 0.0005f}, {0.05f, 0.008f}}) {
        EXPECT_NEAR(processorOver(std::vector<float>(12800, c.amplitude)).adaptiveSpeechRmsThreshold(), c.threshold, 1e-6)
            << c.amplitude;
    }
}

TEST(ChunkProcessorSeams, SpeechLikeSecondsCountsWholeLoudFrames) {
    const ChunkProcessor processor = processorOver(std::vector<float>(12800, 0.1f));
    // Frames are 1280 samples, or 0.08 s. A range of 2559 samples holds one whole frame and the
    // incomplete second one is dropped; one more sample completes it and gives 0.16.
    EXPECT_DOUBLE_EQ(processor.speechLikeSeconds(0, 2559, 0.01f), 0.08);
    EXPECT_DOUBLE_EQ(processor.speechLikeSeconds(0, 2560, 0.01f), 0.16);
    EXPECT_DOUBLE_EQ(processor.speechLikeSeconds(0, 2560, 0.2f), 0.0);
}

// Runs the seam repair against tiny models that decode tokens coded into the audio, so a test
// knows which words a second decode of a gap can bring back. The constructor fills the vocabulary
// before loading the models, and keeps a copy for the processor calls.
class ChunkProcessorSeamRepair : public ::testing::Test {
protected:
    ChunkProcessorSeamRepair() {
        const auto tiny = testsupport::TinyTdtModels::make();
        AsrModels models;
        models.preprocessor = tiny.preprocessor;
        models.encoder = tiny.encoder;
        models.decoder = tiny.decoder;
        models.joint = tiny.joint;
        auto vocabulary = std::make_shared<AsrVocabulary>();
        // Even ids start a word and odd ids continue one, so a test picks the kind of piece by the
        // parity of its id.
        for (int id = 0; id < 8192; ++id) (*vocabulary)[id] = (id % 2 == 0 ? "\u2581w" : "s") + std::to_string(id);
        models.vocabulary = vocabulary;
        for (const auto& [id, piece] : *vocabulary) vocabulary_.emplace(id, piece);
        manager_.loadModels(models);
    }

    // Words of `tokenIds` at frames 10, 12, 14, … of 40 s of coded audio.
    ChunkProcessor recording(const std::vector<std::int64_t>& tokens) {
        // 500 frames of 1280 samples make the 640000 samples encoded below. With a first frame of
        // 10 and a step of 2, at most 245 tokens fit before the index runs past the vector.
        std::vector<std::optional<std::int64_t>> frames(500);
        for (std::size_t i = 0; i < tokens.size(); ++i) frames[10 + 2 * i] = tokens[i];
        return processorOver(TinyTdtCodec::encode(frames, 640000));
    }

    std::vector<ChunkToken> repaired(const ChunkProcessor& processor, const std::vector<ChunkToken>& merged,
                                     double minGapSeconds = 1.5) {
        // The splice-safe set comes from the same vocabulary that is passed to the repair, so both
        // agree on which ids may begin a word.
        const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary_);
        return processor.repairSeamGaps(merged, manager_, 2, 240000, minGapSeconds,
                                        processor.adaptiveSpeechRmsThreshold(), safe, vocabulary_, std::nullopt);
    }

    AsrManager manager_;
    ChunkProcessor::Vocabulary vocabulary_;
    testsupport::LogCapture log_;
};

TEST_F(ChunkProcessorSeamRepair, RecoversTheWordsLostBetweenTwoChunks) {
    // Twenty words; the merge lost the eleven between frame 12 and frame 36.
    std::vector<std::int64_t> words;
    for (int i = 0; i < 20; ++i) words.push_back(200 + 2 * i);
    const ChunkProcessor processor = recording(words);
    std::vector<ChunkToken> merged;
    for (int i = 0; i < 20; ++i) {
        // Indexes 2 to 12 are left out, so the list jumps from frame 12 to frame 36.
        if (i < 2 || i > 12) merged.push_back(seamToken(words[static_cast<std::size_t>(i)], 10 + 2 * i));
    }
    const auto result = repaired(processor, merged);
    EXPECT_EQ(tokenIds(result), words);
    // The gap runs from the end of the last kept token to the start of the next: (12 + 1) * 0.08 s
    // = 1.04 s and 36 * 0.08 s = 2.88 s.
    EXPECT_TRUE(log_.contains("Seam-gap repair: recovered 11 tokens in 1.04s\u20132.88s gap"));
}

TEST_F(ChunkProcessorSeamRepair, ARecoveredRunNeverStartsInsideAWord) {
    // Audio: w200 w202 s303 w204 … w224 (s303 continues w202); the merged list kept w200, w202
    // and w224. The continuation piece at the front of the recovered run is not attached.
    const std::vector<std::int64_t> audio{200, 202, 303, 204, 206, 208, 210, 212, 214, 216, 218, 220, 222, 224};
    const ChunkProcessor processor = recording(audio);
    // Id 303 is odd and sits at frame 14, the first token inside the gap. It is dropped from the
    // recovered run, while the whole words from 204 on are put back.
    const std::vector<ChunkToken> merged{seamToken(200, 10), seamToken(202, 12), seamToken(224, 36)};
    EXPECT_EQ(tokenIds(repaired(processor, merged)),
              (std::vector<std::int64_t>{200, 202, 204, 206, 208, 210, 212, 214, 216, 218, 220, 222, 224}));
}

TEST_F(ChunkProcessorSeamRepair, LeavesShortOrSilentGapsAlone) {
    std::vector<std::int64_t> words;
    for (int i = 0; i < 20; ++i) words.push_back(200 + 2 * i);
    const ChunkProcessor processor = recording(words);
    // A gap of 17 frames (frames 11 to 28) is below the 18 frames of 1.5 s.
    const std::vector<ChunkToken> shortGap{seamToken(200, 10), seamToken(228, 28)};
    EXPECT_EQ(tokenIds(repaired(processor, shortGap)), (std::vector<std::int64_t>{200, 228}));
    // An 18-frame gap is repaired.
    const std::vector<ChunkToken> longGap{seamToken(200, 10), seamToken(230, 29)};
    EXPECT_GT(repaired(processor, longGap).size(), 2U);
    // A gap over silence (after the last word at frame 48) is not attempted.
    const std::vector<ChunkToken> silent{seamToken(238, 48), seamToken(240, 100)};
    EXPECT_EQ(tokenIds(repaired(processor, silent)), (std::vector<std::int64_t>{238, 240}));
}

}  // namespace
}  // namespace sonwright
