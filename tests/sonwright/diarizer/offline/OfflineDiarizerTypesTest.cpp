/*
 * Checks the counts that the offline result types derive from their contents. An active cluster
 * has a weight in pi above epsilon, and an assigned one is a column that wins at least one row of
 * gamma. Without any winner the assigned count falls back to the active one, and with pi empty as
 * well both give numClusters.
 */
#include "sonwright/diarizer/offline/OfflineDiarizerTypes.hpp"

#include <gtest/gtest.h>

#include "sonwright/diarizer/offline/PreparedDiarization.hpp"

namespace sonwright {
namespace {

TEST(VBxOutput, CountsActiveAndAssignedClusters) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> gamma;
        std::vector<double> pi;
        std::int64_t numClusters;
        std::int64_t active;
        std::int64_t assigned;
    };
    // In the third case the rows pick columns 1, 0 and 1, so two clusters are assigned. In the
    // fourth both rows pick column 1, so one is assigned although two are active.
    const std::vector<Case> cases = {
        {"weights above epsilon", {}, {0.5, 1e-8, 0.3}, 3, 2, 2},
        {"no weights: the cluster count", {}, {}, 4, 4, 4},
        {"arg-max columns of gamma", {{0.2, 0.8}, {0.9, 0.1}, {0.4, 0.6}}, {0.5, 0.5}, 2, 2, 2},
        {"one column wins every row", {{0.2, 0.8}, {0.1, 0.9}}, {0.5, 0.5}, 2, 2, 1},
        {"the first of equal maxima", {{0.5, 0.5}, {0.5, 0.5}}, {0.5, 0.5}, 2, 2, 1},
        {"empty rows are skipped", {{}, {0.1, 0.9}}, {0.5, 0.5}, 2, 2, 1},
        {"only empty rows: the active count", {{}, {}}, {0.5, 1e-7, 0.2}, 3, 2, 2},
        {"exactly epsilon is inactive", {}, {1e-7, 1e-7}, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VBxOutput output{.gamma = c.gamma, .pi = c.pi, .numClusters = c.numClusters};
        EXPECT_EQ(output.activeClusterCount(), c.active);
        EXPECT_EQ(output.assignedClusterCount(), c.assigned);
    }
    EXPECT_EQ(VBxOutput::activeClusterEpsilon, 1e-7);
}

TEST(PreparedDiarization, CountsItsEmbeddingsAndWindows) {
    PreparedDiarization prepared;
    // The window count comes from this field alone; no speaker weights are filled in.
    prepared.segmentation.numChunks = 5;
    prepared.timedEmbeddings.resize(3);
    EXPECT_EQ(prepared.embeddingCount(), 3);
    EXPECT_EQ(prepared.segmentationChunkCount(), 5);
    const OfflinePreparationWorkerResult result{OfflinePreparationWorkerResult::Embeddings{prepared.timedEmbeddings, 1.5}};
    EXPECT_EQ(std::get<OfflinePreparationWorkerResult::Embeddings>(result.value).embeddings.size(), 3u);
}

}  // namespace
}  // namespace sonwright
