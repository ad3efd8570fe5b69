/*
 * Checks the transcription result as a value: its speed ratio, its JSON form in both directions
 * and the copy made after rescoring. Encoding goes through the implicit conversion to
 * ordered_json, which keeps insertion order, so key order can be compared too. Decoding goes
 * through get, and equality of the whole struct closes each round trip.
 */
#include "sonwright/asr/parakeet/ASRResult.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "sonwright/shared/EncodingError.hpp"

using sonwright::ASRResult;
using Json = nlohmann::ordered_json;

TEST(ASRResult, RtfxIsDurationOverProcessingTimeWithoutGuard) {
    EXPECT_FLOAT_EQ((ASRResult{"", 1, 10, 0.5}.rtfx()), 20.0f);
    // Floating-point division gives infinity for 10 / 0 and NaN for 0 / 0; callers have to expect
    // both.
    EXPECT_TRUE(std::isinf(ASRResult{"", 1, 10, 0}.rtfx()));
    EXPECT_TRUE(std::isnan(ASRResult{"", 1, 0, 0}.rtfx()));
}

TEST(ASRResult, JsonWithoutOptionalsHasExactlyTheFourRequiredKeys) {
    const ASRResult result{"hej", 0.5f, 1.25, 0.25};
    const Json json = result;
    // 0.5, 1.25 and 0.25 are exact in binary, so their printed form is short and the text can be
    // compared literally.
    EXPECT_EQ(json.dump(), R"({"text":"hej","confidence":0.5,"duration":1.25,"processingTime":0.25})");
    EXPECT_EQ(json.get<ASRResult>(), result);
}

TEST(ASRResult, JsonRoundTripWithEveryField) {
    ASRResult result{"a b", 0.9f, 2.0, 0.1};
    result.tokenTimings = std::vector<sonwright::TokenTiming>{{" a", 3, 0.0, 0.08, 0.9f}};
    result.performanceMetrics = sonwright::ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 3.5f, 100.0f, std::nullopt};
    result.ctcDetectedTerms = std::vector<std::string>{"a"};
    // An empty list is a present value: its key is written, and it must not come back as nullopt.
    result.ctcAppliedTerms = std::vector<std::string>{};
    const Json json = result;
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime", "tokenTimings",
                                              "performanceMetrics", "ctcDetectedTerms", "ctcAppliedTerms"}));
    EXPECT_EQ(Json::parse(json.dump()).get<ASRResult>(), result);
}

TEST(ASRResult, DecodingNeedsTheRequiredKeysOnly) {
    // processingTime is the key left out here.
    EXPECT_THROW((void)Json::parse(R"({"text":"a","confidence":1,"duration":1})").get<ASRResult>(),
                 nlohmann::json::exception);
    const auto decoded =
        Json::parse(R"({"text":"a","confidence":1,"duration":1,"processingTime":2,"ctcDetectedTerms":["x"]})")
            .get<ASRResult>();
    EXPECT_FALSE(decoded.ctcAppliedTerms.has_value());
    EXPECT_EQ(decoded.ctcDetectedTerms, (std::vector<std::string>{"x"}));
}

TEST(ASRResult, EncodingRefusesNonFiniteNumbers) {
    const ASRResult result{"a", NAN, 1, 1};
    // The JSON library would print NaN as null when dumping, so the conversion itself has to
    // throw.
    EXPECT_THROW((void)Json(result), sonwright::EncodingError);
}

TEST(ASRResult, WithRescoringReplacesTextAndTermsOnly) {
    ASRResult result{"old", 0.7f, 3, 1};
    result.tokenTimings = std::vector<sonwright::TokenTiming>{};
    // The applied terms are passed as nullopt, while the token timings hold an empty list that
    // must be carried over as present.
    const auto rescored = result.withRescoring("new", std::vector<std::string>{"d"}, std::nullopt);
    EXPECT_EQ(rescored.text, "new");
    EXPECT_EQ(rescored.ctcDetectedTerms, (std::vector<std::string>{"d"}));
    EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
    EXPECT_EQ(rescored.confidence, 0.7f);
    EXPECT_EQ(rescored.tokenTimings, result.tokenTimings);
}
