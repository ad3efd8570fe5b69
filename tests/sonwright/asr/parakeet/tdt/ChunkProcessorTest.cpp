/*
 * Follows a long recording through the planning and merging of its chunks, without running a
 * model. The first tests fix the layout, the choice of chunk starts and the sample window read for
 * each start; each step feeds the next, as runPlan supplies the layout, plan and speech end that
 * chunkWindow takes. The later ones cover how token lists of neighbouring chunks are merged over
 * their overlap, with the id sets and maps that guide the merge. Expected values are exact sample
 * or frame positions, with 1280 samples to a frame.
 */
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"

#include <gtest/gtest.h>

namespace sonwright {
namespace {

ChunkProcessor processorWith(std::vector<float> samples) {
    const auto n = static_cast<std::int64_t>(samples.size());
    return ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), n);
}

ChunkProcessor processorOfLength(std::int64_t total) {
    // There is no sample source here, only a length, so this helper suits calls that work from the
    // total alone. Tests that depend on loudness need processorWith.
    ChunkProcessor processor = ChunkProcessor::make(nullptr, total);
    return processor;
}

TEST(ChunkProcessor, LayoutFollowsMelContextAndEdition) {
    const ChunkProcessor processor = processorOfLength(0);
    // Both layouts overlap by 32000 samples, which is 2 s: 238080 - 206080 and 239360 - 207360.
    // The chunk with mel context is one frame shorter, leaving room for the 1280 context samples
    // within the same 239360.
    EXPECT_EQ(processor.chunkLayout(true, AsrModelVersion::v2), (ChunkProcessor::ChunkLayout{238080, 206080, 1280, 0}));
    EXPECT_EQ(processor.chunkLayout(false, AsrModelVersion::v3), (ChunkProcessor::ChunkLayout{239360, 207360, 0, 0}));
    ChunkProcessor warm = processorOfLength(0);
    warm.noMelWarmupPrefixFrames = 3;
    // Three prefix frames give 3 * 1280 = 3840 samples. The setting takes effect for this edition
    // without mel context; the other combinations checked below keep a prefix of 0.
    EXPECT_EQ(warm.chunkLayout(false, AsrModelVersion::kelmar).warmupPrefixSamples, 3840);
    EXPECT_EQ(warm.chunkLayout(false, AsrModelVersion::v2).warmupPrefixSamples, 0);
    EXPECT_EQ(warm.chunkLayout(false, std::nullopt).warmupPrefixSamples, 0);
    EXPECT_EQ(warm.chunkLayout(true, AsrModelVersion::v3).warmupPrefixSamples, 0);
}

TEST(ChunkProcessor, RegularPlanCoversEveryGridPointBelowTheEnd) {
    struct Case {
        std::int64_t total;
        std::vector<std::int64_t> starts;
    };
    // A grid point counts only if it lies strictly below the total: 800 samples stop at 400, and
    // 801 add a start at 800. Start 0 is planned even for an empty recording.
    for (const Case& c : std::vector<Case>{{0, {0}}, {100, {0}}, {1000, {0, 400, 800}}, {800, {0, 400}}, {801, {0, 400, 800}}}) {
        std::vector<std::int64_t> starts;
        for (const auto& decision : processorOfLength(c.total).regularChunkStarts(400)) {
            EXPECT_FALSE(decision.useWarmupPrefix);
            starts.push_back(decision.start);
        }
        EXPECT_EQ(starts, c.starts) << "total " << c.total;
    }
}

TEST(ChunkProcessor, SpeechEndIsTheEndOfTheLastLoudWindow) {
    std::vector<float> samples(400000, 0.0f);
    std::fill(samples.begin(), samples.begin() + 300000, 0.1f);
    // The last loud sample falls inside a window, and that window counts whole, so the result lies
    // 160 samples past 300000.
    EXPECT_EQ(processorWith(samples).speechEndSamples(), 300160);
    // With no loud window at all the full length is returned, so a quiet recording is not cut down
    // to nothing.
    EXPECT_EQ(processorWith(std::vector<float>(5000, 0.0f)).speechEndSamples(), 5000);
    EXPECT_EQ(processorWith({}).speechEndSamples(), 0);
}

std::vector<std::int64_t> startsOf(const std::vector<ChunkProcessor::ChunkStartDecision>& plan) {
    std::vector<std::int64_t> starts;
    for (const auto& decision : plan) starts.push_back(decision.start);
    return starts;
}

