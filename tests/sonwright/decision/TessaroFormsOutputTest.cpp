/*
 * Checks how two raw rows of 32 floats and an option count become a decision. The constructor
 * validates sizes and values, keeps the entries of the given options, takes a softmax of their
 * logits and selects the best index. Raw probabilities are validated and passed on, but neither
 * the softmax nor the choice uses them. Bad rows end in one error kind, told apart by message.
 */
#include "sonwright/decision/TessaroFormsOutput.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "sonwright/decision/TessaroFormsError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;
using testsupport::WhatIs;

// Pads to the 32 slots the constructor requires; more than 32 leading values would write past the
// end.
std::vector<float> slots(std::initializer_list<float> leading) {
    std::vector<float> values(32, 0.0f);
    std::copy(leading.begin(), leading.end(), values.begin());
    return values;
}

TEST(TessaroFormsOutput, TakesTheSoftmaxOfTheGivenOptionsLogitsAndTheLowestBestIndex) {
    // With a count of 3 the fourth logit is left out. The raw row favours option 0, yet the logits
    // decide.
    const TessaroFormsOutput output(slots({1, 3, 3, 0}), slots({0.5f, 0.1f, 0.1f}), 3);
    EXPECT_EQ(output.selectedIndex, 1);  // options 1 and 2 tie
    EXPECT_EQ(output.logits, (std::vector<float>{1, 3, 3}));
    EXPECT_EQ(output.rawProbabilities, (std::vector<float>{0.5f, 0.1f, 0.1f}));
    // Each logit is taken relative to the maximum 3, giving e^-2, 1 and 1. The sum is about 2.135,
    // so the results are about 0.063, 0.468 and 0.468.
    const double sum = 2 * std::exp(0.0) + std::exp(-2.0);
    EXPECT_EQ(output.probabilities, (std::vector<float>{static_cast<float>(std::exp(-2.0) / sum),
                                                        static_cast<float>(1 / sum), static_cast<float>(1 / sum)}));
    EXPECT_NEAR(std::accumulate(output.probabilities.begin(), output.probabilities.end(), 0.0), 1.0, 1e-6);
}

TEST(TessaroFormsOutput, RefusesOutputsThatCannotBeBelieved) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    auto onSlot5 = slots({0.5f, 0.5f});
    onSlot5[5] = 0.01f;
    // Negative zero compares equal to zero, so it counts as no mass on a padding slot and is not
    // below the lower bound.
    auto negativeZero = slots({0.5f, 0.5f});
    negativeZero[5] = -0.0f;
    // Finiteness is checked on padding too: the NaN sits on slot 30 with two options. Infinity is
    // also above 1 but gets the nonfinite message, so that check comes before the range check.
    const struct {
        const char* name;
        std::vector<float> logits;
        std::vector<float> raw;
        std::int64_t count;
        const char* message;  // none: accepted
    } cases[] = {
        {"one option", slots({}), slots({}), 1, "Unexpected output size"},
        {"33 options", slots({}), slots({}), 33, "Unexpected output size"},
        {"31 logits", std::vector<float>(31), slots({}), 2, "Unexpected output size"},
        {"a NaN logit on a padding slot", [&] { auto v = slots({}); v[30] = nan; return v; }(), slots({}), 2,
         "Model outputs contain a nonfinite value"},
        {"an infinite probability", slots({}), slots({infinity}), 2, "Model outputs contain a nonfinite value"},
        {"a raw probability above 1", slots({}), slots({1.5f}), 2, "Probabilities must be between zero and one"},
        {"a negative raw probability", slots({}), slots({-0.1f}), 2, "Probabilities must be between zero and one"},
        {"probability on slot 5 of 3 options", slots({}), onSlot5, 3, "Padded options received probability mass"},
        {"a negative zero on a padding slot", slots({}), negativeZero, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decode = [&] { TessaroFormsOutput(c.logits, c.raw, c.count); };
        if (c.message) {
            EXPECT_THAT(decode, ThrowsKind<TessaroFormsError>(TessaroFormsError::Kind::invalidOutput,
                                                              WhatIs(std::string("Invalid TESSARO-FORMS output: ") + c.message)));
        } else {
            EXPECT_NO_THROW(decode());
        }
    }
}

}  // namespace
}  // namespace sonwright
