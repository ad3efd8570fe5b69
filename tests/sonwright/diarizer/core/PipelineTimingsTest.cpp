/*
 * Checks how six stage durations become totals, percentages and the name of the slowest stage, and
 * how they travel through JSON. Totals are derived when timings are built from stages, but are
 * taken as stored when decoded. Percentages and the slowest stage are worked out from the stage
 * values on request.
 */
#include "sonwright/diarizer/core/PipelineTimings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "sonwright/shared/EncodingError.hpp"

namespace {

using sonwright::PipelineTimings;
using Json = nlohmann::ordered_json;
using testing::ElementsAre;
using testing::Pair;

TEST(PipelineTimings, DerivesTotalsPercentagesAndTheEarliestLargestStage) {
    // Compilation counts towards processing but not inference: 2 + 2 = 4 for inference, and 1 more
    // makes 5.
    const PipelineTimings timings({.modelCompilationSeconds = 1, .segmentationSeconds = 2, .embeddingExtractionSeconds = 2});
    EXPECT_EQ(timings.totalInferenceSeconds, 4.0);
    EXPECT_EQ(timings.totalProcessingSeconds, 5.0);
    // Shares are taken of the processing total, so 2 of 5 is 40 and 1 of 5 is 20. The entries come
    // sorted by name, not in the order the stages run.
    EXPECT_THAT(timings.stagePercentages(),
                ElementsAre(Pair("Audio Loading", 0.0), Pair("Embedding Extraction", 40.0),
                            Pair("Model Compilation", 20.0), Pair("Post Processing", 0.0),
                            Pair("Segmentation", 40.0), Pair("Speaker Clustering", 0.0)));
    // Segmentation and embedding extraction tie at 2 seconds. The earlier stage wins, although the
    // other comes first by name.
    EXPECT_EQ(timings.bottleneckStage(), "Segmentation");

    // A total of 0 leaves nothing to divide by, so there are no percentages, and the six-way tie
    // goes to the first stage.
    const PipelineTimings zero(PipelineTimings::Stages{});
    EXPECT_EQ(zero.totalInferenceSeconds, 0.0);
    EXPECT_EQ(zero.totalProcessingSeconds, 0.0);
    EXPECT_TRUE(zero.stagePercentages().empty());
    EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");
}

TEST(PipelineTimings, BottleneckIgnoresNaNAndTheTotal) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(PipelineTimings({.audioLoadingSeconds = nan, .postProcessingSeconds = 0.5}).bottleneckStage(),
              "Post Processing");
    // A NaN in the first stage stays the answer even against 9, unlike the NaN in a later stage
    // above. No comparison with NaN is true, so a later value cannot displace it.
    EXPECT_EQ(PipelineTimings({.modelCompilationSeconds = nan, .speakerClusteringSeconds = 9}).bottleneckStage(),
              "Model Compilation");
    // A negative total gives no percentages but still names the largest stage.
    const PipelineTimings negative({.modelCompilationSeconds = -3, .speakerClusteringSeconds = 1});
    EXPECT_TRUE(negative.stagePercentages().empty());
    EXPECT_EQ(negative.bottleneckStage(), "Speaker Clustering");
}

TEST(PipelineTimings, JsonHasTheEightKeysInOrderAndKeepsStoredTotals) {
    const Json json = PipelineTimings({.modelCompilationSeconds = 0.25, .postProcessingSeconds = 1});
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("modelCompilationSeconds", "audioLoadingSeconds", "segmentationSeconds",
                                  "embeddingExtractionSeconds", "speakerClusteringSeconds", "postProcessingSeconds",
                                  "totalInferenceSeconds", "totalProcessingSeconds"));
    EXPECT_EQ(json.get<PipelineTimings>(), PipelineTimings({.modelCompilationSeconds = 0.25, .postProcessingSeconds = 1}));

    // The stages add up to 1.25, so 99 and 7 can survive decoding only if the totals are not
    // computed again.
    Json disagreeing = json;
    disagreeing["totalProcessingSeconds"] = 99.0;
    disagreeing["totalInferenceSeconds"] = 7.0;
    const auto decoded = disagreeing.get<PipelineTimings>();
    EXPECT_EQ(decoded.totalProcessingSeconds, 99.0);
    EXPECT_EQ(decoded.totalInferenceSeconds, 7.0);

    Json missing = json;
    missing.erase("totalInferenceSeconds");
    EXPECT_THROW((void)missing.get<PipelineTimings>(), nlohmann::json::out_of_range);
    // A number written as a string is rejected, not converted.
    Json mistyped = json;
    mistyped["segmentationSeconds"] = "2";
    EXPECT_THROW((void)mistyped.get<PipelineTimings>(), nlohmann::json::type_error);

    // JSON has no NaN, and the error comes from the conversion itself, before any text is written.
    EXPECT_THROW((void)Json(PipelineTimings({.segmentationSeconds = std::numeric_limits<double>::quiet_NaN()})),
                 sonwright::EncodingError);
}

}  // namespace
