/*
 * Checks the choice between three decodes of the same audio, called plans A, B and C. Measuring
 * reduces the token lists to counts, mean confidences, count ratios against A and the share of A's
 * tokens that C confirms; deciding works from these numbers alone, with A as the fallback. The
 * tests build the numbers by hand to probe each limit, then measure small token lists and check
 * the probe's log text.
 */
#include "sonwright/asr/parakeet/tdt/DualDecodeArbitration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sonwright {
namespace {

using Plan = DualDecodeArbitration::Plan;
using Measures = DualDecodeArbitration::Measures;

Measures measures(std::int64_t nA, float confA, std::int64_t nB, float confB, std::int64_t nC, float confC,
                  float agreement) {
    Measures m;
    m.countA = nA;
    m.countB = nB;
    m.countC = nC;
    m.confA = confA;
    m.confB = confB;
    m.confC = confC;
    // The ratio is 1 when plan A has no tokens, which avoids a division by zero and lies outside
    // the ranges in which B or C can win.
    m.ratioB = nA >= 1 ? static_cast<float>(nB) / static_cast<float>(nA) : 1.0f;
    m.ratioC = nA >= 1 ? static_cast<float>(nC) / static_cast<float>(nA) : 1.0f;
    m.agreement = agreement;
    return m;
}

TEST(DualDecodeArbitration, DecidesByTheTableInOrder) {
    const float none = -std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        Measures m;
        Plan plan;
    };
    // C wins from 1.15 times A's tokens, with agreement of at least 0.75 and confidence within
    // 0.03, limits included. B wins between 0.6 and 0.9 of A's tokens, limits included, if its
    // confidence is more than 0.001 higher; exactly 0.001 is not enough.
    const std::vector<Case> cases{
        {"C: 15 % more tokens, agreeing, confidence within 0.03", measures(100, 0.9f, 100, 0.9f, 115, 0.9f, 0.75f), Plan::c},
        {"C at the upper confidence bound", measures(100, 0.5f, 100, 0.5f, 120, 0.5f + 0.03f, 0.8f), Plan::c},
        {"C at the lower confidence bound", measures(100, 0.5f, 100, 0.5f, 120, 0.5f - 0.03f, 0.8f), Plan::c},
        {"C disagreeing", measures(100, 0.9f, 100, 0.9f, 120, 0.9f, 0.74f), Plan::a},
        {"C too few tokens", measures(100, 0.9f, 100, 0.9f, 114, 0.9f, 1.0f), Plan::a},
        {"C too confident", measures(100, 0.5f, 100, 0.5f, 120, 0.54f, 1.0f), Plan::a},
        {"B far fewer tokens", measures(100, 0.5f, 59, 0.99f, 100, 0.5f, 1.0f), Plan::a},
        {"B exactly 0.6 and more confident", measures(100, 0.5f, 60, 0.6f, 100, 0.5f, 1.0f), Plan::b},
        {"B exactly 0.9 and more confident", measures(100, 0.5f, 90, 0.6f, 100, 0.5f, 1.0f), Plan::b},
        {"B over 0.9", measures(100, 0.5f, 91, 0.99f, 100, 0.5f, 1.0f), Plan::a},
        {"B confidence exactly 0.001 above", measures(100, 0.5f, 80, 0.5f + 0.001f, 100, 0.5f, 1.0f), Plan::a},
        {"the worked example", measures(200, 0.9f, 170, 0.95f, 200, 0.9f, 0.9f), Plan::b},
        {"A without tokens", measures(0, none, 0, none, 0, none, 1.0f), Plan::a},
    };
    for (const Case& c : cases) EXPECT_EQ(DualDecodeArbitration::decide(c.m), c.plan) << c.what;
}

TEST(DualDecodeArbitration, MeasuresCountConfidenceAndAgreement) {
    const std::vector<std::vector<ChunkToken>> a{{{1, 100, 0.5f, 1}, {1, 101, 0.5f, 1}, {1, 102, 0.5f, 1}},
                                                 {{2, 200, 1.0f, 1}}};
    // One plan C token confirms the three plan A tokens; 13 frames away is beyond the 12-frame
    // tolerance of a 2 s overlap.
    const std::vector<std::vector<ChunkToken>> c{{{1, 101, 0.5f, 1}}, {{2, 213, 0.5f, 1}}};
    // Confidence is averaged over tokens, not chunks: (3 * 0.5 + 1.0) / 4 = 0.625. Agreement
    // counts A's tokens, 3 of 4, and one C token may confirm several of them.
    const auto m = DualDecodeArbitration::measure(a, a, c, 2.0);
    EXPECT_EQ(m.countA, 4);
    EXPECT_EQ(m.countC, 2);
    EXPECT_FLOAT_EQ(m.confA, 0.625f);
    EXPECT_FLOAT_EQ(m.ratioC, 0.5f);
    EXPECT_FLOAT_EQ(m.agreement, 0.75f);
    // Without tokens the mean confidence is minus infinity and the ratios and agreement are 1, so
    // the log line still prints and the choice falls to A.
    const auto empty = DualDecodeArbitration::measure({}, {}, {}, 2.0);
    EXPECT_EQ(DualDecodeArbitration::logLine(empty, DualDecodeArbitration::decide(empty)),
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
    EXPECT_EQ(DualDecodeArbitration::logLine(measures(200, 0.9f, 170, 0.95f, 200, 0.9f, 0.9f), Plan::b),
              "[dual-decode probe] A=(n=200, conf=0.9) B=(n=170, conf=0.95) C=(n=200, conf=0.9) B/A=0.85 C/A=1.0 "
              "C-agree=0.9 -> B");
}

}  // namespace
}  // namespace sonwright
