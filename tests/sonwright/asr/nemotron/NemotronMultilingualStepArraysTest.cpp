// The multilingual recogniser's array helpers on small hand-made arrays (mel cache in and
// out, encoder and projection steps, decoder slices, strided and 16-bit sources, refused
// bounds) and the readings of the level-gate settings.
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MultilingualManagerInspection.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/FunctionModel.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testing::HasSubstr;
using testsupport::arrayOf;
using testsupport::ThrowsKind;
using testsupport::valuesOf;
using testsupport::WhatIs;
using Manager = StreamingNemotronMultilingualAsrManager;
using Values = std::vector<double>;

// [1, bands, frames] with element (b, f) = sign × (10·b + f + 1).
std::shared_ptr<MLMultiArray> mel(std::int64_t bands, std::int64_t frames, double sign = 1) {
    // Values are pushed band by band, so element (b, f) sits at b · frames + f, the order in which
    // the expected lists are written. With zero bands or zero frames nothing is pushed and the
    // array holds no elements.
    Values values;
    for (std::int64_t b = 0; b < bands; ++b) {
        // Each value names its own place: band 1, frame 2 gives 10 + 2 + 1 = 13. A sign of -1
        // marks cache frames, so a mix-up of cache and chunk shows in the output.
        for (std::int64_t f = 0; f < frames; ++f) values.push_back(sign * static_cast<double>(10 * b + f + 1));
    }
    return arrayOf({1, bands, frames}, values);
}

// The cache is written from column 0 and the chunk from column 2 even when the cache is shorter,
// so a chunk's position in the encoder input does not depend on how much was carried over.
TEST(NemotronMultilingualStepArrays, TheEncoderInputIsTheCacheThenTheChunkFromTheCacheColumns) {
    // Two bands, five columns of which the first two carry the cache.
    struct Case {
        const char* name;
        std::shared_ptr<MLMultiArray> cache;
        std::int64_t chunkFrames;
        Values expected;
    };
    // In "a short cache" the one cached frame fills column 0, column 1 stays zero and the chunk
    // takes columns 2 to 4. The long chunk has five frames but three free columns, so its values
    // 4, 5, 14 and 15 are dropped.
    const std::vector<Case> cases{
        {"no cache", nullptr, 3, {0, 0, 1, 2, 3, /**/ 0, 0, 11, 12, 13}},
        {"a short cache", mel(2, 1, -1), 3, {-1, 0, 1, 2, 3, /**/ -11, 0, 11, 12, 13}},
        {"a full cache, long chunk", mel(2, 2, -1), 5, {-1, -2, 1, 2, 3, /**/ -11, -12, 11, 12, 13}},
        {"a short chunk", mel(2, 2, -1), 1, {-1, -2, 1, 0, 0, /**/ -11, -12, 11, 0, 0}},
        {"an empty cache", mel(2, 0), 3, {0, 0, 1, 2, 3, /**/ 0, 0, 11, 12, 13}},
    };
    for (const auto& [name, cache, chunkFrames, expected] : cases) {
        // The last three arguments are the columns of the input, the bands and the columns kept
        // for the cache.
        const auto input = Manager::prependMelCachePure(cache.get(), *mel(2, chunkFrames), 5, 2, 2);
        EXPECT_EQ(input->shape(), (MLMultiArray::Shape{1, 2, 5})) << name;
        EXPECT_EQ(valuesOf(*input), expected) << name;
    }
    // Extra bands of the inputs are not read; no bands at all give an empty input.
    EXPECT_EQ(valuesOf(*Manager::prependMelCachePure(nullptr, *mel(3, 1), 2, 1, 1)), (Values{0, 1}));
    EXPECT_EQ(Manager::prependMelCachePure(nullptr, *mel(0, 3), 5, 0, 2)->count(), 0);
}

