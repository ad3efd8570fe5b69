/*
 * Drives streamingUpdate with hand-made embeddings and probabilities, then checks the returned
 * predictions and the streaming state. A frame's embedding is one number repeated, so the first
 * value of a 512-value slot tells which frame sits there. Prediction rows go in as cache, FIFO,
 * chunk, and the chunk itself as left context, own frames, right context. Own frames join the
 * FIFO, an overfull FIFO pops its oldest frames into the speaker cache, and an overfull cache is
 * compressed to 188 slots. Helpers build a state at the edge of such a step, so that a single call
 * triggers it.
 */
#include "sonwright/diarizer/sortformer/SortformerStateUpdater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sonwright/diarizer/sortformer/SortformerError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;
// Values per embedding and per prediction row. They have to agree with the configurations used
// below: 13 frames take 13 * 512 = 6656 embedding values and 13 * 4 = 52 probabilities.
constexpr std::int64_t dims = 512;
constexpr std::int64_t speakers = 4;

// `frames` embeddings, frame f filled with value(f).
std::vector<float> embeddings(std::int64_t frames, const std::function<float(std::int64_t)>& value) {
    std::vector<float> values;
    // This insert overload takes a count and a value, so frame f fills positions f * 512 to f *
    // 512 + 511.
    for (std::int64_t f = 0; f < frames; ++f) values.insert(values.end(), dims, value(f));
    return values;
}

// `frames` rows of probabilities, frame f given by row(f).
std::vector<float> probabilities(std::int64_t frames, const std::function<std::vector<float>(std::int64_t)>& row) {
    std::vector<float> values;
    for (std::int64_t f = 0; f < frames; ++f) {
        // The row length is not checked here: a row with other than four values would shift all
        // later frames.
        const auto r = row(f);
        values.insert(values.end(), r.begin(), r.end());
    }
    return values;
}

// A state whose cache and FIFO hold the given frame counts, frame f of each embedded as f.
SortformerStreamingState stateWith(const SortformerConfig& config, std::int64_t cached, std::int64_t queued) {
    SortformerStreamingState state(config);
    state.spkcache = embeddings(cached, [](std::int64_t f) { return static_cast<float>(f); });
    state.spkcacheLength = cached;
    // The offset of 1000 keeps FIFO frames recognisable after they move into the cache: 1003 is
    // the fourth queued frame, 3 the fourth cached one.
    state.fifo = embeddings(queued, [](std::int64_t f) { return 1000.0f + static_cast<float>(f); });
    state.fifoLength = queued;
    // The optional predictions stay unset for an empty FIFO. Otherwise there is one row per queued
    // frame, so 36 frames take 144 zeros.
    if (queued > 0) state.fifoPreds = std::vector<float>(static_cast<std::size_t>(queued * speakers), 0.0f);
    return state;
}

TEST(SortformerStateUpdater, TheFirstChunkReleasesItsOwnAndLookAheadFrames) {
    const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    SortformerStreamingState state(SortformerConfig::defaultConfig());
    const auto preds = probabilities(13, [](std::int64_t f) { return std::vector<float>{0.01f * f, 0, 0, 0}; });
    // With no left context and 7 frames of right context, 13 - 0 - 7 = 6 frames are the chunk's
    // own.
    const auto result = updater.streamingUpdate(state, embeddings(13, [](auto f) { return float(f); }), preds, 0, 7);
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(result.numSpeakers, 4);
    // The split lies at 6 frames * 4 speakers = 24 values: own frames are confirmed, the 7
    // look-ahead frames stay tentative.
    EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin(), preds.begin() + 24));
    EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 24, preds.end()));
    ASSERT_TRUE(state.fifoPreds);
    // Only confirmed rows are kept with the queued frames. Look-ahead frames must not enter the
    // FIFO, or they would be queued again when a later chunk brings them as its own.
    EXPECT_EQ(*state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifo, embeddings(6, [](auto f) { return float(f); }));
    EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f}), std::vector<float>{0.5f});
}

