// The Nemotron 3 memory update: slices of the packed outputs, the FIFO's append and pop-out,
// the speaker cache's append and its compression.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "sonwright/diarizer/nemotron3/Nemotron3Error.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3StateUpdater.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNemotron3Models.hpp"

namespace sonwright::nemotron3_state_updater_test {
namespace {

using testsupport::ThrowsKind;
using testsupport::TinyNemotron3Models;
using testsupport::WhatIs;

constexpr std::int64_t d = 512;
constexpr std::int64_t n = 8;

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// Model outputs for one chunk: embedding row j of the chunk holds 2000 + j, packed row r of
// the predictions holds r / 1000 + k / 100000 for speaker k (ten-millisecond rows the same).
struct Chunk {
    std::vector<float> embeddings, predictions, highRes;

    Chunk(const Nemotron3Config& config, std::int64_t packedRows) {
        const auto frames = config.chunkEncFrames();
        for (std::int64_t j = 0; j < frames; ++j) embeddings.insert(embeddings.end(), d, 2000.0f + float(j));
        for (std::int64_t r = 0; r < packedRows; ++r) {
            for (std::int64_t k = 0; k < n; ++k) predictions.push_back(float(r) / 1000 + float(k) / 100000);
        }
        for (std::int64_t r = 0; r < packedRows; ++r) {
            for (int u = 0; u < 8; ++u) {
                highRes.insert(highRes.end(), predictions.begin() + r * n, predictions.begin() + (r + 1) * n);
            }
        }
    }
};

// A state whose cache row i holds 100 + i and FIFO row i holds 1000 + i.
Nemotron3StreamingState stateWith(const Nemotron3Config& config, std::int64_t cacheRows, std::int64_t fifoRows) {
    Nemotron3StreamingState state(config);
    for (std::int64_t i = 0; i < cacheRows; ++i) std::fill_n(state.spkcache.begin() + i * d, d, 100.0f + float(i));
    for (std::int64_t i = 0; i < fifoRows; ++i) std::fill_n(state.fifo.begin() + i * d, d, 1000.0f + float(i));
    std::fill_n(state.fifoPreds.begin(), fifoRows * n, 0.9f);
    state.spkcacheLength = cacheRows;
    state.fifoLength = fifoRows;
    return state;
}

float firstOfRow(const std::vector<float>& values, std::int64_t row, std::int64_t width) {
    return values[at(row * width)];
}

TEST(Nemotron3StateUpdaterTest, FifoAndCacheMoveAsTheirSizesAsk) {
    struct Case {
        const char* name;
        const Nemotron3Config& config;
        std::int64_t cache, fifo, chunkEncLength, lc, rc;
        std::int64_t fifoAfter, cacheAfter, frameCount;
        bool compressed;
    };
    const Case cases[] = {
        {"room in the FIFO", Nemotron3Config::fast(), 0, 30, 13, 0, 4, 39, 0, 72, false},
        {"overflow pops the update period", Nemotron3Config::fast(), 0, 35, 13, 0, 4, 4, 40, 72, false},
        {"low: pops 222", Nemotron3Config::low(), 0, 261, 13, 0, 4, 48, 222, 72, false},
        {"no valid frame moves the whole FIFO", Nemotron3Config::fast(), 0, 30, 1, 1, 4, 0, 30, 0, false},
        {"cache of 200 grows to 240", Nemotron3Config::fast(), 200, 35, 13, 0, 4, 4, 240, 72, false},
        {"cache of 250 compresses 290 rows", Nemotron3Config::fast(), 250, 35, 13, 0, 4, 4, 264, 72, true},
    };
    const Nemotron3StateUpdater fast(Nemotron3Config::fast(), TinyNemotron3Models::silenceEmbedding());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Nemotron3StateUpdater updater(c.config, TinyNemotron3Models::silenceEmbedding());
        auto state = stateWith(c.config, c.cache, c.fifo);
        const Chunk chunk(c.config, c.config.packedFrames());
        const auto result =
            updater.update(state, chunk.embeddings, c.chunkEncLength, chunk.predictions, chunk.highRes, c.lc, c.rc);
        EXPECT_EQ(state.fifoLength, c.fifoAfter);
        EXPECT_EQ(state.spkcacheLength, c.cacheAfter);
        EXPECT_EQ(state.spkcacheCompressed, c.compressed);
        EXPECT_EQ(result.frameCount, c.frameCount);
        EXPECT_EQ(result.numSpeakers, 8);
        ASSERT_EQ(result.probabilities.size(), at(c.frameCount * n));

        // The FIFO holds what stays of the old rows, then the chunk's core rows; the rows
        // after it are zero, and its probabilities are the model's packed rows.
        const std::int64_t a = c.frameCount / 8, combined = c.fifo + a, popped = combined - c.fifoAfter;
        for (std::int64_t i = 0; i < c.fifoAfter; ++i) {
            const std::int64_t source = popped + i;
            const float expected = source < c.fifo ? 1000.0f + float(source) : 2000.0f + float(c.lc + source - c.fifo);
            EXPECT_EQ(firstOfRow(state.fifo, i, d), expected) << "FIFO row " << i;
            const std::int64_t packedRow = source < c.fifo ? c.cache + source : c.cache + c.fifo + c.lc + source - c.fifo;
            EXPECT_FLOAT_EQ(firstOfRow(state.fifoPreds, i, n), float(packedRow) / 1000) << "FIFO row " << i;
        }
        EXPECT_TRUE(std::all_of(state.fifo.begin() + c.fifoAfter * d, state.fifo.end(), [](float v) { return v == 0; }));
        if (!c.compressed) {
            for (std::int64_t i = c.cache; i < c.cacheAfter; ++i) {
                const std::int64_t source = i - c.cache;
                const float expected = source < c.fifo ? 1000.0f + float(source) : 2000.0f + float(c.lc + source - c.fifo);
                EXPECT_EQ(firstOfRow(state.spkcache, i, d), expected) << "cache row " << i;
            }
        }
        // The result is the ten-millisecond rows of the chunk's valid core.
        for (std::int64_t f = 0; f < c.frameCount; ++f) {
            EXPECT_FLOAT_EQ(result.probabilities[at(f * n)], float(c.cache + c.fifo + c.lc + f / 8) / 1000);
        }
    }
}

// Compression of a small cache (16 rows: one frame and one silence slot per speaker).
struct Nemotron3CompressionTest : testing::Test {
    Nemotron3Config config = TinyNemotron3Models::smallConfig();
    Nemotron3StateUpdater updater{config, TinyNemotron3Models::silenceEmbedding()};