TEST(ChunkProcessor, SilenceAlignedPlanOfAShortRecordingIsTheFirstChunkAlone) {
    // The total equals one stride, so the second grid point falls exactly on the end and is not
    // planned.
    const ChunkProcessor processor = processorWith(std::vector<float>(207360, 0.1f));
    EXPECT_EQ(processor.silenceAlignedChunkStarts(239360, 207360, true),
              (std::vector<ChunkProcessor::ChunkStartDecision>{{0, false}}));
    EXPECT_EQ(processor.regularChunkStarts(207360), (std::vector<ChunkProcessor::ChunkStartDecision>{{0, false}}));
}

TEST(ChunkProcessor, SilenceAlignedStartsFollowQuietMoments) {
    // Digital silence: every score is 0, so each start is the earliest admissible candidate.
    EXPECT_EQ(startsOf(processorWith(std::vector<float>(300000, 0.0f)).silenceAlignedChunkStarts(239360, 207360, false)),
              (std::vector<std::int64_t>{0, 143360}));
    // Constant loudness: nothing is quiet enough, every start stays on the grid.
    EXPECT_EQ(startsOf(processorWith(std::vector<float>(500000, 0.1f)).silenceAlignedChunkStarts(239360, 207360, false)),
              (std::vector<std::int64_t>{0, 207360, 414720}));
    // One stretch of silence of 20 frames before the grid point: the start moves to the first
    // frame whose 2560-sample scoring window lies inside it.
    std::vector<float> loud(500000, 0.1f);
    std::fill(loud.begin() + 150 * 1280, loud.begin() + 170 * 1280, 0.0f);
    const auto plan = processorWith(loud).silenceAlignedChunkStarts(239360, 207360, false);
    // The window reaches one frame to either side of the candidate: at frame 150 it would still
    // touch loud frame 149, at 151 it covers 150 and 151 only. The third start stays at 2 *
    // 207360, so moving one start does not shift the grid for the next.
    EXPECT_EQ(startsOf(plan), (std::vector<std::int64_t>{0, 151 * 1280, 414720}));
    EXPECT_FALSE(plan[1].useWarmupPrefix);
}

TEST(ChunkProcessor, WarmupPrefixIsAskedForWhereSpeechFollowsTheStart) {
    // Silence from frame 140 to 170 and then speech: the quiet start is followed by speech
    // within 200 ms only when it lies right before the speech.
    std::vector<float> samples(400000, 0.1f);
    // The silence is exactly 2560 samples long, so frame 141 is the one start whose scoring window
    // fits. Speech resumes one frame, or 80 ms, after it, well within the 200 ms.
    std::fill(samples.begin() + 140 * 1280, samples.begin() + 142 * 1280, 0.0f);
    const auto plan = processorWith(samples).silenceAlignedChunkStarts(239360, 207360, true);
    // A fatal assertion is needed here, because reading plan[1] from a shorter plan would be
    // undefined behaviour.
    ASSERT_EQ(plan.size(), 2U);
    EXPECT_EQ(plan[1].start, 141 * 1280);
    EXPECT_TRUE(plan[1].useWarmupPrefix);
    std::vector<float> silentTail(400000, 0.0f);
    std::fill(silentTail.begin(), silentTail.begin() + 100 * 1280, 0.1f);
    const auto quiet = processorWith(silentTail).silenceAlignedChunkStarts(239360, 207360, true);
    ASSERT_EQ(quiet.size(), 2U);
    EXPECT_FALSE(quiet[1].useWarmupPrefix);  // 200 ms of silence follow the start
}

TEST(ChunkProcessor, ChunkWindowsOfTheWorkedExamples) {
    using Window = ChunkProcessor::ChunkWindow;
    // v3, no mel context, trimming on, 250000 samples of constant loudness.
    const ChunkProcessor v3 = processorWith(std::vector<float>(250000, 0.1f));
    const auto run3 = v3.runPlan(false, AsrModelVersion::v3);
    EXPECT_TRUE(run3.trimming);
    EXPECT_EQ(run3.speechEnd, 250000);
    EXPECT_EQ(startsOf(run3.plan), (std::vector<std::int64_t>{0, 207360}));
    EXPECT_EQ(v3.chunkWindow(0, run3.plan[0], run3.layout, run3.speechEnd, true),
              (Window{0, 0, 0, 0, 239360, 239360, false}));
    EXPECT_EQ(v3.chunkWindow(1, run3.plan[1], run3.layout, run3.speechEnd, true),
              (Window{207360, 195840, 0, 11520, 250000, 250880, true}));

    // v2, mel context, no trimming, 500000 samples.
    const ChunkProcessor v2 = processorOfLength(500000);
    const auto run2 = v2.runPlan(true, AsrModelVersion::v2);
    EXPECT_FALSE(run2.trimming);
    EXPECT_EQ(startsOf(run2.plan), (std::vector<std::int64_t>{0, 206080, 412160}));
    EXPECT_EQ(v2.chunkWindow(0, run2.plan[0], run2.layout, 500000, false), (Window{0, 0, 0, 0, 238080, 238080, false}));
    EXPECT_EQ(v2.chunkWindow(1, run2.plan[1], run2.layout, 500000, false),
              (Window{206080, 0, 1280, 204800, 444160, 444160, false}));
    EXPECT_EQ(v2.chunkWindow(2, run2.plan[2], run2.layout, 500000, false),
              (Window{412160, 0, 1280, 410880, 500000, 650240, true}));
}

