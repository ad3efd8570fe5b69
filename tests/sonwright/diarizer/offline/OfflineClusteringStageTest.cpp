// The clustering phase of an offline run over hand-made prepared recordings: which
// embeddings train the clustering, how centroids come out and how embeddings are assigned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <set>

#include "OfflineTestSupport.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerManager.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testsupport::ThrowsKind;
using Kind = OfflineDiarizationError::Kind;
using Matrix = std::vector<std::vector<double>>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Models whose projection is never run: the clustering stage reads only the psi vector.
OfflineDiarizerModels projectionOnlyModels() {
    OfflineDiarizerModels models;
    models.pldaRhoModel = offlinetest::projectionWithPsi().pldaRhoModel;
    models.pldaPsi = std::vector<double>(128, 1.0);
    models.compilationDuration = 1.5;
    return models;
}

// A local speaker of speaker group `group`: its embedding points along axis 10 × group with a
// little of axis 255 (so members of a group are close but not equal); its PLDA row is one of
// three points around the origin on the first 32 axes.
TimedEmbedding member(std::int64_t chunk, std::int64_t speaker, int group, double jitter = 0.0) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    e.startTime = 2.0 * static_cast<double>(chunk);
    e.endTime = e.startTime + 3.0;
    e.embedding256.assign(256, 0.0f);
    e.embedding256[static_cast<std::size_t>(10 * group)] = 1.0f;
    e.embedding256[255] = static_cast<float>(0.05 + jitter);
    e.rho128.assign(128, 0.0);
    const double angle = 2.0 * std::numbers::pi * group / 3.0;
    for (std::size_t d = 0; d < 16; ++d) {
        e.rho128[d] = 3.0 * std::cos(angle);
        e.rho128[d + 16] = 3.0 * std::sin(angle);
    }
    e.rho128[127] = 0.1 + jitter;
    return e;
}

// `chunks` windows of 20 one-second frames, three local speakers, every speaker active in
// frames [5 × slot, 5 × slot + 5).
SegmentationOutput segmentation(std::int64_t chunks) {
    SegmentationOutput output;
    output.numChunks = chunks;
    output.numFrames = 20;
    output.numSpeakers = 3;
    output.frameDuration = 1.0;
    for (std::int64_t c = 0; c < chunks; ++c) {
        std::vector<std::vector<float>> frames(20, std::vector<float>(3, 0.0f));
        for (int s = 0; s < 3; ++s)
            for (int f = 5 * s; f < 5 * s + 5; ++f) frames[static_cast<std::size_t>(f)][static_cast<std::size_t>(s)] = 1.0f;
        output.speakerWeights.push_back(frames);
        output.logProbs.push_back(std::vector<std::vector<float>>(20, std::vector<float>(7, 0.0f)));
        output.chunkOffsets.push_back(2.0 * static_cast<double>(c));
    }
    return output;
}

PreparedDiarization prepared(std::vector<TimedEmbedding> embeddings, std::int64_t chunks = 4) {
    PreparedDiarization p;
    p.segmentation = segmentation(chunks);
    p.timedEmbeddings = std::move(embeddings);
    return p;
}

std::vector<std::string> speakerIds(const DiarizationResult& result) {
    std::vector<std::string> ids;
    for (const auto& e : result.chunkEmbeddings.value()) ids.push_back(e.speakerId);
    return ids;
}

OfflineDiarizerManager managerWith(OfflineDiarizerConfig config) {
    config.exposeChunkEmbeddings = true;
    OfflineDiarizerManager manager(config);
    manager.initialize(projectionOnlyModels());
    return manager;
}

