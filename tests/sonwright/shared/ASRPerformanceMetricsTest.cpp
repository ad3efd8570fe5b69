/*
 * Exercises the two renderings of a metrics record, a fixed text summary and a JSON object, and
 * the way back from JSON. The GPU figure is optional: when absent it shows as N/A in the summary
 * and has no key in the JSON. The other six figures must be present to be read. Non-finite numbers
 * are refused both ways, by EncodingError on writing and by the JSON library's own exception on
 * reading.
 */
#include "sonwright/shared/ASRPerformanceMetrics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "sonwright/shared/EncodingError.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::ASRPerformanceMetrics;
using sonwright::EncodingError;
using Json = nlohmann::ordered_json;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

namespace {

ASRPerformanceMetrics example(std::optional<float> gpu = std::nullopt) {
    return ASRPerformanceMetrics{0.0123, 0.2, 0.05, 0.3, 48.0f, 512.0f, gpu};
}

// An ordered_json iterates in insertion order, so this returns the order in which the fields were
// written; plain nlohmann::json would sort the keys.
std::vector<std::string> keysOf(const Json& json) {
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    return keys;
}

}  // namespace

TEST(ASRPerformanceMetrics, SummaryHasEightFixedLines) {
    EXPECT_EQ(example().summary(),
              "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 0.200s\n- Decoder: 0.050s\n"
              "- Total: 0.300s\n- RTFx: 48.0x real-time\n- Peak Memory: 512.0 MB\n- GPU Utilization: N/A");
    const std::string withGpu = example(37.5f).summary();
    EXPECT_TRUE(withGpu.ends_with("\n- GPU Utilization: 37.5%")) << withGpu;
}

TEST(ASRPerformanceMetrics, JsonKeysFollowFieldOrderAndRoundTrip) {
    const std::vector<std::string> six{"preprocessorTime", "encoderTime", "decoderTime",
                                       "totalProcessingTime", "rtfx", "peakMemoryMB"};
    auto seven = six;
    seven.push_back("gpuUtilization");
    // The last case has a GPU figure of 0 and still expects the key: presence decides, not the
    // value.
    const std::pair<ASRPerformanceMetrics, std::vector<std::string>> cases[] = {
        {example(), six},
        {example(37.5f), seven},
        {ASRPerformanceMetrics{1e-9, 123456.789, 0, 7, 0.1f, 3.3f, 0.0f}, seven},
    };
    for (const auto& [metrics, keys] : cases) {
        const Json json = metrics;
        EXPECT_EQ(keysOf(json), keys);
        // Through text, as a log or a file would carry it.
        const auto back = Json::parse(json.dump()).get<ASRPerformanceMetrics>();
        EXPECT_EQ(back, metrics) << json.dump();
    }
}

TEST(ASRPerformanceMetrics, FloatsAreWrittenInTheirShortestForm) {
    // Widened to double, 0.1f would print as 0.10000000149011612; the writer has to pick the
    // shortest digits that still give the same float back.
    const Json json = ASRPerformanceMetrics{0, 0, 0, 0, 0.1f, 3.3f, std::nullopt};
    EXPECT_EQ(json.dump(),
              R"({"preprocessorTime":0.0,"encoderTime":0.0,"decoderTime":0.0,"totalProcessingTime":0.0,)"
              R"("rtfx":0.1,"peakMemoryMB":3.3})");
}

TEST(ASRPerformanceMetrics, ReadingIgnoresUnknownKeysAndAcceptsIntegers) {
    // The keys come in a different order from the one used for writing, and a null GPU figure
    // reads as an absent one.
    const auto json = Json::parse(
        R"({"extra":"x","peakMemoryMB":512,"rtfx":48,"totalProcessingTime":1,"decoderTime":0,)"
        R"("encoderTime":0,"preprocessorTime":0,"gpuUtilization":null})");
    const auto metrics = json.get<ASRPerformanceMetrics>();
    EXPECT_EQ(metrics, (ASRPerformanceMetrics{0, 0, 0, 1, 48.0f, 512.0f, std::nullopt}));
}

TEST(ASRPerformanceMetrics, ReadingFailsOnMissingOrMistypedRequiredKeys) {
    const Json complete = example(37.5f);
    // A null here is a marker to erase the key, not a value to store. 1e300 and 1e39 are valid
    // doubles but exceed the float range of about 3.4e38. The GPU figure may be left out, yet a
    // string or an oversized number in its place is still an error.
    const std::pair<std::string, Json> replacements[] = {
        {"rtfx", Json()}, {"preprocessorTime", Json()}, {"peakMemoryMB", Json()},
        {"rtfx", "48"}, {"encoderTime", true}, {"decoderTime", Json::array()},
        {"rtfx", 1e300}, {"gpuUtilization", "37.5"}, {"gpuUtilization", 1e39},
    };
    for (const auto& [key, value] : replacements) {
        Json broken = complete;
        if (value.is_null()) {
            broken.erase(key);
        } else {
            broken[key] = value;
        }
        EXPECT_THROW((void)broken.get<ASRPerformanceMetrics>(), nlohmann::json::exception) << broken.dump();
    }
    EXPECT_THROW((void)Json::array().get<ASRPerformanceMetrics>(), nlohmann::json::exception);
}

TEST(ASRPerformanceMetrics, NonFiniteFiguresNeverReachJson) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { const char* key; ASRPerformanceMetrics metrics; };
    const Case cases[] = {
        {"preprocessorTime", {nan, 0, 0, 0, 0, 0, std::nullopt}},
        {"encoderTime", {0, inf, 0, 0, 0, 0, std::nullopt}},
        {"decoderTime", {0, 0, -inf, 0, 0, 0, std::nullopt}},
        {"totalProcessingTime", {0, 0, 0, nan, 0, 0, std::nullopt}},
        // A zero processing time makes the speed infinite.
        {"rtfx", {0, 0, 0, 0, float(inf), 0, std::nullopt}},
        {"peakMemoryMB", {0, 0, 0, 0, 0, float(nan), std::nullopt}},
        {"gpuUtilization", {0, 0, 0, 0, 0, 0, float(nan)}},
    };
    for (const auto& c : cases) {
        // The conversion to Json throws by itself, before dump is called; nlohmann would otherwise
        // write NaN and infinity as null, and the figure would be lost silently.
        EXPECT_THAT(
            [&] { Json json = c.metrics; },
            ThrowsKind<EncodingError>(EncodingError::Kind::invalidValue, ErrorProperty(&EncodingError::key, c.key)));
    }
    // A document built in memory with such a number does not read either.
    Json json = example();
    json["encoderTime"] = inf;
    EXPECT_THROW((void)json.get<ASRPerformanceMetrics>(), nlohmann::json::exception);
}
