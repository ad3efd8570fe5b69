/*
 * Checks the diarization error rate and its parts against small timelines worked out by hand.
 * Reference and hypothesis segments go in with a frame step and a collar, and out come an error
 * rate, three error times, the scored reference time and a mapping from hypothesis to reference
 * speakers. Further tests check that speaker names do not affect the numbers and that unusable
 * arguments are named in the error.
 */
#include "sonwright/diarizer/core/DiarizationDER.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "sonwright/shared/DiarizerError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using Segments = std::vector<DERSpeakerSegment>;
using Mapping = std::map<std::string, std::string>;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

TEST(DiarizationDER, ScoresMissFalseAlarmAndConfusion) {
    struct Case {
        const char* name;
        Segments ref;
        Segments hyp;
        double step;
        double collar;
        DERResult expected;
    };
    // Expected values run: error rate, confusion, false alarm, miss, scored reference time,
    // mapping. In the confusion case X maps to A but also covers B from 4 to 6, giving 2 / 8 =
    // 0.25. The unmapped case gives (1 + 2) / 2 = 1.5, so a rate may exceed 1. Without reference
    // speech the rate is 0, though the false alarm time is still reported. A collar of 0.5 removes
    // 0.25 s inside each end of the segment, leaving 9.5 s.
    const std::vector<Case> cases = {
        {"both empty", {}, {}, 0.5, 0.0, {}},
        {"a perfect hypothesis", {{"A", 0, 10}}, {{"X", 0, 10}}, 0.25, 0.0, {0.0, 0.0, 0.0, 0.0, 10.0, {{"X", "A"}}}},
        {"a collar leaves 9.5 s", {{"A", 0, 10}}, {{"X", 0, 10}}, 0.25, 0.5, {0.0, 0.0, 0.0, 0.0, 9.5, {{"X", "A"}}}},
        {"confusion", {{"A", 0, 4}, {"B", 4, 8}}, {{"X", 0, 6}, {"Y", 6, 8}}, 0.5, 0.0,
         {0.25, 2.0, 0.0, 0.0, 8.0, {{"X", "A"}, {"Y", "B"}}}},
        {"no hypothesis", {{"A", 0, 4}}, {}, 0.5, 0.0, {1.0, 0.0, 0.0, 4.0, 4.0, {}}},
        {"no reference", {}, {{"X", 0, 4}}, 0.5, 0.0, {0.0, 0.0, 4.0, 0.0, 0.0, {}}},
        {"an unmapped hypothesis", {{"A", 0, 2}}, {{"X", 3, 4}}, 0.5, 0.0, {1.5, 0.0, 1.0, 2.0, 2.0, {}}},
        {"an empty segment lists its speaker only", {{"A", 0, 2}, {"B", 5, 5}}, {{"X", 0, 2}}, 0.5, 1.0,
         {0.0, 0.0, 0.0, 0.0, 1.0, {{"X", "A"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is exact, which works because steps of 0.25 and 0.5 add up without
        // rounding.
        EXPECT_EQ(DiarizationDER::compute(c.ref, c.hyp, c.step, c.collar), c.expected);
    }
}

TEST(DiarizationDER, RelabellingEitherSideChangesNothingButTheMapping) {
    const Segments ref = {{"A", 0, 4}, {"B", 3.5, 8}, {"A", 9, 12}, {"C", 11, 13.25}};
    const Segments hyp = {{"X", 0.25, 3.75}, {"Y", 3.75, 9.5}, {"X", 9.5, 12.5}, {"Z", 12.5, 13}};
    const auto base = DiarizationDER::compute(ref, hyp, 0.05, 0.25);
    const Segments relabelledRef = {{"p", 0, 4}, {"q", 3.5, 8}, {"p", 9, 12}, {"r", 11, 13.25}};
    const Segments relabelledHyp = {{"1", 0.25, 3.75}, {"2", 3.75, 9.5}, {"1", 9.5, 12.5}, {"3", 12.5, 13}};
    // Only one side is renamed in each run, so a dependence on either set of names shows by
    // itself. The mappings hold different names and can be compared only by size.
    for (const auto& other : {DiarizationDER::compute(relabelledRef, hyp, 0.05, 0.25), DiarizationDER::compute(ref, relabelledHyp, 0.05, 0.25)}) {
        EXPECT_DOUBLE_EQ(other.der, base.der);
        EXPECT_DOUBLE_EQ(other.confusion, base.confusion);
        EXPECT_DOUBLE_EQ(other.miss, base.miss);
        EXPECT_DOUBLE_EQ(other.falseAlarm, base.falseAlarm);
        EXPECT_EQ(other.mapping.size(), base.mapping.size());
    }
    // Before the collar, X shares 6 s with A and 1.5 s with C, so A takes X and C is left for Z,
    // which overlaps it for 0.5 s.
    EXPECT_EQ(base.mapping, (Mapping{{"X", "A"}, {"Y", "B"}, {"Z", "C"}}));
}

TEST(DiarizationDER, RefusesArgumentsItCannotScore) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Segments ref;
        double step;
        double collar;
        const char* named;
    };
    // NaN needs its own row because a test for step <= 0 is false for it. The last two rows are
    // finite but would need about 1e14 and 1e12 frames, so the count has to be refused before any
    // work on the frames. Segment indices in the message start at 0.
    for (const auto& c : {Case{{{"A", 0, 1}}, 0.0, 0.0, "frameStep"}, Case{{{"A", 0, 1}}, -0.5, 0.0, "frameStep"},
                          Case{{{"A", 0, 1}}, nan, 0.0, "frameStep"}, Case{{{"A", 0, 1}}, 0.5, -0.1, "collar"},
                          Case{{{"A", 0, inf}}, 0.5, 0.0, "ref[0].end"}, Case{{{"A", 0, 1}, {"B", nan, 2}}, 0.5, 0.0, "ref[1].start"},
                          Case{{{"A", 0, 1e12}}, 0.01, 0.0, "frames"}, Case{{{"A", 0, 1}}, 1e-12, 0.0, "frames"}}) {
        SCOPED_TRACE(c.named);
        EXPECT_THAT([&] { DiarizationDER::compute(c.ref, {}, c.step, c.collar); },
                    ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed, WhatIs(testing::HasSubstr(c.named))));
    }
}

}  // namespace
}  // namespace sonwright