TEST(OfflineClusteringStage, RefusesToRunWithoutModelsOrEmbeddings) {
    OfflineDiarizerManager bare;
    EXPECT_THAT([&] { bare.cluster(prepared({member(0, 0, 0)})); },
                ThrowsKind<OfflineDiarizationError>(Kind::modelNotLoaded, testsupport::WhatIs("Model not loaded: offline-diarizer")));
    const auto manager = managerWith({});
    EXPECT_THAT([&] { manager.cluster(prepared({})); },
                ThrowsKind<OfflineDiarizationError>(Kind::noSpeechDetected, testsupport::WhatIs("No speech detected in audio")));
}

TEST(OfflineClusteringStage, SpeakersComeOutInCentroidOrderWithTheirChunkEmbeddings) {
    struct Case {
        const char* name;
        std::vector<TimedEmbedding> embeddings;
        std::vector<std::string> ids;
        const char* trainingLog;
    };
    auto poisoned = member(1, 1, 1);
    poisoned.embedding256[3] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"one embedding", {member(0, 0, 0)}, {"S1"}, "Clustering will use 1/1 embeddings (NaN filtered)"},
        // Group 2 is heard first, so it is the first centroid.
        {"two groups", {member(0, 0, 2), member(0, 1, 1), member(1, 0, 2, 0.01), member(1, 1, 1, 0.01)},
         {"S1", "S2", "S1", "S2"}, "Clustering will use 4/4 embeddings (NaN filtered)"},
        // Left out of training; its NaN scores never win, so it goes to centroid 0.
        {"a NaN embedding", {member(0, 0, 2), member(0, 1, 1), member(1, 0, 2, 0.01), poisoned},
         {"S1", "S2", "S1", "S1"}, "Clustering will use 3/4 embeddings (NaN filtered)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        auto config = OfflineDiarizerConfig::defaultConfig();
        config.clustering.constrainedAssignment = false;
        const auto result = managerWith(config).cluster(prepared(c.embeddings));
        EXPECT_EQ(speakerIds(result), c.ids);
        EXPECT_TRUE(log.contains(c.trainingLog, "OfflineDiarizer"));
        EXPECT_FALSE(result.segments.empty());
        const auto& first = result.chunkEmbeddings->front();
        EXPECT_EQ(first.embedding256, c.embeddings.front().embedding256);
        EXPECT_EQ(first.rho128, c.embeddings.front().rho128);
        EXPECT_EQ(first.endTimeSeconds, c.embeddings.front().endTime);
    }
}

TEST(OfflineClusteringStage, TheConstrainedAssignmentGivesLocalSpeakersDistinctClustersUnlessTheCountWasAdjusted) {
    // Window 0 holds three local speakers, the third further from its group's centroid than
    // the first; windows 1 … 19 one member of each group, enough for VBx to keep them apart.
    const auto conversation = [](std::vector<int> groups, std::vector<TimedEmbedding> first) {
        for (std::int64_t chunk = 1; chunk < 20; ++chunk)
            for (std::size_t slot = 0; slot < groups.size(); ++slot)
                first.push_back(member(chunk, static_cast<std::int64_t>(slot), groups[slot], 0.001 * static_cast<double>(chunk)));
        return prepared(std::move(first), 20);
    };
    const auto firstWindow = [](const DiarizationResult& result) {
        const auto ids = speakerIds(result);
        return std::vector<std::string>(ids.begin(), ids.begin() + 3);
    };
    const auto twoGroups = conversation({0, 1}, {member(0, 0, 0), member(0, 1, 1), member(0, 2, 0, 0.3)});
    auto config = OfflineDiarizerConfig::defaultConfig();
    EXPECT_THAT(firstWindow(managerWith(config).cluster(twoGroups)), ElementsAre("S1", "S2", "S-1"));
    config.clustering.constrainedAssignment = false;
    EXPECT_THAT(firstWindow(managerWith(config).cluster(twoGroups)), ElementsAre("S1", "S2", "S1"));

    // Three groups held to two speakers: k-means replaces VBx, and the plain assignment puts
    // two of window 0's three speakers together although the constrained one is asked for.
    const auto threeGroups = conversation({0, 1, 2}, {member(0, 0, 0), member(0, 1, 1), member(0, 2, 2)});
    EXPECT_THAT(firstWindow(managerWith({}).cluster(threeGroups)), ElementsAre("S1", "S2", "S3"));
    const auto adjusted = managerWith(OfflineDiarizerConfig::defaultConfig().withSpeakersExactly(2)).cluster(threeGroups);
    const auto ids = speakerIds(adjusted);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"S1", "S2"}));
    const auto first = firstWindow(adjusted);
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 2u);
    EXPECT_EQ(adjusted.speakerDatabase->size(), 2u);
}