// The first case shows the period deciding the count: 36 + 6 = 42 frames drop by 31 to 11. In the
// second, 40 + 6 = 46 frames exceed the capacity of 40 by exactly the period of 6, so 40 remain.
TEST(SortformerStateUpdater, AnOverflowingFifoPopsAtLeastTheUpdatePeriod) {
    struct Case {
        SortformerConfig config;
        std::int64_t queued, popped;
    };
    const Case cases[] = {
        {SortformerConfig::defaultConfig(), 36, 31},  // 42 frames, period 31
        {SortformerConfig::make({.chunkLen = 6, .fifoLen = 40, .spkcacheUpdatePeriod = 6}), 40, 6},  // 46 frames
    };
    for (const auto& c : cases) {
        const SortformerStateUpdater updater(c.config);
        auto state = stateWith(c.config, 0, c.queued);
        // One row for each queued frame and each of the 14 chunk frames, which are 1 left context,
        // 6 own and 7 right context. The cache is empty and adds none.
        const auto preds = probabilities(c.queued + 14, [](auto) { return std::vector<float>{0.9f, 0, 0, 0}; });
        updater.streamingUpdate(state, embeddings(14, [](auto) { return 7.0f; }), preds, 1, 7);
        EXPECT_EQ(state.spkcacheLength, c.popped);
        EXPECT_EQ(state.fifoLength, c.queued + 6 - c.popped);
        EXPECT_EQ(state.spkcache.size(), static_cast<std::size_t>(c.popped * dims));
        EXPECT_EQ(state.spkcache[0], 1000.0f) << "the oldest FIFO frame moves first";
        EXPECT_EQ(state.fifoPreds->size(), static_cast<std::size_t>(state.fifoLength * speakers));
        EXPECT_FALSE(state.spkcachePreds) << "no compression yet";
    }
}

// The four probabilities of a frame are summed before the comparison. In the last case the frames
// with 0 and 0.1 count and the one with 0.9 does not, so the mean is (1 + 3) / 2 = 2 over 2
// frames.
TEST(SortformerStateUpdater, OnlyFramesBelowTheSilenceThresholdEnterTheSilenceMean) {
    // No FIFO capacity: every own frame moves on at once and passes the silence profile.
    const auto config = SortformerConfig::make({.fifoLen = 0});
    const SortformerStateUpdater updater(config);
    struct Case {
        std::vector<std::vector<float>> rows;
        std::vector<float> values;
        float mean;
        std::int64_t count;
    };
    const Case cases[] = {
        {{{0.19f, 0, 0, 0}}, {5.0f}, 5.0f, 1},
        {{{0.1f, 0.05f, 0.05f, 0}}, {5.0f}, 0.0f, 0},  // sums to 0.2: not below
        {{{0, 0, 0, 0}, {0.9f, 0, 0, 0}, {0.1f, 0, 0, 0}}, {1.0f, 8.0f, 3.0f}, 2.0f, 2},
    };
    for (const auto& c : cases) {
        SortformerStreamingState state(config);
        const auto frames = static_cast<std::int64_t>(c.rows.size());
        const auto preds = probabilities(frames, [&](auto f) { return c.rows[static_cast<std::size_t>(f)]; });
        updater.streamingUpdate(state, embeddings(frames, [&](auto f) { return c.values[static_cast<std::size_t>(f)]; }),
                                preds, 0, 0);
        EXPECT_EQ(state.silenceFrameCount, c.count);
        EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(dims, c.mean));
    }
}

