// The clustering phase of an offline run: the embeddings of a prepared recording become
// speakers (agglomerative warm start, VBx, the speaker-count settings), every embedding is
// assigned to one, and the speaker turns are rebuilt from the windows' activities.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "sonwright/diarizer/offline/AHCClustering.hpp"
#include "sonwright/diarizer/offline/ConstrainedClusterAssignment.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerManager.hpp"
#include "sonwright/diarizer/offline/OfflineEmbeddingExport.hpp"
#include "sonwright/diarizer/offline/OfflineEmbeddingExtractor.hpp"
#include "sonwright/diarizer/offline/OfflineReconstruction.hpp"
#include "sonwright/diarizer/offline/PLDATransform.hpp"
#include "sonwright/diarizer/offline/SpeakerCountConstraints.hpp"
#include "sonwright/diarizer/offline/VBxClustering.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"
#include "sonwright/shared/Elapsed.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

using Clock = std::chrono::steady_clock;
using Matrix = std::vector<std::vector<double>>;

// Rejects infinities as well as NaN; an empty vector passes.
bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The vector scaled to unit length; one whose squared length is not above 0 (or NaN) as it is.
std::vector<double> unitLength(std::vector<double> vector) {
    double squared = 0.0;
    for (const double v : vector) squared += v * v;
    if (squared > 0.0) {
        const double length = std::sqrt(squared);
        for (double& v : vector) v /= length;
    }
    return vector;
}

// "[0: 12, 1: 7]": cluster → embeddings assigned to it.
std::string histogramText(const std::vector<std::int64_t>& assignments) {
    // The ordered map lists clusters by number, so embeddings left at -2 by the constrained
    // assignment come first.
    std::map<std::int64_t, std::int64_t> counts;
    for (const auto a : assignments) ++counts[a];
    std::string text = "[";
    for (const auto& [cluster, count] : counts) {
        // The opening bracket is one character, so a longer text already has an entry and needs a
        // separator.
        if (text.size() > 1) text += ", ";
        text += std::to_string(cluster) + ": " + std::to_string(count);
    }
    return text + "]";
}

}  // namespace

