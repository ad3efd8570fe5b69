#pragma once
// The settings of the offline (whole-recording) diarization pipeline: seven groups, one per
// stage, and whether a run's result carries its per-window embeddings.
//
//     auto config = OfflineDiarizerConfig::defaultConfig().withSpeakersExactly(2);
//     config.clustering.threshold = 0.7;
//     config.validate();                    // throws OfflineDiarizationError naming the field
//
// The groups are aggregates whose member defaults are the "community" presets, so
// `OfflineDiarizerConfig{}` equals defaultConfig(). The flat accessors read and write one
// nested field each, under the names older callers know. Pure values; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sonwright {

struct OfflineDiarizerConfig {
    // The longest analysis window validate() accepts, in samples: one hour at 16 kHz. Every
    // stage allocates arrays of whole windows (up to 32 at once), so a larger window is refused
    // before anything runs.
    static constexpr std::int64_t maxSamplesPerWindow = 3600LL * 16'000;

    struct Segmentation {
        // Length of one segmentation window, seconds.
        double windowDurationSeconds = 10.0;
        // Rate of the audio the pipeline works on, Hz.
        std::int64_t sampleRate = 16000;
        // Seconds; with embedding.minSegmentDurationSeconds the shortest segment kept.
        double minDurationOn = 0.0;
        // Seconds; with postProcessing.minGapDurationSeconds the longest gap bridged.
        double minDurationOff = 0.0;
        // Hop between window starts as a fraction of the window.
        double stepRatio = 0.2;
        // Activity at or above which a frame counts as speech in the segmentation diagnostics.
        float speechOnsetThreshold = 0.5f;
        // Read by no stage; kept within [0, speechOnsetThreshold].
        float speechOffsetThreshold = 0.5f;

        static const Segmentation& community();
        bool operator==(const Segmentation&) const = default;
    };

