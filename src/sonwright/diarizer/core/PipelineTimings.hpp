#pragma once
// The stage times of one diarization run, in seconds, with the two totals derived from them,
// each stage's share of the whole and the slowest stage.
//
//     PipelineTimings timings({.segmentationSeconds = 2.0, .embeddingExtractionSeconds = 1.5});
//     timings.bottleneckStage();   // "Segmentation"
//
// The totals are computed when the record is built from its stages and kept as stored when
// it is decoded. A plain value; any thread.
//
// JSON: an object with the six stage keys and then "totalInferenceSeconds" and
// "totalProcessingSeconds", in field order. Encoding throws EncodingError for a value that is
// not finite; decoding throws nlohmann::json::exception for a missing key or a value of the
// wrong type.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>

namespace sonwright {

struct PipelineTimings {
    // The six measured stages, in the order of the stage table.
    struct Stages {
        // Obtaining the models: download, compilation, loading.
        double modelCompilationSeconds = 0.0;
        // Reading and converting the audio; 0 when the caller passed samples.
        double audioLoadingSeconds = 0.0;
        double segmentationSeconds = 0.0;
        double embeddingExtractionSeconds = 0.0;
        // Speaker assignment or clustering.
        double speakerClusteringSeconds = 0.0;
        // Final segment assembly.
        double postProcessingSeconds = 0.0;
    };

    double modelCompilationSeconds = 0.0;
    double audioLoadingSeconds = 0.0;
    double segmentationSeconds = 0.0;
    double embeddingExtractionSeconds = 0.0;
    double speakerClusteringSeconds = 0.0;
    double postProcessingSeconds = 0.0;
    // Segmentation + embedding extraction + speaker clustering.
    double totalInferenceSeconds = 0.0;
    // All six stages, added in stage order.
    double totalProcessingSeconds = 0.0;

    PipelineTimings() = default;
    explicit PipelineTimings(const Stages& stages);

    // The display names of the stages are "Model Compilation", "Audio Loading",
    // "Segmentation", "Embedding Extraction", "Speaker Clustering" and "Post Processing".

    // Display name -> stage time / totalProcessingSeconds x 100 for the six stages; empty when
    // the total is not greater than 0 (zero, negative or NaN).
    std::map<std::string, double> stagePercentages() const;
    // The display name of the stage with the largest time; ties and NaN keep the earlier
    // stage, so all-zero timings give "Model Compilation".
    std::string bottleneckStage() const;

    bool operator==(const PipelineTimings&) const = default;

private:
    static constexpr int stageCount = 6;
    static const std::string& stageName(int stage);
    double stageSeconds(int stage) const;
};

void to_json(nlohmann::ordered_json& json, const PipelineTimings& timings);
void from_json(const nlohmann::ordered_json& json, PipelineTimings& timings);

}  // namespace sonwright
