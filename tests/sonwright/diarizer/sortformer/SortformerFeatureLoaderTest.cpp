/*
 * Checks how a recording's mel frames are cut into chunks, each advancing by 48 frames and
 * carrying up to 8 frames before it and 56 after. The features of the whole recording are there
 * after construction, and next() then walks through them until a chunk's look-ahead is incomplete.
 */
#include "sonwright/diarizer/sortformer/SortformerFeatureLoader.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "sonwright/shared/AudioMelSpectrogram.hpp"

namespace sonwright {
namespace {

// Samples whose centred spectrogram has exactly `frames` frames: N / 160 + 1 frames.
std::vector<float> samplesForFrames(std::int64_t frames) {
    std::vector<float> samples(static_cast<std::size_t>((frames - 1) * 160));
    // A fixed pattern between -0.5 and 0.5, so the signal varies but each run sees the same one.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>((i * 37) % 11) - 0.5f;
    return samples;
}

TEST(SortformerFeatureLoader, CutsAChunkOnlyWhenItsLookAheadHasArrived) {
    const auto& config = SortformerConfig::defaultConfig();
    SortformerFeatureLoader tooShort(config, samplesForFrames(100));
    EXPECT_EQ(tooShort.featLength, 100);
    EXPECT_FALSE(tooShort.next()) << "the first chunk needs frames 0 to 103";

    const auto samples = samplesForFrames(104);
    SortformerFeatureLoader loader(config, samples);
    ASSERT_EQ(loader.featLength, 104);
    EXPECT_EQ(loader.numChunks, 1);
    const auto first = loader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->leftOffset, 0);
    EXPECT_EQ(first->chunkLength, 104);
    EXPECT_EQ(first->rightOffset, 56);
    EXPECT_EQ(first->chunkFeatures, loader.featSeq);
    EXPECT_FALSE(loader.next()) << "the second chunk would need frames up to 151";
    // The refused call has already moved endFeat to the end of the second chunk, 2 * 48.
    EXPECT_EQ(loader.endFeat, 96);

    // The features are the Sortformer front end's centred spectrogram of the recording.
    const auto mel = SortformerFeatureLoader::makeMelSpectrogram()->computeFlatTransposed(samples, 0.0f);
    EXPECT_EQ(loader.featSeq, mel.mel);
}

TEST(SortformerFeatureLoader, LaterChunksCarryTheFullLeftContext) {
    SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), samplesForFrames(300));
    std::vector<std::int64_t> lefts, lengths;
    std::int64_t expectedStart = 0;
    while (auto chunk = loader.next()) {
        lefts.push_back(chunk->leftOffset);
        lengths.push_back(chunk->chunkLength);
        const auto firstFrame = expectedStart - chunk->leftOffset;
        // For the second chunk this is frame 48 - 8 = 40, which starts at value 40 * 128 = 5120 of
        // the flat array.
        EXPECT_EQ(chunk->chunkFeatures.front(), loader.featSeq[static_cast<std::size_t>(firstFrame * 128)]);
        expectedStart += 48;
    }
    EXPECT_EQ(lefts, (std::vector<std::int64_t>{0, 8, 8, 8, 8}));
    EXPECT_EQ(lengths, (std::vector<std::int64_t>{104, 112, 112, 112, 112}));
    EXPECT_EQ(loader.numChunks, (300 - 56) / 48);

    // 50 frames are fewer than the look-ahead alone, and 50 - 56 must not lead to a negative
    // count.
    SortformerFeatureLoader tiny(SortformerConfig::defaultConfig(), samplesForFrames(50));
    EXPECT_EQ(tiny.numChunks, 0);
}

}  // namespace
}  // namespace sonwright
