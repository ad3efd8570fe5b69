/*
 * Draws thousands of values from seeded random operations and checks the samples against the
 * requested distributions. One program holding four draws is predicted twice through runProgram;
 * the first result feeds the statistics and range checks, and its uniform draw is also compared
 * element by element with the second. The seeds are fixed in the program text, while the sample
 * shape and the class probabilities arrive as inputs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "OpHarness.hpp"

using namespace testsupport;

namespace {

TEST(RandomOps, SeededDrawsRepeatAndFollowTheirDistribution) {
    const std::string body = R"(
            tensor<fp32, [4000]> u = random_uniform(high = fp32(3), low = fp32(1), seed = int32(7), shape = s)[name = string("u")];
            tensor<fp32, [4000]> n = random_normal(mean = fp32(2), seed = int32(8), shape = s, stddev = fp32(0.5))[name = string("n")];
            tensor<fp32, [4000]> b = random_bernoulli(prob = fp32(0.25), seed = int32(9), shape = s)[name = string("b")];
            tensor<fp32, [2, 50]> c = random_categorical(mode = string("probs"), seed = int32(10), size = int32(50), x = p)[name = string("c")];)";
    const NamedTensors inputs{{"s", coreml::Tensor::fromInts({1}, std::vector<std::int32_t>{4000})},
                              {"p", coreml::Tensor::fromFloats({2, 3}, std::vector<float>{0, 1, 0, 0.5, 0, 0.5})}};
    const auto first = runProgram(inputs, body, {"u", "n", "b", "c"});
    const auto second = runProgram(inputs, body, {"u", "n", "b", "c"});
    // Divides by the full count, not by one less. For the uniform draw the mean has a standard
    // error of (2/√12)/√4000 ≈ 0.009, far inside 0.05.
    const auto stats = [](const coreml::Tensor& t) {
        double mean = 0, sq = 0;
        for (std::int64_t k = 0; k < t.count(); ++k) mean += t.f()[k];
        mean /= static_cast<double>(t.count());
        for (std::int64_t k = 0; k < t.count(); ++k) sq += (t.f()[k] - mean) * (t.f()[k] - mean);
        return std::make_pair(mean, std::sqrt(sq / static_cast<double>(t.count())));
    };
    EXPECT_NEAR(stats(first.at("u")).first, 2.0, 0.05);
    EXPECT_NEAR(stats(first.at("n")).first, 2.0, 0.05);
    EXPECT_NEAR(stats(first.at("n")).second, 0.5, 0.05);
    // The standard error is √(0.25·0.75/4000) ≈ 0.007, so 0.03 leaves more than four of them.
    EXPECT_NEAR(stats(first.at("b")).first, 0.25, 0.03);
    for (std::int64_t k = 0; k < 4000; ++k) {
        ASSERT_GE(first.at("u").f()[k], 1.0f);
        ASSERT_LT(first.at("u").f()[k], 3.0f);
        ASSERT_EQ(first.at("u").f()[k], second.at("u").f()[k]);
    }
    for (std::int64_t k = 0; k < 50; ++k) {
        EXPECT_EQ(first.at("c").f()[k], 1.0f);                                       // only class 1 has mass
        // Row 1 starts at flat index 50, and its middle class has probability 0.
        EXPECT_TRUE(first.at("c").f()[50 + k] == 0.0f || first.at("c").f()[50 + k] == 2.0f);
    }
}

}  // namespace