// The cache holds 186 frames and the FIFO 36; one more chunk makes the cache overflow at 217
// frames for the first time. Frame f (cache frames 0-185, then the popped FIFO frames) has the
// probabilities row(f); the model's cache predictions are the rows of the first 186 frames.
SortformerStreamingState compressedAt217(const std::function<std::vector<float>(std::int64_t)>& row) {
    const auto& config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    auto state = stateWith(config, 186, 36);
    // The stored FIFO rows equal the ones passed in preds, so a popped frame carries row(f)
    // whichever of the two is read.
    state.fifoPreds = probabilities(36, [&](auto f) { return row(186 + f); });
    auto preds = probabilities(186 + 36, row);
    // Chunk frame 0 is left context and repeats the last FIFO frame, 221, hence the - 1. The 6 own
    // frames are then 222 to 227.
    const auto chunkPreds = probabilities(14, [&](auto f) { return row(186 + 36 + f - 1); });
    preds.insert(preds.end(), chunkPreds.begin(), chunkPreds.end());
    // The FIFO reaches 36 + 6 = 42 frames and pops 31, which takes the cache to 186 + 31 = 217.
    // The chunk's own frames stay queued, so no 2000s embedding reaches the cache.
    updater.streamingUpdate(state, embeddings(14, [](auto f) { return 2000.0f + float(f); }), preds, 1, 7);
    return state;
}

// Per slot of a compressed cache: the speaker whose probability is above 0.5, or -1 for a
// silence slot (zero probabilities).
std::vector<int> slotSpeakers(const SortformerStreamingState& state) {
    std::vector<int> labels;
    for (std::int64_t j = 0; j < state.spkcacheLength; ++j) {
        int label = -1;
        for (int k = 0; k < speakers; ++k) {
            if ((*state.spkcachePreds)[static_cast<std::size_t>(j * speakers + k)] > 0.5f) label = k;
        }
        labels.push_back(label);
    }
    return labels;
}

// The runs of equal labels, as (label, length).
std::vector<std::pair<int, int>> runs(const std::vector<int>& labels) {
    std::vector<std::pair<int, int>> result;
    for (int label : labels) {
        if (!result.empty() && result.back().first == label) {
            ++result.back().second;
        } else {
            result.emplace_back(label, 1);
        }
    }
    return result;
}

// Each frame has one speaker at 0.9 and three at 0.05. The expected order is speaker 0, 3 silence
// slots, speaker 1, 3 silence slots and so on, which makes 8 runs. The 12 silence slots leave 188
// - 12 = 176 for speech.
TEST(SortformerStateUpdater, TheFirstCompressionKeepsEachSpeakersFramesThenThreeSilenceSlots) {
    const auto state = compressedAt217([](std::int64_t f) {
        std::vector<float> row(4, 0.05f);
        row[static_cast<std::size_t>(f % 4)] = 0.9f;
        return row;
    });
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.spkcache.size(), 188u * dims);
    ASSERT_TRUE(state.spkcachePreds);
    const auto blocks = runs(slotSpeakers(state));
    ASSERT_EQ(blocks.size(), 8u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(blocks[static_cast<std::size_t>(2 * k)].first, k);
        EXPECT_GT(blocks[static_cast<std::size_t>(2 * k)].second, 0);
        EXPECT_EQ(blocks[static_cast<std::size_t>(2 * k + 1)], std::make_pair(-1, 3));
    }
    // Speaker 0's slots come from the model's own cache predictions (frames 0, 4, 8, ...),
    // in time order, with those frames' embeddings.
    EXPECT_EQ(state.spkcache[0], 0.0f);
    // The second slot holds frame 4, the next one of speaker 0, since frames 1 to 3 belong to the
    // others.
    EXPECT_EQ(state.spkcache[dims], 4.0f);
    EXPECT_FLOAT_EQ((*state.spkcachePreds)[0], 0.9f);
    // A silence slot holds the mean silence embedding (no silent frame yet: zeros).
    const auto silenceSlot = static_cast<std::size_t>(blocks[0].second);
    // The length of the first run is also the index of the slot right after it, the first silence
    // slot. The rows sum to 1.05, far above the silence threshold, so the mean was never updated.
    EXPECT_EQ(state.spkcache[silenceSlot * dims], 0.0f);
    EXPECT_EQ(state.spkcache.capacity() >= (188u + 31u) * dims, true) << "capacity stays reserved";
}