// Two index spaces meet here. The initial labels and the VBx result have one row per training
// embedding, the finite subset picked by selectTrainingEmbeddings, while `assignments` has one per
// timed embedding. They are joined only through the centroids: speakers are found on the subset,
// then each timed embedding, also one left out of training, is compared with those centroids.
// Mixing the two kinds of index would shift labels as soon as one embedding is filtered out.
DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const auto& models = *models_;
    // Spans the whole phase, whereas clusteringStarted covers only the work up to the chunk table;
    // the difference goes into the post-processing time below.
    const auto started = Clock::now();
    const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);

    const auto& timed = prepared.timedEmbeddings;
    // From here on there is at least one embedding, which the training selection and the centroid
    // fallback depend on.
    if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

    Matrix embeddingFeatures;
    Matrix pldaFeatures;
    embeddingFeatures.reserve(timed.size());
    pldaFeatures.reserve(timed.size());
    for (const auto& e : timed) {
        // Widens the float values to double, the type the clustering steps work in.
        embeddingFeatures.emplace_back(e.embedding256.begin(), e.embedding256.end());
        pldaFeatures.push_back(e.rho128);
    }
    const auto clusteringStarted = Clock::now();

    const auto training = selectTrainingEmbeddings(timed);
    Matrix trainingEmbeddings;
    Matrix trainingPlda;
    // Both matrices are filled in step, so row i of each belongs to the same embedding; VBx
    // refines on one and the centroids are averaged from the other.
    for (const auto i : training) {
        trainingEmbeddings.push_back(embeddingFeatures[i]);
        trainingPlda.push_back(pldaFeatures[i]);
    }
    logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(timed.size()) +
                  " embeddings (NaN filtered)");

    const auto& settings = config_.clustering;
    // A lone training embedding needs no dendrogram and gets label 0. The list cannot be empty,
    // since the selection falls back to all embeddings.
    const auto initialClusters = trainingEmbeddings.size() >= 2
                                     ? AHCClustering{}.cluster(trainingEmbeddings, settings.threshold)
                                     : std::vector<std::int64_t>{0};
    std::optional<SpeakerCountConstraints> constraints;
    // With none of the three settings given, the optional stays empty and applyConstraints is told
    // of no limits. The count handed to resolve is that of the training embeddings, not of all
    // embeddings.
    if (settings.numSpeakers || settings.minSpeakers || settings.maxSpeakers) {
        constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(trainingEmbeddings.size()),
                                                       settings.numSpeakers, settings.minSpeakers, settings.maxSpeakers);
    }
    const VBxClustering vbx{config_, plda};
    // The refinement runs on the PLDA features, while applyConstraints gets the plain embeddings,
    // the space in which centroids are compared later.
    const auto vbxOutput =
        VBxClustering::applyConstraints(vbx.refine(trainingPlda, initialClusters), trainingEmbeddings, constraints);

    auto centroids = computeCentroids(trainingEmbeddings, vbxOutput, initialClusters);
    // The fallback averages all embeddings into one centroid, so clusterCount is at least 1 from
    // here on.
    if (centroids.empty()) centroids = computeFallbackCentroids(embeddingFeatures);
    const auto clusterCount = static_cast<std::int64_t>(centroids.size());

    std::vector<std::int64_t> assignments;
    // Distinct clusters within a chunk need at least two centroids: with one cluster and two local
    // speakers, one speaker would end up at -2. An adjusted VBx result takes the free assignment
    // too.
    if (settings.constrainedAssignment && !vbxOutput.wasAdjusted && clusterCount >= 2) {
        std::vector<std::int64_t> chunkIndices;
        chunkIndices.reserve(timed.size());
        // One chunk number per embedding, in the order of the score rows; assign throws if the
        // lengths differ.
        for (const auto& e : timed) chunkIndices.push_back(e.chunkIndex);
        assignments = ConstrainedClusterAssignment::assign(centroidScores(embeddingFeatures, centroids), chunkIndices);
    } else {
        // Each embedding takes its best centroid independently, so two local speakers of a chunk
        // may share a cluster.
        assignments = assignEmbeddings(embeddingFeatures, centroids);
    }
    const auto chunkAssignments = buildChunkAssignments(prepared.segmentation, timed, assignments, clusterCount);
    // Read before the segments are rebuilt, so reconstruction and export count as post-processing
    // rather than clustering.
    const double clusteringSeconds = secondsSince(clusteringStarted);
    logger_.debug("Clustering completed in " + NumberText::shortest(clusteringSeconds) + "s with " +
                  std::to_string(clusterCount) + " centroids (assignment histogram: " + histogramText(assignments) + ")");

    OfflineReconstruction::SpanEmbedder spanEmbedder;
    // Declared outside the block because the lambda captures it by reference and is called later,
    // inside buildSegments; an extractor local to the block would be gone by then.
    std::optional<OfflineEmbeddingExtractor> spanExtractor;
    if (config_.zeroVoteReembed.enabled && clusterCount > 0 && prepared.audioSource) {
        spanExtractor.emplace(models.fbankModel, models.embeddingModel, plda, config_);
        spanEmbedder = [&](double start, double end) -> std::optional<std::vector<float>> {
            // A span that cannot be embedded yields no vector instead of ending the whole run.
            try {
                return spanExtractor->embedSpan(*prepared.audioSource, start, end);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
    }
    const OfflineReconstruction reconstruction{config_};
    auto segments = reconstruction.buildSegments(prepared.segmentation, chunkAssignments, centroids, spanEmbedder);
    // Reads the segments, so it has to run before they are moved into the result.
    auto speakerDatabase = reconstruction.buildSpeakerDatabase(segments);

    if (const auto& path = config_.exportSettings.embeddingsPath) {
        OfflineEmbeddingExport::exportEmbeddings(timed, assignments, *path, logger_);
    }

    DiarizationResult result;
    if (config_.exposeChunkEmbeddings) result.chunkEmbeddings = buildPublicChunkEmbeddings(timed, assignments, logger_);

    // Worked example for the last stage: preparation wall time 10 s, segmentation 7 s, extraction
    // 8 s, this phase 3 s, clustering 2 s. 10 + 3 − 7 − 8 − 2 is −4, which is reported as 0.
    PipelineTimings::Stages stages;
    stages.modelCompilationSeconds = models.compilationDuration;
    stages.audioLoadingSeconds = prepared.audioLoadingSeconds;
    stages.segmentationSeconds = prepared.segmentationSeconds;
    stages.embeddingExtractionSeconds = prepared.embeddingExtractionSeconds;
    stages.speakerClusteringSeconds = clusteringSeconds;
    // What the stage clocks do not cover: the preparation beyond its two workers' own time
    // and the clustering phase beyond the clustering itself; the overlap of the two workers
    // can make that difference negative.
    stages.postProcessingSeconds = std::max(0.0, prepared.prepareWallSeconds + secondsSince(started) -
                                                     prepared.segmentationSeconds -
                                                     prepared.embeddingExtractionSeconds - clusteringSeconds);
    result.segments = std::move(segments);
    result.speakerDatabase = std::move(speakerDatabase);
    result.timings = PipelineTimings(stages);
    return result;
}

// Returns positions in ascending order, so training rows keep the order of the recording's
// embeddings.
std::vector<std::size_t> OfflineDiarizerManager::selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        if (allFinite(timedEmbeddings[i].embedding256)) indices.push_back(i);
    }
    // If no embedding is finite, all are used, so the steps that follow still get rows to work on.
    if (indices.empty()) {
        indices.resize(timedEmbeddings.size());
        for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    }
    return indices;
}