    // Cache rows 0 … 15 and FIFO rows 16 … 19 are frames whose embedding holds their number;
    // `probability(frame, speaker)` is what the model predicts for them. The chunk adds two
    // frames (20, 21) and pops two, so 18 frames are compressed into 16 rows.
    std::vector<float> compress(float (*probability)(std::int64_t, std::int64_t)) {
        Nemotron3StreamingState state(config);
        for (std::int64_t i = 0; i < 16; ++i) std::fill_n(state.spkcache.begin() + i * d, d, float(i));
        for (std::int64_t i = 0; i < 4; ++i) std::fill_n(state.fifo.begin() + i * d, d, float(16 + i));
        state.spkcacheLength = 16;
        state.fifoLength = 4;
        std::vector<float> embeddings;
        for (std::int64_t j = 0; j < 4; ++j) embeddings.insert(embeddings.end(), d, float(19 + j));  // lc row is 19
        std::vector<float> preds;
        for (std::int64_t r = 0; r < config.packedFrames(); ++r) {
            for (std::int64_t k = 0; k < n; ++k) preds.push_back(r < 22 ? probability(r, k) : 0.0f);
        }
        std::vector<float> highRes(preds.size() * 8, 0.0f);
        updater.update(state, embeddings, 4, preds, highRes, 1, 1);
        EXPECT_EQ(state.spkcacheLength, 16);
        EXPECT_TRUE(state.spkcacheCompressed);
        const auto silence = TinyNemotron3Models::silenceEmbedding();
        std::vector<float> rows;  // frame number per row, -1 for a silence row
        for (std::int64_t j = 0; j < 16; ++j) {
            const auto row = state.spkcache.begin() + j * d;
            const bool isSilence = std::equal(silence.begin(), silence.end(), row);
            rows.push_back(isSilence ? -1.0f : *row);
            if (isSilence) {
                EXPECT_TRUE(std::all_of(state.spkcachePreds.begin() + j * n, state.spkcachePreds.begin() + (j + 1) * n,
                                        [](float p) { return p == 0; }));
            } else {
                EXPECT_EQ(state.spkcachePreds[at(j * n)], probability(std::int64_t(*row), 0));
            }
        }
        return rows;
    }
};

TEST_F(Nemotron3CompressionTest, TiesGoToEarlierFramesAfterTheRecencyAndBoostBonuses) {
    // Speaker 0 speaks in every frame, all equally sure. The two popped frames (16, 17) carry
    // the recency bonus; the boost goes to the first of them; among equal scores the
    // earlier frame wins. Every other speaker keeps only its silence slot.
    const auto rows = compress([](std::int64_t, std::int64_t k) { return k == 0 ? 0.9f : 0.0f; });
    EXPECT_THAT(rows, testing::ElementsAre(0, 1, 2, 3, 4, 5, 16, 17, -1, -1, -1, -1, -1, -1, -1, -1));
}

TEST_F(Nemotron3CompressionTest, BlocksGroupSpeakersAndHalfIsInactive) {
    // Frame f belongs to speaker f % 4 (speakers 4 … 7 silent); speaker 3's probability is
    // exactly 0.5, which counts as silent.
    const auto rows = compress([](std::int64_t f, std::int64_t k) {
        if (k != f % 4) return 0.0f;
        return k == 3 ? 0.5f : 0.9f;
    });
    // Each speaker's block: its best frames in time order, then its silence slot.
    std::vector<std::vector<float>> blocks(1);
    for (float row : rows) {
        if (row < 0) {
            blocks.push_back({});
        } else {
            blocks.back().push_back(row);
        }
    }
    ASSERT_GE(blocks.size(), 9u);
    for (std::int64_t speaker = 0; speaker < 3; ++speaker) {
        SCOPED_TRACE(speaker);
        EXPECT_FALSE(blocks[at(speaker)].empty());
        EXPECT_TRUE(std::is_sorted(blocks[at(speaker)].begin(), blocks[at(speaker)].end()));
        for (float frame : blocks[at(speaker)]) EXPECT_EQ(std::int64_t(frame) % 4, speaker);
    }
    for (std::size_t speaker = 3; speaker < 8; ++speaker) EXPECT_TRUE(blocks[speaker].empty()) << speaker;
}

TEST(Nemotron3StateUpdaterTest, ShortOutputsAndImpossibleContextsFailAndLeaveTheState) {
    const auto& config = Nemotron3Config::fast();
    const Nemotron3StateUpdater updater(config, TinyNemotron3Models::silenceEmbedding());
    const auto before = stateWith(config, 10, 20);
    const Chunk chunk(config, config.packedFrames());
    // The chunk's rows end at packed row 10 + 20 + 9 = 39.
    const std::vector<float> shortPreds(chunk.predictions.begin(), chunk.predictions.begin() + 39 * n - 1);
    const std::vector<float> shortHighRes(chunk.highRes.begin(), chunk.highRes.begin() + 39 * 8 * n - 1);
    const std::vector<float> shortEmbeddings(chunk.embeddings.begin(), chunk.embeddings.begin() + 9 * d - 1);
    struct Case {
        std::span<const float> embeddings, predictions, highRes;
        std::int64_t lc, rc;
        Nemotron3Error::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {chunk.embeddings, shortPreds, chunk.highRes, 0, 4, Nemotron3Error::Kind::inferenceFailed,
         "speaker_preds holds 311 values, expected at least 312"},
        {chunk.embeddings, chunk.predictions, shortHighRes, 0, 4, Nemotron3Error::Kind::inferenceFailed,
         "speaker_preds_10ms holds"},
        {shortEmbeddings, chunk.predictions, chunk.highRes, 0, 4, Nemotron3Error::Kind::inferenceFailed,
         "chunk_pre_encode_embs holds"},
        {chunk.embeddings, chunk.predictions, chunk.highRes, 7, 7, Nemotron3Error::Kind::invalidState,
         "lc 7 and rc 7 exceed the chunk's 13"},
        {chunk.embeddings, chunk.predictions, chunk.highRes, -1, 0, Nemotron3Error::Kind::invalidState, "lc -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto state = before;
        EXPECT_THAT([&] { updater.update(state, c.embeddings, 13, c.predictions, c.highRes, c.lc, c.rc); },
                    ThrowsKind<Nemotron3Error>(c.kind, WhatIs(testing::HasSubstr(c.text))));
        EXPECT_EQ(state, before);
    }
}

}  // namespace
}  // namespace sonwright::nemotron3_state_updater_test