TEST(OfflineClusteringStage, ChunkEmbeddingsOnlyWhenAskedAndTimingsNeverNegative) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    OfflineDiarizerManager manager(config);
    manager.initialize(projectionOnlyModels());
    auto input = prepared({member(0, 0, 0), member(1, 0, 0, 0.01)});
    input.audioLoadingSeconds = 0.25;
    // The two workers overlapped: their times add up to more than the preparation's wall time.
    input.segmentationSeconds = 3.0;
    input.embeddingExtractionSeconds = 2.0;
    input.prepareWallSeconds = 3.5;
    const auto result = manager.cluster(input);
    EXPECT_FALSE(result.chunkEmbeddings.has_value());
    const auto& timings = result.timings.value();
    EXPECT_EQ(timings.modelCompilationSeconds, 1.5);
    EXPECT_EQ(timings.audioLoadingSeconds, 0.25);
    EXPECT_EQ(timings.segmentationSeconds, 3.0);
    EXPECT_EQ(timings.embeddingExtractionSeconds, 2.0);
    EXPECT_GE(timings.speakerClusteringSeconds, 0.0);
    EXPECT_EQ(timings.postProcessingSeconds, 0.0);
    EXPECT_EQ(timings.totalInferenceSeconds, timings.speakerClusteringSeconds + 5.0);
    EXPECT_DOUBLE_EQ(timings.totalProcessingSeconds, timings.totalInferenceSeconds + 1.75);
}

TEST(OfflineClusteringStage, TheExportIsWrittenAndItsFailureEndsTheRun) {
    testsupport::TemporaryDirectory folder;
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.exportSettings.embeddingsPath = (folder.path() / "embeddings.json").string();
    const auto input = prepared({member(0, 0, 0), member(0, 1, 1)});
    managerWith(config).cluster(input);
    std::ifstream written(folder.path() / "embeddings.json");
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, testing::HasSubstr("\"cluster\":0}"));
    EXPECT_THAT(text, testing::HasSubstr("\"cluster\":1}]"));

    config.exportSettings.embeddingsPath = (folder.path() / "missing" / "embeddings.json").string();
    EXPECT_THROW(managerWith(config).cluster(input), fs::filesystem_error);
}