TEST(NemotronMultilingualStepArrays, TheCacheIsTheChunksLastFramesReadThroughItsStrides) {
    // Frame-major storage of a [1, 2, 4] mel: element (b, f) at 2·f + b.
    const auto strided = MLMultiArray::make({1, 2, 4}, MLMultiArrayDataType::float32, {8, 1, 2});
    // The loop writes raw storage in the order 1, 11, 2, 12, 3, 13, 4, 14. A reader that took the
    // array for contiguous would return bands mixed together instead of the second case's values.
    for (std::int64_t f = 0; f < 4; ++f) {
        for (std::int64_t b = 0; b < 2; ++b) strided->dataAs<float>()[2 * f + b] = static_cast<float>(10 * b + f + 1);
    }
    struct Case {
        std::shared_ptr<MLMultiArray> chunk;
        std::int64_t preEncodeCache;
        Values expected;
    };
    // With four frames and a cache of two, copying starts at frame 4 - 2 = 2, which gives 3, 4 for
    // band 0 and 13, 14 for band 1. A chunk with fewer frames than asked for gives a shorter
    // cache, not a padded one.
    const std::vector<Case> cases{
        {mel(2, 4), 2, {3, 4, 13, 14}},
        {strided, 3, {2, 3, 4, 12, 13, 14}},
        {mel(2, 1), 2, {1, 11}},  // T ≤ preEncodeCache: the whole mel
        {mel(2, 0), 2, {}},
    };
    for (const auto& [chunk, preEncodeCache, expected] : cases) {
        const auto cache = Manager::extractMelCachePure(*chunk, 2, preEncodeCache);
        EXPECT_EQ(valuesOf(*cache), expected);
        // Both bands have equally many values, so the expected frame count is half the list, and 0
        // for the empty mel.
        EXPECT_EQ(cache->shape()[2], static_cast<std::int64_t>(expected.size()) / 2);
    }

    // The recogniser's forms use its cache and configuration.
    Manager manager;
    auto& f = testing_inspection::fieldsOf(manager);
    // These fields must be set before the two member forms run, because those take the bands, the
    // columns and the cache length from the configuration instead of from arguments.
    f.config.melFeatures = 2;
    f.config.totalMelFrames = 5;
    f.config.preEncodeCache = 2;
    // The last two of the four frames, 3, 4 and 13, 14, become the stored cache that
    // prependMelCache() reads in the next statement.
    f.stream.melCache = manager.extractMelCache(*mel(2, 4));
    EXPECT_EQ(valuesOf(*manager.prependMelCache(*mel(2, 3))), (Values{3, 4, 1, 2, 3, 13, 14, 11, 12, 13}));
}

TEST(NemotronMultilingualStepArrays, StepsTakeOneFrameFromEitherLayoutAndWidenHalves) {
    // "encoded" [1, D = 3, T = 2], channel-major; "encoder_proj" [1, T = 2, D = 3], time-major.
    const Values channelMajor{1, 2, 3, 4, 5, 6};
    // Small whole numbers are exact in 16 bits, so both element types must give identical results.
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
        const auto encoded = arrayOf({1, 3, 2}, channelMajor, type);
        const auto projection = arrayOf({1, 2, 3}, channelMajor, type);
        const auto step = Manager::extractEncoderStep(*encoded, 1);
        EXPECT_EQ(step->shape(), (MLMultiArray::Shape{1, 3, 1}));
        // The rows are (1, 2), (3, 4), (5, 6), one per channel, so frame 1 takes the second value
        // of each. The same six numbers read time-major have the rows (1, 2, 3) and (4, 5, 6), and
        // frame 1 is the whole second row.
        EXPECT_EQ(valuesOf(*step), (Values{2, 4, 6}));
        const auto projected = Manager::extractEncoderProjStep(*projection, 1);
        EXPECT_EQ(projected->shape(), (MLMultiArray::Shape{1, 1, 3}));
        EXPECT_EQ(valuesOf(*projected), (Values{4, 5, 6}));

        // A buffer wider than the frame keeps its tail.
        const auto buffer = arrayOf({1, 4, 1}, {9, 9, 9, 9});
        Manager::fillEncoderStep(*buffer, *encoded, 0);
        EXPECT_EQ(valuesOf(*buffer), (Values{1, 3, 5, 9}));
        // The buffer still holds the encoder step here, so the result also shows that a later fill
        // overwrites the first three entries.
        Manager::fillEncoderProjStep(*buffer, *projection, 0);
        EXPECT_EQ(valuesOf(*buffer), (Values{1, 2, 3, 9}));

        const auto decoderOut = arrayOf({1, 3, 2}, channelMajor, type);
        // The decoder slice is frame 0 of a channel-major array, even when a second frame is
        // present.
        EXPECT_EQ(valuesOf(*Manager::sliceDecoderOutput(*decoderOut)), (Values{1, 3, 5}));
    }
    EXPECT_EQ(Manager::extractEncoderStep(*arrayOf({1, 0, 2}, {}), 1)->count(), 0) << "D = 0";
}