TEST(ChunkProcessor, FinalChunkStartingAtOrAfterTheSpeechEndIsNotDecoded) {
    const ChunkProcessor processor = processorOfLength(500000);
    const auto layout = processor.chunkLayout(false, AsrModelVersion::v3);
    // The start 414720 lies past the speech end 400000, so the result is empty and a caller has to
    // test it before use.
    EXPECT_FALSE(processor.chunkWindow(2, {414720, false}, layout, 400000, true));
    // Without trimming the same start reads to the end of the recording.
    EXPECT_TRUE(processor.chunkWindow(2, {414720, false}, layout, 400000, false));
    // A start equal to the end of the recording leaves nothing to read, with or without trimming.
    EXPECT_FALSE(processor.chunkWindow(3, {500000, false}, layout, 500000, false));
}

ChunkToken tok(std::int64_t id, std::int64_t frame) { return {id, frame, 0.5f, 1}; }

std::vector<std::int64_t> ids(const std::vector<ChunkToken>& tokens) {
    std::vector<std::int64_t> out;
    for (const auto& t : tokens) out.push_back(t.token);
    return out;
}

TEST(ChunkProcessor, MergeOfEmptyOrDisjointListsConcatenates) {
    const ChunkProcessor processor = processorOfLength(0);
    EXPECT_EQ(ids(processor.mergeChunks({}, {tok(1, 0), tok(2, 1)}, std::nullopt, std::nullopt)), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(ids(processor.mergeChunks({tok(1, 0)}, {}, std::nullopt, std::nullopt)), (std::vector<std::int64_t>{1}));
    // The left list ends at frame 100 and the right one begins at 102, so there is no overlap to
    // match and nothing is dropped.
    EXPECT_EQ(ids(processor.mergeChunks({tok(1, 99), tok(2, 100)}, {tok(3, 102), tok(4, 103)}, std::nullopt, std::nullopt)),
              (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(ChunkProcessor, OverlapWordsAppearOnce) {
    const ChunkProcessor processor = processorOfLength(0);
    // Tokens 10..15 every 5 frames in the left; the right repeats 13..15 and goes on.
    std::vector<ChunkToken> left;
    for (int k = 0; k < 6; ++k) left.push_back(tok(10 + k, 100 + 5 * k));
    std::vector<ChunkToken> right;
    // The right list is one frame late: token 13 is at 115 on the left and at 116 here. Matching
    // has to tolerate this drift, or 13 to 15 would appear twice.
    for (int k = 3; k < 9; ++k) right.push_back(tok(10 + k, 100 + 5 * k + 1));
    const auto merged = processor.mergeChunks(left, right, std::nullopt, std::nullopt);
    EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{10, 11, 12, 13, 14, 15, 16, 17, 18}));
    EXPECT_EQ(merged[3].timestamp, 115) << "matched tokens keep the left's version";
}

TEST(ChunkProcessor, CaseVariantsMatchOnlyWithTheMap) {
    const ChunkProcessor processor = processorOfLength(0);
    const std::map<std::int64_t, std::string> vocabulary{{1, "\u2581The"}, {2, "\u2581the"}, {3, "\u2581cat"}, {4, "\u2581sat"}};
    const auto variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    const std::vector<ChunkToken> left{tok(1, 100), tok(3, 103)};
    const std::vector<ChunkToken> right{tok(2, 102), tok(3, 103), tok(4, 106)};
    // Ids 1 and 2 share the canonical id 2, so the word at frames 100 and 102 counts as the same.
    // The left's own id is kept, not the canonical one.
    EXPECT_EQ(ids(processor.mergeChunks(left, right, std::nullopt, variants)), (std::vector<std::int64_t>{1, 3, 4}));
    EXPECT_EQ(processor.mergeChunks(left, right, std::nullopt, variants)[0].timestamp, 100);
}

TEST(ChunkProcessor, LargerRightGapReplacesTheLeftGap) {
    const ChunkProcessor processor = processorOfLength(0);
    const std::vector<ChunkToken> left{tok(1, 100), tok(5, 101), tok(6, 102), tok(2, 104)};
    const std::vector<ChunkToken> right{tok(1, 100), tok(7, 101), tok(8, 102), tok(9, 103), tok(2, 104)};
    // Tokens 1 and 2 match on both sides and enclose a stretch that differs. The right has three
    // tokens there against two, so its stretch is taken; on a tie, as below, the left's stays.
    EXPECT_EQ(ids(processor.mergeChunks(left, right, std::nullopt, std::nullopt)), (std::vector<std::int64_t>{1, 7, 8, 9, 2}));
    const std::vector<ChunkToken> even{tok(1, 100), tok(7, 101), tok(8, 102), tok(2, 104)};
    EXPECT_EQ(ids(processor.mergeChunks(left, even, std::nullopt, std::nullopt)), (std::vector<std::int64_t>{1, 5, 6, 2}));
}

TEST(ChunkProcessor, SeamWordIsTakenWholeFromOneSide) {
    const ChunkProcessor processor = processorOfLength(0);
    // Safe ids: 1, 2, 3 (word starts); 20, 21 continue a word.
    const std::set<std::int64_t> safe{1, 2, 3};
    // Both lists agree on 1 and 2 but continue the word differently at frame 103. Keeping 20 as
    // well as 21 would build a word that neither chunk decoded.
    const std::vector<ChunkToken> left{tok(1, 100), tok(2, 102), tok(20, 103)};
    const std::vector<ChunkToken> right{tok(1, 100), tok(2, 102), tok(21, 103), tok(3, 105)};
    // The right holds the word start (2) before its continuation: the word comes whole from the right.
    EXPECT_EQ(ids(processor.mergeChunks(left, right, safe, std::nullopt)), (std::vector<std::int64_t>{1, 2, 21, 3}));
    // Without a splice-safe set the right's remainder is appended as it is.
    EXPECT_EQ(ids(processor.mergeChunks(left, right, std::nullopt, std::nullopt)), (std::vector<std::int64_t>{1, 2, 21, 3}));
}

TEST(ChunkProcessor, SpliceSafePieces) {
    struct Case {
        std::string piece;
        bool safe;
    };
    // A piece qualifies if it opens with the word mark or a space, or consists of punctuation or
    // symbols alone. "a." mixes a letter with punctuation and has no leading mark, so it does not.
    for (const Case& c : std::vector<Case>{{"\u2581a", true}, {" a", true}, {".", true}, {"?!", true}, {"%", true},
                                           {"ing", false}, {"a.", false}, {"", false}}) {
        EXPECT_EQ(ChunkProcessor::isSpliceSafePiece(c.piece), c.safe) << c.piece;
    }
    // An empty vocabulary gives no set at all, whereas one without a qualifying piece gives an
    // empty set. The difference matters to mergeChunks, where a missing set turns the whole-word
    // rule off.
    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}).has_value());
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({{1, "ing"}}), std::set<std::int64_t>{});
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({{1, "ing"}, {2, "\u2581go"}, {3, ","}}), (std::set<std::int64_t>{2, 3}));
}