TEST(OfflineClusteringStage, CentroidsFromKMeansFromVBxResponsibilitiesOrFromTheWarmStart) {
    const Matrix training = {{1.0, 0.0}, {0.0, 2.0}, {3.0, 0.0}};
    VBxOutput adjusted{.centroids = {{9.0, 9.0}}, .wasAdjusted = true};
    // Speaker 1 is inactive; speaker 2's weight rests on rows 1 and 2 (row 0 has none).
    VBxOutput refined{.gamma = {{1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, {0.5, 0.0, 3.0}}, .pi = {0.5, 1e-9, 0.5}};
    VBxOutput inactive{.gamma = {{1.0}, {1.0}, {1.0}}, .pi = {0.0}};
    struct Case {
        const char* name;
        VBxOutput output;
        Matrix centroids;
    };
    const std::vector<Case> cases = {
        {"k-means", adjusted, {{9.0, 9.0}}},
        {"responsibilities", refined, {{(1.0 + 1.5) / 1.5, 0.0}, {9.0 / 4.0, 0.5}}},
        // One mean per warm-start label, in label order.
        {"no active speaker", inactive, {{3.0, 0.0}, {0.5, 1.0}}},
        {"no VBx result", VBxOutput{}, {{3.0, 0.0}, {0.5, 1.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OfflineDiarizerManager::computeCentroids(training, c.output, {4, 4, 1}), c.centroids);
    }
    EXPECT_TRUE(OfflineDiarizerManager::computeCentroids({}, adjusted, {}).empty());
    EXPECT_TRUE(OfflineDiarizerManager::computeCentroidsFromClusters(training, {0, 1}).empty());
    EXPECT_EQ(OfflineDiarizerManager::computeFallbackCentroids(training), (Matrix{{4.0 / 3.0, 2.0 / 3.0}}));
    EXPECT_TRUE(OfflineDiarizerManager::computeFallbackCentroids({}).empty());
}

TEST(OfflineClusteringStage, AssignmentPicksTheMostSimilarCentroidAndTheTableKeepsOnlyValidPlaces) {
    const Matrix centroids = {{1.0, 0.0}, {0.0, 5.0}};
    const Matrix embeddings = {{0.0, 2.0}, {3.0, 0.1}, {nan, 1.0}, {1.0, 1.0}, {1.0, 2.0, 3.0}, {0.0, 0.0}};
    const auto scores = OfflineDiarizerManager::centroidScores(embeddings, centroids);
    EXPECT_EQ(scores[4], (std::vector<double>{0.0, 0.0}));  // another length
    EXPECT_EQ(scores[5], (std::vector<double>{0.0, 0.0}));  // no length
    // NaN never wins, equal scores keep the first.
    EXPECT_THAT(OfflineDiarizerManager::assignEmbeddings(embeddings, centroids), ElementsAre(1, 0, 0, 0, 0, 0));
    EXPECT_THAT(OfflineDiarizerManager::assignEmbeddings(embeddings, {}), ElementsAre(0, 0, 0, 0, 0, 0));
    EXPECT_TRUE(OfflineDiarizerManager::assignEmbeddings({}, centroids).empty());

    auto at = [](std::int64_t chunk, std::int64_t speaker) {
        TimedEmbedding e;
        e.chunkIndex = chunk;
        e.speakerIndex = speaker;
        return e;
    };
    // Valid, later overwrite, chunk and slot out of range, cluster out of range, -2, and one
    // embedding with no assignment at all.
    const std::vector<TimedEmbedding> timed = {at(0, 0), at(1, 2), at(1, 2), at(2, 0), at(0, 3), at(0, 1), at(0, 2), at(1, 0)};
    const auto table = OfflineDiarizerManager::buildChunkAssignments(segmentation(2), timed, {1, 0, 1, 1, 1, 2, -2}, 2);
    EXPECT_EQ(table, (std::vector<std::vector<std::int64_t>>{{1, -2, -2}, {-2, -2, 1}}));
}

TEST(OfflineClusteringStage, PublicChunkEmbeddingsNeedOneAssignmentPerEmbedding) {
    testsupport::LogCapture log;
    const AppLogger logger("OfflineDiarizer");
    EXPECT_TRUE(OfflineDiarizerManager::buildPublicChunkEmbeddings({member(0, 0, 0), member(0, 1, 1)}, {0}, logger).empty());
    EXPECT_TRUE(log.contains("buildPublicChunkEmbeddings: timedEmbeddings.count (2) != assignments.count (1); "
                             "chunkEmbeddings will be empty"));
    const auto records = OfflineDiarizerManager::buildPublicChunkEmbeddings({member(3, 2, 0)}, {11}, logger);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].speakerId, "S12");
    EXPECT_EQ(records[0].chunkIndex, 3);
    EXPECT_EQ(records[0].speakerIndex, 2);
    EXPECT_EQ(records[0].startTimeSeconds, 6.0);
}

}  // namespace
}  // namespace sonwright