// Tries three sources in order: the centroids of an adjusted VBx result, the means weighted by its
// responsibilities, and the plain means of the initial clusters. `gamma` has one row per training
// embedding and one column per entry of `pi`.
Matrix OfflineDiarizerManager::computeCentroids(const Matrix& trainingEmbeddings, const VBxOutput& vbxOutput,
                                                const std::vector<std::int64_t>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;

    const auto dimension = trainingEmbeddings.front().size();
    Matrix centroids;
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        const auto rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
        for (std::size_t s = 0; s < vbxOutput.pi.size(); ++s) {
            // Written as a negated comparison so that a NaN weight is skipped too. Skipped
            // speakers leave no gap: if only speakers 0 and 2 are active, their centroids get
            // numbers 0 and 1, and later assignments use those numbers.
            if (!(vbxOutput.pi[s] > VBxOutput::activeClusterEpsilon)) continue;
            std::vector<double> centroid(dimension, 0.0);
            double total = 0.0;
            for (std::size_t i = 0; i < rows; ++i) {
                const auto& gammaRow = vbxOutput.gamma[i];
                // A gamma row too short to have this speaker counts as weight 0.
                const double weight = s < gammaRow.size() ? gammaRow[s] : 0.0;
                if (!(weight > 0.0)) continue;
                total += weight;
                const auto& row = trainingEmbeddings[i];
                for (std::size_t d = 0; d < dimension && d < row.size(); ++d) centroid[d] += weight * row[d];
            }
            if (total > 0.0) {
                // Weights 0.75 and 0.25 on (1, 0) and (0, 1) give (0.75, 0.25).
                for (double& v : centroid) v /= total;
            } else {
                // An active speaker without any positive weight still keeps its place as a zero
                // centroid, which unitLength leaves unscaled.
                std::fill(centroid.begin(), centroid.end(), 0.0);
            }
            centroids.push_back(std::move(centroid));
        }
    }
    if (!centroids.empty()) return centroids;
    // Reached when VBx gave no gamma or pi, or when no speaker passed the threshold.
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

