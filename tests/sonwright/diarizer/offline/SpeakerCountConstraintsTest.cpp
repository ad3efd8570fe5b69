/*
 * Checks, through one table, how an embedding count and optional exact, minimum and maximum
 * speaker counts resolve to a single set of bounds.
 */
#include "sonwright/diarizer/offline/SpeakerCountConstraints.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogCapture.hpp"

namespace sonwright {
namespace {

TEST(SpeakerCountConstraints, ResolvesOneConsistentPairOfBounds) {
    using Optional = std::optional<std::int64_t>;
    struct Case {
        const char* name;
        std::int64_t embeddings;
        Optional exact, min, max;
        SpeakerCountConstraints expected;
        bool warns;
    };
    // Expected values read exact, minimum, maximum. The embedding count caps them, with a floor of
    // 1: a minimum of 4 over 2 embeddings becomes 2, which meets the maximum and so fixes the
    // exact count.
    const std::vector<Case> cases = {
        {"the exact count wins", 10, 3, 5, 8, {3, 3, 3}, false},
        {"contradictory bounds", 10, {}, 5, 3, {3, 3, 3}, true},
        {"a minimum above the count", 2, {}, 4, {}, {2, 2, 2}, false},
        {"plain bounds", 10, {}, 2, 4, {{}, 2, 4}, false},
        {"no embeddings", 0, {}, {}, {}, {1, 1, 1}, false},
        {"nothing given", 6, {}, {}, {}, {{}, 1, 6}, false},
        {"an exact count above the embeddings", 4, 9, {}, {}, {4, 4, 4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        EXPECT_EQ(SpeakerCountConstraints::resolve(c.embeddings, c.exact, c.min, c.max), c.expected);
        // The text carries the numbers of the contradictory row, so the other rows check its
        // absence.
        EXPECT_EQ(log.contains("minSpeakers (5) > maxSpeakers (3); clamping minSpeakers to 3"), c.warns);
        EXPECT_TRUE(log.contains("Resolved constraints: numSpeakers="));
    }
}

}  // namespace
}  // namespace sonwright
