#include "sonwright/diarizer/offline/ConstrainedClusterAssignment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/shared/DiarizerError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using Labels = std::vector<std::int64_t>;

TEST(ConstrainedClusterAssignment, GivesTheSpeakersOfAChunkDistinctClusters) {
    // Chunk 4 holds three local speakers for two clusters: the best distinct pair wins and the
    // third gets none. Both speakers of chunk 7 prefer cluster 1; the stronger one keeps it.
    const std::vector<std::vector<double>> scores = {
        {0.9, 0.2}, {0.1, 0.95}, {0.2, 0.5}, {0.3, 0.8}, {0.1, 0.9}, {0.6, 0.1},
    };
    const Labels chunks = {4, 7, 4, 4, 7, 9};
    EXPECT_EQ(ConstrainedClusterAssignment::assign(scores, chunks), (Labels{0, 1, -2, 1, 0, 0}));
}

TEST(ConstrainedClusterAssignment, RefusesChunkNumbersOfAnotherLength) {
    EXPECT_THAT([] { ConstrainedClusterAssignment::assign({{0.5}, {0.4}}, {1}); },
                testsupport::ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed));
    EXPECT_TRUE(ConstrainedClusterAssignment::assign({}, {}).empty());
}

}  // namespace
}  // namespace sonwright