Matrix OfflineDiarizerManager::computeCentroidsFromClusters(const Matrix& embeddings, const std::vector<std::int64_t>& clusters) {
    // Labels must match the embeddings row by row; otherwise the empty result lets the caller fall
    // back.
    if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
    const auto dimension = embeddings.front().size();
    // The map's order sets the centroid order: labels 5 and 2 give the centroid of 2 first. The
    // labels themselves are not returned.
    std::map<std::int64_t, std::pair<std::vector<double>, std::int64_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        // Starts a zero sum the first time a label appears and finds the existing entry
        // afterwards. The count is thus at least 1 when the mean is taken.
        auto& [sum, count] = sums.try_emplace(clusters[i], std::vector<double>(dimension, 0.0), 0).first->second;
        for (std::size_t d = 0; d < dimension && d < embeddings[i].size(); ++d) sum[d] += embeddings[i][d];
        ++count;
    }
    Matrix centroids;
    for (auto& [label, entry] : sums) {
        for (double& v : entry.first) v /= static_cast<double>(entry.second);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

Matrix OfflineDiarizerManager::computeFallbackCentroids(const Matrix& embeddings) {
    if (embeddings.empty()) return {};
    // Giving each embedding the same label turns the grouping into a single overall mean.
    return computeCentroidsFromClusters(embeddings, std::vector<std::int64_t>(embeddings.size(), 0));
}

// Cosine similarities, one row per embedding and one column per centroid. (3, 4) against (0, 2)
// becomes (0.6, 0.8) · (0, 1) = 0.8, so the length of a vector has no influence.
Matrix OfflineDiarizerManager::centroidScores(const Matrix& embeddingFeatures, const Matrix& centroids) {
    Matrix unitCentroids;
    unitCentroids.reserve(centroids.size());
    for (const auto& c : centroids) unitCentroids.push_back(unitLength(c));
    Matrix scores;
    scores.reserve(embeddingFeatures.size());
    for (const auto& embedding : embeddingFeatures) {
        const auto unit = unitLength(embedding);
        std::vector<double> row(unitCentroids.size(), 0.0);
        for (std::size_t k = 0; k < unitCentroids.size(); ++k) {
            // Vectors that cannot be compared keep a score of 0, which still beats a negative
            // similarity.
            if (unit.empty() || unit.size() != unitCentroids[k].size()) continue;
            double dot = 0.0;
            for (std::size_t d = 0; d < unit.size(); ++d) dot += unit[d] * unitCentroids[k][d];
            row[k] = dot;
        }
        scores.push_back(std::move(row));
    }
    return scores;
}

std::vector<std::int64_t> OfflineDiarizerManager::assignEmbeddings(const Matrix& embeddingFeatures, const Matrix& centroids) {
    if (embeddingFeatures.empty()) return {};
    // Without centroids there are no columns to choose from, and everything goes to cluster 0.
    if (centroids.empty()) return std::vector<std::int64_t>(embeddingFeatures.size(), 0);
    std::vector<std::int64_t> assignments;
    assignments.reserve(embeddingFeatures.size());
    for (const auto& row : centroidScores(embeddingFeatures, centroids)) {
        std::int64_t best = 0;
        // Starting below any finite score lets a negative similarity win. A row of NaN scores
        // never passes the comparison and stays at cluster 0; on ties the lowest index is kept.
        double bestScore = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < row.size(); ++k) {
            if (row[k] > bestScore) {
                bestScore = row[k];
                best = static_cast<std::int64_t>(k);
            }
        }
        assignments.push_back(best);
    }
    return assignments;
}

// Lays the flat assignments out as a table of chunk × local speaker, the form buildSegments takes.
// Cells without an embedding, or whose embedding got no cluster, hold -2.
std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
    // A negative count cast to size_t would become a huge size, so both counts are raised to 0
    // first.
    const auto chunks = std::max<std::int64_t>(0, segmentation.numChunks);
    const auto speakers = std::max<std::int64_t>(0, segmentation.numSpeakers);
    std::vector<std::vector<std::int64_t>> table(static_cast<std::size_t>(chunks),
                                                 std::vector<std::int64_t>(static_cast<std::size_t>(speakers), -2));
    const auto count = std::min(timedEmbeddings.size(), assignments.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& e = timedEmbeddings[i];
        const auto cluster = assignments[i];
        // Positions outside the segmentation are dropped rather than written past the table.
        if (e.chunkIndex < 0 || e.chunkIndex >= chunks || e.speakerIndex < 0 || e.speakerIndex >= speakers) continue;
        // Also catches the -2 of the constrained assignment, leaving the cell at its initial
        // value. If two embeddings share a cell, the later valid one wins.
        if (cluster < 0 || cluster >= clusterCount) continue;
        table[static_cast<std::size_t>(e.chunkIndex)][static_cast<std::size_t>(e.speakerIndex)] = cluster;
    }
    return table;
}

std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                               const std::vector<std::int64_t>& assignments,
                                                                               const AppLogger& logger) {
    // Records pair the two lists by position, so lists of different lengths give a warning and no
    // records instead of an exception.
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                       ") != assignments.count (" + std::to_string(assignments.size()) +
                       "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> records;
    records.reserve(timedEmbeddings.size());
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& e = timedEmbeddings[i];
        // Speaker names count from 1: cluster 0 becomes "S1" and cluster 2 "S3".
        records.push_back({.speakerId = "S" + std::to_string(assignments[i] + 1),
                           .chunkIndex = e.chunkIndex,
                           .speakerIndex = e.speakerIndex,
                           .startTimeSeconds = e.startTime,
                           .endTimeSeconds = e.endTime,
                           .embedding256 = e.embedding256,
                           .rho128 = e.rho128});
    }
    return records;
}

}  // namespace sonwright