// Speaker 3 stays at 0.3 in each frame, while speakers 0 to 2 take turns at 0.9. Its place in the
// order remains, but without speech slots.
TEST(SortformerStateUpdater, ASpeakerThatNeverSpeaksGetsOnlyItsSilenceSlots) {
    const auto state = compressedAt217([](std::int64_t f) {
        std::vector<float> row{0.05f, 0.05f, 0.05f, 0.3f};
        row[static_cast<std::size_t>(f % 3)] = 0.9f;
        return row;
    });
    const auto labels = slotSpeakers(state);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), 3), 0);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), -1), 12) << "three per speaker, none left over";
    const auto blocks = runs(labels);
    // Three speech runs and three silence runs. The last silence run has 3 + 3 = 6 slots because
    // nothing separates speaker 2's from speaker 3's.
    ASSERT_EQ(blocks.size(), 6u);
    EXPECT_EQ(blocks.back(), std::make_pair(-1, 6)) << "speaker 2's silence slots, then speaker 3's";
}

TEST(SortformerStateUpdater, ShortInputsFailNamingWhatIsMissing) {
    const auto& config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    const auto row = [](auto) { return std::vector<float>{0.9f, 0, 0, 0}; };
    auto state = stateWith(config, 0, 6);
    // The 6 queued frames need 6 * 4 = 24 values, and 5 rows give 20.
    EXPECT_THAT([&] { updater.streamingUpdate(state, embeddings(14, [](auto) { return 1.0f; }), probabilities(5, row), 1, 7); },
                ThrowsKind<SortformerError>(SortformerError::Kind::insufficientPredsLength,
                                            testsupport::WhatIs(testing::HasSubstr(
                                                "Not enough predictions for FIFO in streaming update: 24 > 20"))));
    // Enough for the FIFO, but the confirmed part ends after 6 queued, 1 left context and 6 own
    // frames: 13 * 4 = 52 values against 40.
    EXPECT_THAT([&] { updater.streamingUpdate(state, embeddings(14, [](auto) { return 1.0f; }), probabilities(10, row), 1, 7); },
                ThrowsKind<SortformerError>(SortformerError::Kind::insufficientPredsLength,
                                            testsupport::WhatIs(testing::HasSubstr("for chunk in streaming update: 52 > 40"))));
    // Now only the right context is short: 6 + 14 = 20 rows need 80 values against 60.
    EXPECT_THAT([&] { updater.streamingUpdate(state, embeddings(14, [](auto) { return 1.0f; }), probabilities(15, row), 1, 7); },
                ThrowsKind<SortformerError>(SortformerError::Kind::insufficientPredsLength,
                                            testsupport::WhatIs(testing::HasSubstr("tentative predictions in streaming update: 80 > 60"))));
    // Fewer chunk frames than its two contexts: no own frames, nothing sliced backwards.
    EXPECT_THAT([&] { updater.streamingUpdate(state, embeddings(5, [](auto) { return 1.0f; }), probabilities(40, row), 1, 7); },
                ThrowsKind<SortformerError>(SortformerError::Kind::insufficientChunkLength,
                                            testsupport::WhatIs(testing::HasSubstr(
                                                "Not enough chunk embeddings for streaming update: 4096 > 2560"))));
    // All four calls share this state, so one check covers them. The last call failed because
    // contexts of 1 + 7 frames need 8 * 512 = 4096 values and 5 frames give 2560.
    EXPECT_EQ(state.fifoLength, 6) << "nothing appended by a failed update";
    EXPECT_EQ(state.fifo.size(), 6u * dims);
}

}  // namespace
}  // namespace sonwright
