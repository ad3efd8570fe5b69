// The centroid linkage against SciPy's and fastcluster's linkages of the same random points
// (fixtures/centroid_linkage.json, written by make_reference_fixtures.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fastcluster/fastcluster.h"

namespace {

// Expects points row by row, dim values each, and returns n - 1 rows of four: two cluster numbers,
// the merge height and the number of points merged. n must be at least 1, as n - 1 is unsigned and
// would wrap at zero.
std::vector<double> linkageOf(const std::vector<double>& points, std::size_t n, std::size_t dim) {
    std::vector<double> output(4 * (n - 1));
    EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), n, dim, output.data(), output.size()), 0u);
    return output;
}

TEST(CentroidLinkage, EqualsTheReferenceLinkagesRowForRow) {
    std::ifstream file(FASTCLUSTER_FIXTURES_DIR "/centroid_linkage.json");
    ASSERT_TRUE(file) << "fixture missing";
    const auto cases = nlohmann::json::parse(file);
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto n = c["n"].get<std::size_t>();
        const auto dim = c["dim"].get<std::size_t>();
        SCOPED_TRACE(n);
        std::vector<double> points;
        for (const auto& row : c["points"]) {
            for (const auto& value : row) points.push_back(value.get<double>());
        }
        const auto linkage = linkageOf(points, n, dim);
        for (const char* reference : {"scipy", "fastcluster"}) {
            const auto& rows = c[reference];
            ASSERT_EQ(rows.size(), n - 1);
            for (std::size_t i = 0; i + 1 < n; ++i) {
                const auto& row = rows[i];
                ASSERT_EQ(linkage[4 * i], row[0].get<double>()) << reference << " row " << i;
                ASSERT_EQ(linkage[4 * i + 1], row[1].get<double>()) << reference << " row " << i;
                // Cluster numbers and counts must match exactly, while heights may differ by one
                // part in 10^9 through rounding. A reference height of zero leaves no tolerance at
                // all.
                ASSERT_NEAR(linkage[4 * i + 2], row[2].get<double>(), 1e-9 * row[2].get<double>()) << reference << " row " << i;
                ASSERT_EQ(linkage[4 * i + 3], row[3].get<double>()) << reference << " row " << i;
            }
        }
    }
}

TEST(CentroidLinkage, CoincidingPointsMergeAtHeightZeroAndTiesResolveTheSameWay) {
    // Four corners of a unit square: every first merge is a tie.
    const std::vector<double> square = {0, 0, 1, 0, 0, 1, 1, 1};
    const auto first = linkageOf(square, 4, 2);
    // Sides have length 1 and diagonals sqrt(2), so four pairs tie for the first merge. A second
    // run must choose the same one.
    EXPECT_EQ(linkageOf(square, 4, 2), first);
    EXPECT_EQ(first[2], 1.0);
    // Index 11 is 4 * 2 + 3, the point count of the third and last row, which covers all four
    // corners.
    EXPECT_EQ(first[11], 4.0);
    const std::vector<double> twins = {0.5, 0.5, 3, 3, 0.5, 0.5};
    const auto merged = linkageOf(twins, 3, 2);
    // Points 0 and 2 coincide, so they form the first row, lower number first, at height 0.
    EXPECT_EQ(merged[0], 0.0);
    EXPECT_EQ(merged[1], 2.0);
    EXPECT_EQ(merged[2], 0.0);
}

}  // namespace