TEST(ChunkProcessor, CaseVariantCanonicalIds) {
    using Map = std::map<std::int64_t, std::int64_t>;
    // The lower-case spelling becomes the canonical id even when its number is higher, 9 over 5.
    // If no variant is fully lower-case, as in the next case, the lowest id is used.
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{5, "A"}, {9, "a"}}), (Map{{5, 9}, {9, 9}}));
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{4, "Ab"}, {2, "AB"}}), (Map{{2, 2}, {4, 2}}));
    // No two spellings differ only in case, so no map is returned, rather than an empty one.
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({{1, "a"}, {2, "b"}}).has_value());
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({}).has_value());
}

TEST(ChunkProcessor, EnforceMonotonicTimestamps) {
    std::vector<ChunkToken> tokens;
    for (const std::int64_t t : {3, 5, 4, 6, 2}) tokens.push_back(tok(1, t));
    std::vector<std::int64_t> stamps;
    for (const auto& t : ChunkProcessor::enforceMonotonicTimestamps(tokens)) stamps.push_back(t.timestamp);
    // Each stamp is raised to the highest seen so far: 4 after 5 becomes 5, and the final 2
    // becomes 6. Tokens are neither reordered nor removed.
    EXPECT_EQ(stamps, (std::vector<std::int64_t>{3, 5, 5, 6, 6}));
}

}  // namespace
}  // namespace sonwright