TEST(NemotronMultilingualStepArrays, NothingIsReadOrWrittenOutsideTheArrays) {
    const auto encoded = arrayOf({1, 3, 2}, {1, 2, 3, 4, 5, 6});
    const auto projection = arrayOf({1, 2, 3}, {1, 2, 3, 4, 5, 6});
    const auto narrow = arrayOf({1, 2, 1}, {0, 0});
    const auto cacheFrames = mel(2, 3);
    using Call = std::function<void()>;
    // Each call breaks one rule, and the text beside it is the part of the message that tells
    // which rule was checked.
    const std::vector<std::pair<Call, std::string>> cases{
        {[&] { Manager::prependMelCachePure(cacheFrames.get(), *mel(2, 3), 5, 2, 2); }, "mel cache has 3 frames"},
        {[&] { Manager::prependMelCachePure(nullptr, *mel(2, 3), 5, 2, 6); }, "cannot carry 6 cache frames"},
        {[&] { Manager::prependMelCachePure(nullptr, *mel(1, 3), 5, 2, 2); }, "chunk's mel has 1 bands"},
        {[&] {
             // The mel helpers take 32-bit floats alone, unlike the step helpers, which also widen
             // 16-bit ones.
             Manager::extractMelCachePure(*arrayOf({1, 2, 2}, {1, 2, 3, 4}, MLMultiArrayDataType::float16), 2, 2);
         },
         "expected 32-bit floats"},
        {[&] {
             Manager::extractMelCachePure(*arrayOf({2, 2}, {1, 2, 3, 4}), 2, 2);
         },
         "must be [1, A, B]"},
        {[&] { Manager::extractEncoderStep(*encoded, 2); }, "Frame 2 is outside the 2 frames of encoded"},
        {[&] { Manager::extractEncoderProjStep(*projection, -1); }, "Frame -1 is outside the 2 frames of encoder_proj"},
        {[&] { Manager::fillEncoderStep(*narrow, *encoded, 0); }, "encoder step buffer"},
        {[&] { Manager::fillEncoderProjStep(*narrow, *projection, 0); }, "projection step buffer"},
        {[&] {
             Manager::extractEncoderStep(*arrayOf({1, 3, 1}, {1, 2, 3}, MLMultiArrayDataType::int32), 0);
         },
         "expected 32- or 16-bit floats"},
        {[&] {
             Manager::sliceDecoderOutput(*arrayOf({1, 3, 0}, {}));
         },
         "0 frames of decoder_out"},
    };
    for (const auto& [call, named] : cases) {
        EXPECT_THAT(call, ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr(named)))) << named;
    }
    // Both refused fills share this array of two entries, too few for the three channels, so the
    // size check has to come before the first write.
    EXPECT_EQ(valuesOf(*narrow), (Values{0, 0})) << "a refused fill writes nothing";
}

TEST(NemotronMultilingualStepArrays, LevelGateSettingsAcceptOnlyAWholeNumberInRange) {
    // A threshold counts when it lies strictly between 0 and 1 and the whole text is a number;
    // anything else reads as 0, including a value with a space around it or a decimal comma.
    const std::vector<std::pair<std::optional<std::string>, float>> thresholds{
        {"0.01", 0.01f}, {"1e-3", 0.001f}, {"+0.5", 0.5f}, {std::nullopt, 0}, {"", 0},    {"1", 0},   {"0", 0},
        {"-0.5", 0},     {"1.5", 0},       {" 0.5", 0},    {"0.5 ", 0},       {"abc", 0}, {"nan", 0}, {"0,5", 0},
    };
    for (const auto& [text, expected] : thresholds) {
        EXPECT_EQ(Manager::parseVadRmsThreshold(text), expected) << text.value_or("absent");
    }
    // A count needs to be at least 1, and the fallback is 2, not 0. The twenty-digit number does
    // not fit 64 bits and falls back as well instead of being clamped.
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> hangovers{
        {"3", 3},   {"+3", 3}, {"1", 1},  {std::nullopt, 2}, {"0", 2},   {"-1", 2},
        {"2.5", 2}, {"", 2},   {" 3", 2}, {"3 ", 2},         {"+-3", 2}, {"99999999999999999999", 2},
    };
    for (const auto& [text, expected] : hangovers) {
        EXPECT_EQ(Manager::parseVadHangoverChunks(text), expected) << text.value_or("absent");
    }
}

}  // namespace
}  // namespace sonwright
