// StyleTTS2's constants, error texts, noise source, diffusion schedule, the arithmetic between
// its model stages and the multi-array conversions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"
#include "sonwright/tts/styletts2/StyleTTS2GlueOps.hpp"
#include "sonwright/tts/styletts2/StyleTTS2MultiArray.hpp"
#include "sonwright/tts/styletts2/StyleTTS2NoiseSource.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using Kind = StyleTTS2Error::Kind;
using testsupport::ThrowsKind;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(StyleTTS2ErrorTest, EveryCaseDescribesItself) {
    // `textTooLong` is given both numbers, but `noBucketAvailable` takes only the token count and
    // fills in the largest bucket, 256, by itself.
    const std::vector<std::pair<StyleTTS2Error, std::string>> cases = {
        {StyleTTS2Error::modelFileNotFound("Decoder.mlmodelc"), "StyleTTS2 model file not found: Decoder.mlmodelc"},
        {StyleTTS2Error::corruptedModel("BERT", "bad blob"), "StyleTTS2 model appears corrupted: BERT (bad blob)"},
        {StyleTTS2Error::downloadFailed("offline"), "StyleTTS2 download failed: offline"},
        {StyleTTS2Error::unsupportedReferenceAudio("empty"), "StyleTTS2 reference audio could not be loaded: empty"},
        {StyleTTS2Error::textTooLong(300, 256), "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(1000), "No StyleTTS2 token-axis bucket fits 1000 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("xyz"), "StyleTTS2 phonemization failed: xyz"},
        {StyleTTS2Error::inferenceFailed("decoder", "no output"), "StyleTTS2 decoder inference failed: no output"},
        {StyleTTS2Error::invalidTensorShape("style", "[1, 256]", "[1, 12]"),
         "StyleTTS2 style tensor shape mismatch: expected [1, 256], got [1, 12]"},
        {StyleTTS2Error::notInitialized(), "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (const auto& [error, description] : cases) EXPECT_EQ(error.what(), description);
    // 255 characters of one id each, together with the leading pad id, fill the largest bucket of
    // 256 tokens exactly.
    EXPECT_EQ(StyleTTS2Constants::maxPhonemeChunkChars(), 255);
}

TEST(StyleTTS2NoiseSourceTest, SeedsGiveTheirFixedSequences) {
    // From noise_golden.py beside this test, an independent rendering of the generator.
    StyleTTS2NoiseSource seed42(42);
    // The comparison is exact, so a change in the order of the draws or in the rounding to float
    // shows up here.
    EXPECT_THAT(seed42.nextGaussianArray(4), ElementsAre(0.41471976F, -0.891886234F, 1.72959304F, 0.545620441F));
    StyleTTS2NoiseSource zero(0);
    StyleTTS2NoiseSource fixed(0xdeadbeefcafebabeULL);
    // Both generators must give this one sequence, because seed 0 is replaced by the fixed default
    // seed.
    const std::vector<float> expected = {-0.538382828F, 0.871572435F, -0.178760499F, -2.53005052F};
    EXPECT_EQ(zero.nextGaussianArray(4), expected);
    EXPECT_EQ(fixed.nextGaussianArray(4), expected);

    StyleTTS2NoiseSource byCalls(7);
    StyleTTS2NoiseSource byArray(7);
    // A braced list evaluates its elements from left to right, so the three draws are stored in
    // the order they were made.
    const std::vector<float> calls = {byCalls.nextGaussian(), byCalls.nextGaussian(), byCalls.nextGaussian()};
    EXPECT_EQ(byArray.nextGaussianArray(3), calls);
    // Equal states show that the array form uses up exactly as much of the stream as the single
    // calls do, so the two can be mixed without changing later values. Asking for zero values,
    // below, must not advance the state.
    EXPECT_EQ(byArray.state, byCalls.state);
    EXPECT_TRUE(byArray.nextGaussianArray(0).empty());
    EXPECT_EQ(byArray.state, byCalls.state);
}

TEST(StyleTTS2NoiseSourceTest, AZeroUniformStaysFinite) {
    // The state whose next output is 0 (SplitMix64's mix is a bijection with 0 ↦ 0).
    StyleTTS2NoiseSource source(1);
    // The generator adds this constant to its state before mixing. Starting from its negative, the
    // unsigned sum wraps to 0, and the mix turns that into a uniform of exactly 0.
    source.state = 0 - 0x9E3779B97F4A7C15ULL;
    const float value = source.nextGaussian();
    // The second uniform comes from the state that follows 0.
    const double u2 = SplitMix64(0).nextUniform();
    // The logarithm of 0 would be minus infinity, so the first uniform is raised to the smallest
    // normal double. The radius then comes to about 37.6, large but finite, and the cosine of the
    // second uniform scales it.
    const double expected = std::sqrt(-2.0 * std::log(2.2250738585072014e-308)) * std::cos(2.0 * M_PI * u2);
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_FLOAT_EQ(value, static_cast<float>(expected));
}

TEST(StyleTTS2DiffusionScheduleTest, KarrasSigmasRunFromMaxToMinThenZero) {
    // Five steps give six values, because a final 0 follows the five computed ones. The arguments
    // after the step count are the smallest sigma, the largest sigma and the exponent of the
    // curve.
    const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(5, 0.0001, 3, 9);
    ASSERT_EQ(sigmas.size(), 6U);
    EXPECT_NEAR(sigmas[0], 3.0, 1e-12);
    EXPECT_NEAR(sigmas[4], 0.0001, 1e-15);
    EXPECT_EQ(sigmas[5], 0.0);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_LT(sigmas[i], sigmas[i - 1]);
    // The schedule places step i at i / (n - 1) between its two ends, so a single step would
    // divide by zero and is refused.
    EXPECT_THAT([] { StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.0001, 3, 9); },
                ThrowsKind<StyleTTS2Error>(Kind::invalidTensorShape));
}

// The inverse of the sigmoid, so a row can be written as the probability it should produce. It
// needs a probability strictly between 0 and 1, as the ends give infinities.
float logit(double probability) { return static_cast<float>(std::log(probability / (1.0 - probability))); }

// Packs one row per token into a [1, tokens, columns] array. There must be at least one row, and
// all rows need the length of the first, since that length sets the last dimension.
std::shared_ptr<coreml::MLMultiArray> logits(const std::vector<std::vector<float>>& rows) {
    std::vector<float> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    return StyleTTS2MultiArray::makeFloat32(
        flat, {1, static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(rows.front().size())});
}

TEST(StyleTTS2GlueOpsTest, DurationsRoundTheSigmoidSums) {
    const float half = 0.0F;  // sigmoid 0.5 exactly
    const float off = -100.0F;  // sigmoid ≈ 0
    // Each token's sigmoids are added up, rounded and then raised to at least 1. The sums 0.49 and
    // 0.2 would round to 0, which would leave the token without a frame.
    const auto array = logits({
        {logit(0.49), off, off},   // 0.49 → 1
        {half, off, off},          // 0.5 → 1 (half away from zero)
        {half, half, half},        // 1.5 → 2
        {half, half, half},        // 1.5 → 2, twice: rows are independent
        {logit(0.51), 100.0F, 100.0F},  // 2.51 → 3
        {logit(0.2), off, off},    // 0.2 → 1
    });
    EXPECT_THAT(StyleTTS2GlueOps::roundDurations(*array), ElementsAre(1, 1, 2, 2, 3, 1));
}

TEST(StyleTTS2GlueOpsTest, DurationsReadStridedLogitsLikeDenseOnes) {
    const std::vector<std::vector<float>> rows = {{-1, 2, 0.5F}, {3, 3, -3}};
    // The same [1, 2, 3] values stored column-major: strides [6, 1, 2].
    auto strided = coreml::MLMultiArray::make({1, 2, 3}, coreml::MLMultiArrayDataType::float32, {6, 1, 2});
    // Values are written by logical index, so `setValue` applies the strides: element (0, i, j)
    // lands at offset i + 2j. The buffer then holds -1, 3, 2, 3, 0.5, -3, unlike the dense copy,
    // which stores row after row.
    for (std::int64_t i = 0; i < 2; ++i) {
        for (std::int64_t j = 0; j < 3; ++j) strided->setValue({0, i, j}, rows[i][j]);
    }
    EXPECT_EQ(StyleTTS2GlueOps::roundDurations(*strided), StyleTTS2GlueOps::roundDurations(*logits(rows)));
    // The first row sums to about 0.27 + 0.88 + 0.62 = 1.77 and the second to 0.95 + 0.95 + 0.05 =
    // 1.95, so both round to 2.
    EXPECT_THAT(StyleTTS2GlueOps::roundDurations(*strided), ElementsAre(2, 2));
}

TEST(StyleTTS2GlueOpsTest, BadLogitsAreRefused) {
    const auto flat = StyleTTS2MultiArray::makeFloat32(std::vector<float>(12, 0.0F), {1, 12});
    EXPECT_THAT([&] { StyleTTS2GlueOps::roundDurations(*flat); },
                ThrowsKind<StyleTTS2Error>(Kind::invalidTensorShape,
                                           testsupport::WhatIs("StyleTTS2 duration_logits tensor shape mismatch: "
                                                               "expected [1, T, C], got [1, 12]")));
    // The shape [1, 2, 1] is valid here and only the value is bad, so the error is an inference
    // failure and not a shape mismatch. A NaN sum has no frame count to round to.
    const auto nan = logits({{0.0F}, {std::numeric_limits<float>::quiet_NaN()}});
    EXPECT_THAT([&] { StyleTTS2GlueOps::roundDurations(*nan); },
                ThrowsKind<StyleTTS2Error>(Kind::inferenceFailed, testsupport::WhatIs(HasSubstr("StyleTTS2 duration inference"))));
}

TEST(StyleTTS2GlueOpsTest, AlignmentGivesEachTokenItsRun) {
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix({2, 0, 3});
    EXPECT_EQ(alignment.totalFrames, 5);
    // Rows are tokens and columns are frames, stored row by row. Token 0 takes frames 0 and 1,
    // token 1 has duration 0 and an empty row, and token 2 starts where token 0 ended.
    EXPECT_THAT(alignment.matrix, ElementsAre(1, 1, 0, 0, 0,  //
                                              0, 0, 0, 0, 0,  //
                                              0, 0, 1, 1, 1));
    EXPECT_TRUE(StyleTTS2GlueOps::buildAlignmentMatrix({}).matrix.empty());
    // A negative duration would move the start of the following runs backwards, so it is refused,
    // and the message names both the value and the token.
    EXPECT_THAT([] { StyleTTS2GlueOps::buildAlignmentMatrix({2, -1}); },
                ThrowsKind<StyleTTS2Error>(Kind::invalidTensorShape, testsupport::WhatIs(HasSubstr("-1 at token 1"))));
}

TEST(StyleTTS2GlueOpsTest, AlignedProductMatchesADoublePrecisionProduct) {
    const std::int64_t channels = 7;
    const std::int64_t tokens = 5;
    std::vector<float> features(channels * tokens);
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = std::sin(0.37F * static_cast<float>(i)) * 3.0F;
    // The durations add up to 10 frames and include a token with none, so its column of features
    // must not appear in the product.
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix({1, 3, 0, 2, 4});
    const auto product = StyleTTS2GlueOps::matmulAligned(features, channels, tokens, alignment.matrix,
                                                         alignment.totalFrames);
    ASSERT_EQ(product.size(), static_cast<std::size_t>(channels * alignment.totalFrames));
    for (std::int64_t c = 0; c < channels; ++c) {
        for (std::int64_t f = 0; f < alignment.totalFrames; ++f) {
            double expected = 0;
            for (std::int64_t k = 0; k < tokens; ++k) {
                // Features are indexed by channel and then token, the alignment by token and then
                // frame, and the product by channel and then frame. Summing in double gives a
                // reference with far less rounding than the float result.
                expected += static_cast<double>(features[c * tokens + k]) * alignment.matrix[k * alignment.totalFrames + f];
            }
            EXPECT_NEAR(product[c * alignment.totalFrames + f], expected, 1e-5) << c << ", " << f;
        }
    }
    // With no tokens the sum over them is empty, so the result is 3 × 2 zeros and not an error.
    EXPECT_THAT(StyleTTS2GlueOps::matmulAligned({}, 3, 0, {}, 2), ElementsAre(0, 0, 0, 0, 0, 0));
    // Claiming six tokens calls for 7 × 6 = 42 features where only 35 exist, and for 60 alignment
    // entries where there are 50.
    EXPECT_THAT([&] { StyleTTS2GlueOps::matmulAligned(features, channels, tokens + 1, alignment.matrix, 10); },
                ThrowsKind<StyleTTS2Error>(Kind::invalidTensorShape, testsupport::WhatIs(HasSubstr("matmulAligned"))));
}

TEST(StyleTTS2GlueOpsTest, TransposeAndShiftMoveValuesWhereExpected) {
    // The two rows 1, 2, 3 and 4, 5, 6 become three rows of two, so the values are read column by
    // column.
    EXPECT_THAT(StyleTTS2GlueOps::transposeLast2D({1, 2, 3, 4, 5, 6}, 2, 3), ElementsAre(1, 4, 2, 5, 3, 6));
    EXPECT_THAT(StyleTTS2GlueOps::hifiganShift({1, 2, 3}, 1, 3), ElementsAre(1, 1, 2));
    // Each channel shifts within its own row: the second starts with its own first value, 4, and
    // not with the 3 that ends the first row.
    EXPECT_THAT(StyleTTS2GlueOps::hifiganShift({1, 2, 3, 4, 5, 6}, 2, 3), ElementsAre(1, 1, 2, 4, 4, 5));
    EXPECT_THAT(StyleTTS2GlueOps::hifiganShift({9}, 1, 1), ElementsAre(9));
    EXPECT_THAT([] { StyleTTS2GlueOps::transposeLast2D({1, 2, 3}, 2, 2); },
                ThrowsKind<StyleTTS2Error>(Kind::invalidTensorShape));
    // The element count matches 2 × 0, but a channel without frames has no first value to repeat,
    // so this is refused.
    EXPECT_THAT([] { StyleTTS2GlueOps::hifiganShift({}, 2, 0); }, ThrowsKind<StyleTTS2Error>(Kind::invalidTensorShape));
}

TEST(StyleTTS2GlueOpsTest, BlendWeighsEachHalfByItsOwnFactor) {
    std::vector<float> predicted(256);
    std::vector<float> reference(256);
    for (int i = 0; i < 256; ++i) {
        predicted[i] = static_cast<float>(i);
        // The offset of 1000 keeps the two sources far apart, so a swapped source or weight cannot
        // pass by chance.
        reference[i] = 1000.0F + static_cast<float>(i);
    }
    struct Case {
        float alpha, beta;
    };
    for (const auto [alpha, beta] : {Case{0.3F, 0.7F}, Case{0.0F, 1.0F}}) {
        const auto blended = StyleTTS2GlueOps::blendStyle(predicted, reference, alpha, beta);
        ASSERT_EQ(blended.ref128.size(), 128U);
        ASSERT_EQ(blended.s128.size(), 128U);
        for (int i : {0, 57, 127}) {
            // `alpha` weighs the first 128 entries and `beta` the last 128, and both are the share
            // of the predicted style. The indices 0, 57 and 127 cover both ends of each half.
            EXPECT_FLOAT_EQ(blended.ref128[i], alpha * predicted[i] + (1 - alpha) * reference[i]);
            EXPECT_FLOAT_EQ(blended.s128[i], beta * predicted[128 + i] + (1 - beta) * reference[128 + i]);
        }
    }
    const auto extremes = StyleTTS2GlueOps::blendStyle(predicted, reference, 0.0F, 1.0F);
    // Weights of 0 and 1 must return one source unchanged, so these checks are exact. Entry 5 of
    // the second half is entry 128 + 5 = 133 of the full style.
    EXPECT_EQ(extremes.ref128[5], reference[5]);
    EXPECT_EQ(extremes.s128[5], predicted[133]);
    EXPECT_THAT([&] { StyleTTS2GlueOps::blendStyle(std::vector<float>(255), reference, 0.3F, 0.7F); },
                ThrowsKind<StyleTTS2Error>(Kind::invalidTensorShape, testsupport::WhatIs(HasSubstr("255 values"))));
}

TEST(StyleTTS2MultiArrayTest, ArraysRoundTripThroughEveryElementType) {
    const auto floats = StyleTTS2MultiArray::makeFloat32({1.5F, -2, 3, 4, 5, 6}, {1, 2, 3});
    EXPECT_THAT(StyleTTS2MultiArray::shape(*floats), ElementsAre(1, 2, 3));
    EXPECT_THAT(StyleTTS2MultiArray::extractFloats(*floats), ElementsAre(1.5F, -2, 3, 4, 5, 6));
    const auto ints = StyleTTS2MultiArray::makeInt32({7, -8}, {2});
    EXPECT_EQ(ints->dataType(), coreml::MLMultiArrayDataType::int32);
    EXPECT_THAT(StyleTTS2MultiArray::extractFloats(*ints), ElementsAre(7, -8));
    // An empty shape has an element count of 1, the product of no dimensions, so it takes exactly
    // one value.
    EXPECT_THAT(StyleTTS2MultiArray::extractFloats(*StyleTTS2MultiArray::makeFloat32({4}, {})), ElementsAre(4));
    // The sample values are small and exactly representable in half precision, so converting them
    // and reading them back as floats loses nothing.
    for (const auto type : {coreml::MLMultiArrayDataType::float16, coreml::MLMultiArrayDataType::float64}) {
        const auto converted = coreml::MLMultiArray::makeCopy(*floats, type);
        EXPECT_THAT(StyleTTS2MultiArray::extractFloats(*converted), ElementsAre(1.5F, -2, 3, 4, 5, 6));
    }
    EXPECT_THAT([] { StyleTTS2MultiArray::makeFloat32({1, 2, 3}, {2, 2}); },
                ThrowsKind<StyleTTS2Error>(Kind::invalidTensorShape, testsupport::WhatIs(HasSubstr("makeFloat32"))));
    // A negative dimension is refused as a shape error of its own kind, before it could be turned
    // into a huge unsigned element count.
    EXPECT_THAT([] { StyleTTS2MultiArray::makeInt32({1}, {-1}); }, ThrowsKind<StyleTTS2Error>(Kind::invalidTensorShape));
}

}  // namespace
}  // namespace sonwright
