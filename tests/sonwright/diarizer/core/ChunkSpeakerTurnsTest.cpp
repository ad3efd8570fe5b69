/*
 * Checks how per-frame speaker activity becomes timed, labelled and scored turns. Each test paints
 * active frames into a silent grid, derives activities from it or supplies them by hand, and
 * passes both with embeddings and labels to the turn builder. Speaker slots tie these inputs
 * together: the same index selects a column of the frames, an activity, an embedding and a label.
 * Frames are 0.016875 s apart, which is the basis of the expected times.
 */
#include "sonwright/diarizer/core/ChunkSpeakerTurns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "../DiarizerTestSupport.hpp"
#include "sonwright/diarizer/core/DiarizerConfig.hpp"

namespace sonwright {
namespace {

using diarizertest::Turn;
using diarizertest::turnsOf;
using Frame = std::vector<float>;

// One batch element of `count` silent frames.
BinarizedSegments silent(std::size_t count) { return {std::vector<Frame>(count, Frame{0, 0, 0})}; }

// The range is half open, so end - first frames become active. Only the first batch element is
// written, and other speakers in those frames keep their values, which is how the tests make
// overlaps.
void activate(BinarizedSegments& segments, std::size_t speaker, std::size_t first, std::size_t end) {
    for (auto f = first; f < end; ++f) segments[0][f][speaker] = 1.0f;
}

// An embedding of norm `norm` (all of it at one index).
std::vector<float> embeddingOfNorm(float norm, std::size_t index = 0) {
    std::vector<float> embedding(256, 0.0f);
    embedding[index] = norm;
    return embedding;
}


std::vector<TimedSpeakerSegment> turnsFor(const BinarizedSegments& segments, double offset,
                                          const std::vector<std::string>& labels,
                                          const DiarizerConfig& config = DiarizerConfig::defaultConfig()) {
    // A norm of 10 makes the embedding factor exactly 1, so the score of a turn depends on
    // activity and length alone.
    const std::vector<std::vector<float>> embeddings(3, embeddingOfNorm(10.0f));
    return ChunkSpeakerTurns::createTimedSegments(segments, ChunkSpeakerTurns::window(offset), embeddings, labels,
                                                  ChunkSpeakerTurns::calculateSpeakerActivities(segments), config);
}

TEST(ChunkSpeakerTurns, ATurnSpansItsFramesOnTheGridOfTheChunkAndMustLastTheShortestSpeech) {
    struct Case {
        std::size_t first;
        std::size_t end;
        std::vector<Turn> expected;
    };
    // Frame 100 starts at 20 + 100 x 0.016875 = 21.6875 s and frame 160 at 22.7 s. The default
    // minimum is 1 s, which 58 frames miss. In the last case the speaker is still active at frame
    // 588, the final one, so the turn has to be closed at the end of the chunk.
    const std::vector<Case> cases{
        {100, 160, {{"1", 21.6875f, 22.7f, 1.0f}}},  // 60 frames, 1.0125 s
        {100, 158, {}},                              // 58 frames, 0.97875 s
        {529, 589, {{"1", static_cast<float>(20.0 + 529 * 0.016875), static_cast<float>(20.0 + 589 * 0.016875), 1.0f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        auto segments = silent(589);
        activate(segments, 0, c.first, c.end);
        EXPECT_EQ(turnsOf(turnsFor(segments, 20.0, {"1", "", ""})), c.expected);
    }
}

TEST(ChunkSpeakerTurns, QualityIsTheChunkActivityOverTheTurnTimesTheEmbeddingNormOverTen) {
    auto segments = silent(589);
    activate(segments, 1, 0, 20);     // 20 frames: 0.3375 s
    activate(segments, 1, 100, 140);  // 40 frames: 0.675 s
    // The default minimum of 1 s would drop both runs, so it is lowered below the shorter one.
    const DiarizerConfig config{.minSpeechDuration = 0.3f};
    const std::vector<std::vector<float>> embeddings{embeddingOfNorm(1), embeddingOfNorm(12), embeddingOfNorm(1)};
    const auto activities = ChunkSpeakerTurns::calculateSpeakerActivities(segments);
    EXPECT_EQ(activities, (std::vector<float>{0, 60, 0}));
    auto turns = ChunkSpeakerTurns::createTimedSegments(segments, ChunkSpeakerTurns::window(0.0), embeddings,
                                                        {"", "7", ""}, activities, config);
    ASSERT_EQ(turns.size(), 2u);
    // The activity of 60 covers the whole chunk, not this run: 60 / 20 = 3 for the first turn and
    // 60 / 40 = 1.5 for the second. The norm of 12 does not raise either score, so the embedding
    // factor stops at 1.
    EXPECT_FLOAT_EQ(turns[0].qualityScore, 3.0f);
    EXPECT_FLOAT_EQ(turns[1].qualityScore, 1.5f);
    EXPECT_EQ(turns[0].embedding, embeddings[1]);
    // Two turns of one speaker share the embedding but still need ids of their own.
    EXPECT_NE(turns[0].id, turns[1].id);

    // A weak embedding lowers the score: norm 5 halves it.
    turns = ChunkSpeakerTurns::createTimedSegments(segments, ChunkSpeakerTurns::window(0.0),
                                                   {embeddingOfNorm(1), embeddingOfNorm(5), embeddingOfNorm(1)},
                                                   {"", "7", ""}, activities, config);
    EXPECT_FLOAT_EQ(turns[0].qualityScore, 1.5f);
}

TEST(ChunkSpeakerTurns, OverlapFramesLeaveTheMasksButCountInActivitiesAndTurns) {
    auto segments = silent(200);
    activate(segments, 0, 0, 100);
    activate(segments, 1, 60, 160);  // frames 60 … 99 are [1, 1, 0]
    const auto masks = ChunkSpeakerTurns::speakerMasks(segments);
    ASSERT_EQ(masks.size(), 3u);
    // Speaker 0 keeps frames 0 to 59 and speaker 1 keeps frames 100 to 159. The 40 shared frames
    // are taken from both masks, while the activities below still count 100 for each.
    EXPECT_EQ(std::accumulate(masks[0].begin(), masks[0].end(), 0.0f), 60.0f);
    EXPECT_EQ(std::accumulate(masks[1].begin(), masks[1].end(), 0.0f), 60.0f);
    EXPECT_EQ(masks[0][59], 1.0f);
    EXPECT_EQ(masks[0][60], 0.0f);
    EXPECT_EQ(masks[2], std::vector<float>(200, 0.0f));
    EXPECT_EQ(ChunkSpeakerTurns::calculateSpeakerActivities(segments), (std::vector<float>{100, 100, 0}));

    // Both are active through the overlap; turns interleave by start time.
    activate(segments, 2, 30, 120);
    segments[0][70] = {1, 1, 1};
    const auto turns = turnsOf(turnsFor(segments, 0.0, {"a", "b", "c"}));
    // The product is formed in double and narrowed last, because the turns are compared exactly
    // and a float product could differ in the last bit.
    const auto at = [](std::size_t frame) { return static_cast<float>(frame * 0.016875); };
    // Slot 2 comes before slot 1 because it starts at frame 30 rather than 60, so the result is
    // sorted by time and not by slot. Each speaker has one run, so activity equals run length and
    // the score is 1.
    EXPECT_EQ(turns, (std::vector<Turn>{{"a", at(0), at(100), 1.0f}, {"c", at(30), at(120), 1.0f},
                                        {"b", at(60), at(160), 1.0f}}));
}

TEST(ChunkSpeakerTurns, AnotherActiveSpeakerLowersTheActivityThreshold) {
    // Soft values: 0.2 counts only while another speaker is above 0.3; NaN changes nothing.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    BinarizedSegments segments{std::vector<Frame>(120, Frame{0.2f, 0, 0})};
    for (std::size_t f = 0; f < 70; ++f) segments[0][f][1] = 0.35f;
    segments[0][30][0] = nan;
    // At 0.5 s a turn broken by the NaN would show. Frames 0 to 29 last 0.50625 s and frames 31 to
    // 69 last 0.658125 s, so both pieces would survive and the count below would be three.
    const DiarizerConfig config{.minSpeechDuration = 0.5f};
    // Activities are supplied by hand, above the default minimum of 10, so that the soft frame
    // values alone decide where the turns lie.
    const std::vector<float> activities{20, 20, 0};
    const auto turns = turnsOf(ChunkSpeakerTurns::createTimedSegments(
        segments, ChunkSpeakerTurns::window(0.0), std::vector<std::vector<float>>(3, embeddingOfNorm(10)),
        {"x", "y", ""}, activities, config));
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].speaker, "x");
    // Speaker x stays at 0.2 through frame 119, but its turn ends at frame 70, where the other
    // speaker falls silent and 0.2 no longer counts.
    EXPECT_EQ(turns[0].end, static_cast<float>(70 * 0.016875));
    EXPECT_EQ(turns[1].speaker, "y");
}

TEST(ChunkSpeakerTurns, OnlyLabelledSpeakersWithEnoughActivityAndAnEmbeddingGetTurns) {
    auto segments = silent(300);
    activate(segments, 0, 0, 70);
    activate(segments, 1, 100, 170);
    activate(segments, 2, 200, 270);
    struct Case {
        const char* what;
        std::vector<std::string> labels;
        std::size_t embeddings;
        DiarizerConfig config;
        std::vector<std::string> speakers;
    };
    // Each run of 70 frames lasts 1.18125 s, above the default minimum, so length does not decide
    // any case. A slot without a matching label or embedding is skipped and the slots before it
    // keep their turns. The activity minimum is inclusive: 70 passes at 70 and fails at 71.
    const std::vector<Case> cases{
        {"all labelled", {"1", "2", "3"}, 3, {}, {"1", "2", "3"}},
        {"an empty label", {"1", "", "3"}, 3, {}, {"1", "3"}},
        {"fewer labels", {"1"}, 3, {}, {"1"}},
        {"fewer embeddings", {"1", "2", "3"}, 2, {}, {"1", "2"}},
        {"activity 70 below 71", {"1", "2", "3"}, 3, {.minActiveFramesCount = 71}, {}},
        {"activity 70 at 70", {"1", "2", "3"}, 3, {.minActiveFramesCount = 70}, {"1", "2", "3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto turns = ChunkSpeakerTurns::createTimedSegments(
            segments, ChunkSpeakerTurns::window(0.0), std::vector<std::vector<float>>(c.embeddings, embeddingOfNorm(10)),
            c.labels, ChunkSpeakerTurns::calculateSpeakerActivities(segments), c.config);
        std::vector<std::string> speakers;
        for (const auto& turn : turns) speakers.push_back(turn.speakerId);
        EXPECT_EQ(speakers, c.speakers);
    }
}

TEST(ChunkSpeakerTurns, NoFramesGiveNoMasksActivitiesOrTurns) {
    // Empty input comes in two forms, no batch element at all and one element without frames. Code
    // that reads the first element or first frame unchecked would break on one of them.
    for (const auto& segments : {BinarizedSegments{}, silent(0)}) {
        EXPECT_TRUE(ChunkSpeakerTurns::speakerMasks(segments).empty());
        EXPECT_TRUE(ChunkSpeakerTurns::calculateSpeakerActivities(segments).empty());
        EXPECT_TRUE(turnsFor(segments, 0.0, {"1", "2", "3"}).empty());
    }
}

}  // namespace
}  // namespace sonwright
