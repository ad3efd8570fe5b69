#include "sonwright/diarizer/offline/VBxClustering.hpp"

#include <string>

#include "sonwright/diarizer/offline/KMeansClustering.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

namespace {

const AppLogger& constraintLogger() {
    static const AppLogger instance("OfflineVBx");
    return instance;
}

}  // namespace

VBxOutput VBxClustering::applyConstraints(const VBxOutput& output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
    if (!constraints) return output;
    const auto within = [&](std::int64_t count) {
        return count >= constraints->minSpeakers && count <= constraints->maxSpeakers;
    };
    const std::int64_t assigned = output.assignedClusterCount();
    const std::int64_t observed = within(assigned) ? output.activeClusterCount() : assigned;
    if (within(observed)) return output;
    const std::int64_t target = observed < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    constraintLogger().info("Speaker count " + std::to_string(observed) + " outside bounds [" +
                            std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                            "]; re-clustering to " + std::to_string(target));
    auto kmeans = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
    VBxOutput adjusted{.gamma = output.gamma,
                       .pi = output.pi,
                       .hardClusters = {std::move(kmeans.clusters)},
                       .centroids = std::move(kmeans.centroids),
                       .numClusters = target,
                       .elbos = output.elbos,
                       .wasAdjusted = true,
                       .originalClusterCount = observed};
    return adjusted;
}

}  // namespace sonwright