    // Whether a local speaker reuses the embedding last computed for its slot.
    struct EmbeddingSkipStrategy {
        enum class Case { maskSimilarity, none };
        Case kind = Case::none;
        // For maskSimilarity: the cosine similarity of the two frame masks at or above which
        // the embedding is reused.
        float threshold = 0.0f;

        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Case::maskSimilarity, threshold}; }
        static EmbeddingSkipStrategy none() { return {}; }
        bool operator==(const EmbeddingSkipStrategy&) const = default;
    };

    struct Embedding {
        // Windows per filter-bank batch and embeddings per PLDA batch; 1 to 32.
        std::int64_t batchSize = 32;
        // Frames with two or more active local speakers are left out of a speaker's mask.
        bool excludeOverlap = true;
        // Seconds of activity below which the mask with the overlap removed gives way to the
        // full mask; also a floor on the length of kept segments.
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

        static const Embedding& community();
        bool operator==(const Embedding&) const = default;
    };

    struct Clustering {
        // Distance threshold of the agglomerative warm start; (0, 2].
        double threshold = 0.6;
        // The Fa and Fb factors of VBx; both above 0.
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;
        // Constrained per-window assignment of embeddings to speakers when it applies.
        bool constrainedAssignment = true;

        static const Clustering& community();
        bool operator==(const Clustering&) const = default;
    };

    struct VBx {
        std::int64_t maxIterations = 20;
        // The smallest improvement of the evidence lower bound that keeps VBx iterating.
        double convergenceTolerance = 1e-4;

        static const VBx& community();
        bool operator==(const VBx&) const = default;
    };

    struct PostProcessing {
        // Seconds: gaps between one speaker's segments up to this (or segmentation.minDurationOff
        // when longer) are merged.
        double minGapDurationSeconds = 0.1;
        // Overlaps between speakers are removed at the end.
        bool exclusiveSegments = true;

        static const PostProcessing& community();
        bool operator==(const PostProcessing&) const = default;
    };

    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4;

        static const ZeroVoteReembed& disabled();
        bool operator==(const ZeroVoteReembed&) const = default;
    };

    struct Export {
        // Where the embedding export is written; absent: no export.
        std::optional<std::string> embeddingsPath;

        static const Export& none();
        bool operator==(const Export&) const = default;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    ZeroVoteReembed zeroVoteReembed;
    // The embedding export ("export" is a keyword here).
    Export exportSettings;
    // The result of a run carries the per-window embeddings.
    bool exposeChunkEmbeddings = false;

    // Every group at its preset, chunk embeddings not exposed.
    static const OfflineDiarizerConfig& defaultConfig();

    // The settings under their flat names, for fromFlat.
    struct FlatParameters {
        double clusteringThreshold = 0.6;
        double Fa = 0.07;
        double Fb = 0.8;
        double windowDuration = 10.0;
        std::int64_t sampleRate = 16000;
        double segmentationStepRatio = 0.2;
        std::int64_t embeddingBatchSize = 32;
        bool embeddingExcludeOverlap = true;
        EmbeddingSkipStrategy embeddingSkipStrategy = EmbeddingSkipStrategy::none();
        double minSegmentDuration = 1.0;
        double minGapDuration = 0.1;
        bool exclusiveSegments = true;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;
        double segmentationMinDurationOn = 0.0;
        double segmentationMinDurationOff = 0.0;
        std::int64_t maxVBxIterations = 20;
        double convergenceTolerance = 1e-4;
        std::optional<std::string> embeddingExportPath;
    };
    // Each flat value into its nested field; no speaker counts, constrained assignment on,
    // zero-vote re-embedding disabled (0.4 s), chunk embeddings not exposed.
    static OfflineDiarizerConfig fromFlat(const FlatParameters& parameters);

    // Flat accessors: each reads or writes exactly one nested field.
    double clusteringThreshold() const { return clustering.threshold; }
    void setClusteringThreshold(double value) { clustering.threshold = value; }
    double Fa() const { return clustering.warmStartFa; }
    void setFa(double value) { clustering.warmStartFa = value; }
    double Fb() const { return clustering.warmStartFb; }
    void setFb(double value) { clustering.warmStartFb = value; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    void setWindowDuration(double value) { segmentation.windowDurationSeconds = value; }
    std::int64_t sampleRate() const { return segmentation.sampleRate; }
    void setSampleRate(std::int64_t value) { segmentation.sampleRate = value; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    void setSegmentationStepRatio(double value) { segmentation.stepRatio = value; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    void setSegmentationMinDurationOn(double value) { segmentation.minDurationOn = value; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    void setSegmentationMinDurationOff(double value) { segmentation.minDurationOff = value; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    void setSpeechOnsetThreshold(float value) { segmentation.speechOnsetThreshold = value; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    void setSpeechOffsetThreshold(float value) { segmentation.speechOffsetThreshold = value; }
    std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
    void setEmbeddingBatchSize(std::int64_t value) { embedding.batchSize = value; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    void setEmbeddingExcludeOverlap(bool value) { embedding.excludeOverlap = value; }
    EmbeddingSkipStrategy embeddingSkipStrategy() const { return embedding.skipStrategy; }
    void setEmbeddingSkipStrategy(EmbeddingSkipStrategy value) { embedding.skipStrategy = value; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    void setMinSegmentDuration(double value) { embedding.minSegmentDurationSeconds = value; }
    std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
    void setMaxVBxIterations(std::int64_t value) { vbx.maxIterations = value; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    void setConvergenceTolerance(double value) { vbx.convergenceTolerance = value; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    void setMinGapDuration(double value) { postProcessing.minGapDurationSeconds = value; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    void setExclusiveSegments(bool value) { postProcessing.exclusiveSegments = value; }
    const std::optional<std::string>& embeddingExportPath() const { return exportSettings.embeddingsPath; }
    void setEmbeddingExportPath(std::optional<std::string> value) { exportSettings.embeddingsPath = std::move(value); }

    // windowDurationSeconds × sampleRate in 64-bit float, truncated toward zero (160000 by
    // default). A product that is not finite or lies outside the 64-bit range gives 0, which
    // no stage accepts; validate() refuses such settings.
    std::int64_t samplesPerWindow() const;
    // max(1, stepRatio × samplesPerWindow() truncated toward zero) (32000 by default); 1 when
    // that product is not finite or lies outside the 64-bit range.
    std::int64_t samplesPerStep() const;

    // Throws OfflineDiarizationError on the first setting no stage can work with, in this
    // order: clustering threshold within (0, 2]; Fa and Fb above 0; window duration above 0;
    // sample rate at least 1; step ratio within (0, 1]; samples per window finite and within
    // 1 … maxSamplesPerWindow; batch size 1 … 32 (invalidBatchSize); VBx iterations at least
    // 1; convergence tolerance above 0; the minimum segment duration, gap, zero-vote duration
    // and segmentation on/off durations at least 0; onset within [0, 1]; offset within
    // [0, onset]. All other failures are invalidConfiguration; NaN fails every check. The
    // speaker counts, the flags, the skip strategy and the export path are not checked.
    void validate() const;

    // A copy with the two bounds set and no exact count.
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> minSpeakers,
                                       std::optional<std::int64_t> maxSpeakers) const;
    // A copy with the exact count set and no bounds.
    OfflineDiarizerConfig withSpeakersExactly(std::int64_t numSpeakers) const;

    bool operator==(const OfflineDiarizerConfig&) const = default;
};

// The settings as a JSON object for logs, groups and fields in declaration order.
void to_json(nlohmann::ordered_json& json, const OfflineDiarizerConfig& config);

}  // namespace sonwright
