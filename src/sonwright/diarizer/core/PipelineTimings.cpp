/*
 * Sums the totals of a timing record, ranks its stages and converts it to and from JSON. One table
 * of keys and member pointers drives both JSON directions and the lookup of a stage by number, so
 * its first six entries must keep the order of the display names in stageName. The constructor
 * sums the totals once; after decoding they are whatever the JSON held, and the percentages divide
 * by that stored total.
 */
#include "sonwright/diarizer/core/PipelineTimings.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "sonwright/shared/JsonNumbers.hpp"

namespace sonwright {

namespace {

struct StageField {
    const char* key;
    double PipelineTimings::* field;
};

// The eight encoded fields in field order; the first six are the stages.
constexpr std::array<StageField, 8> fields{{
    {"modelCompilationSeconds", &PipelineTimings::modelCompilationSeconds},
    {"audioLoadingSeconds", &PipelineTimings::audioLoadingSeconds},
    {"segmentationSeconds", &PipelineTimings::segmentationSeconds},
    {"embeddingExtractionSeconds", &PipelineTimings::embeddingExtractionSeconds},
    {"speakerClusteringSeconds", &PipelineTimings::speakerClusteringSeconds},
    {"postProcessingSeconds", &PipelineTimings::postProcessingSeconds},
    {"totalInferenceSeconds", &PipelineTimings::totalInferenceSeconds},
    {"totalProcessingSeconds", &PipelineTimings::totalProcessingSeconds},
}};

}  // namespace

// The totals read the members, not the argument; this works because members initialize in
// declaration order and the totals are declared after the six stages.
PipelineTimings::PipelineTimings(const Stages& stages)
    : modelCompilationSeconds(stages.modelCompilationSeconds),
      audioLoadingSeconds(stages.audioLoadingSeconds),
      segmentationSeconds(stages.segmentationSeconds),
      embeddingExtractionSeconds(stages.embeddingExtractionSeconds),
      speakerClusteringSeconds(stages.speakerClusteringSeconds),
      postProcessingSeconds(stages.postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

const std::string& PipelineTimings::stageName(int stage) {
    static const std::array<std::string, stageCount> names{"Model Compilation",    "Audio Loading",
                                                           "Segmentation",         "Embedding Extraction",
                                                           "Speaker Clustering",   "Post Processing"};
    // A stage outside 0 to 5 throws std::out_of_range; a negative one turns into a huge index
    // first.
    return names.at(static_cast<std::size_t>(stage));
}

double PipelineTimings::stageSeconds(int stage) const { return this->*fields.at(static_cast<std::size_t>(stage)).field; }

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // The negated test also catches a NaN total, which `<= 0.0` would let through to the division.
    // Stages of 2.0 and 1.5 with a total of 3.5 give about 57.1 and 42.9.
    if (!(totalProcessingSeconds > 0.0)) return percentages;
    for (int stage = 0; stage < stageCount; ++stage) {
        percentages.emplace(stageName(stage), stageSeconds(stage) / totalProcessingSeconds * 100.0);
    }
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    int chosen = 0;
    for (int stage = 1; stage < stageCount; ++stage) {
        // Only a strictly larger time replaces the choice: a NaN never does, and a NaN first
        // stage is never replaced.
        if (stageSeconds(stage) > stageSeconds(chosen)) chosen = stage;
    }
    return stageName(chosen);
}

void to_json(nlohmann::ordered_json& json, const PipelineTimings& timings) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, field] : fields) JsonNumbers::write(object, key, timings.*field);
    json = std::move(object);
}

void from_json(const nlohmann::ordered_json& json, PipelineTimings& timings) {
    PipelineTimings decoded;
    // Decoding into a local leaves `timings` untouched when a key is missing or has the wrong
    // type.
    for (const auto& [key, field] : fields) decoded.*field = JsonNumbers::readDouble(json, key);
    timings = decoded;
}

}  // namespace sonwright
