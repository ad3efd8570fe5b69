/*
 * Copies transcription results with rescored text and converts them to and from JSON. Encoder and
 * decoder use the same keys, so a key changed in one must change in the other. Both build a local
 * value and move it out as the last step, so an error on the way leaves the caller's object as it
 * was.
 */
#include "sonwright/asr/parakeet/ASRResult.hpp"

#include <nlohmann/json.hpp>

#include "sonwright/shared/JsonNumbers.hpp"

namespace sonwright {

// Both term lists are replaced even when absent, so passing nullopt clears a list the source had.
// The other fields, token timings included, carry over unchanged.
ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

void to_json(nlohmann::ordered_json& json, const ASRResult& result) {
    // An ordered object keeps insertion order, so the statements below fix the order of keys in
    // the output.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["text"] = result.text;
    JsonNumbers::write(object, "confidence", result.confidence);
    JsonNumbers::write(object, "duration", result.duration);
    JsonNumbers::write(object, "processingTime", result.processingTime);
    // An absent optional writes no key at all rather than a null.
    if (result.tokenTimings) object["tokenTimings"] = *result.tokenTimings;
    if (result.performanceMetrics) object["performanceMetrics"] = *result.performanceMetrics;
    if (result.ctcDetectedTerms) object["ctcDetectedTerms"] = *result.ctcDetectedTerms;
    if (result.ctcAppliedTerms) object["ctcAppliedTerms"] = *result.ctcAppliedTerms;
    json = std::move(object);
}

void from_json(const nlohmann::ordered_json& json, ASRResult& result) {
    ASRResult decoded;
    decoded.text = json.at("text").get<std::string>();
    decoded.confidence = JsonNumbers::readFloat(json, "confidence");
    decoded.duration = JsonNumbers::readDouble(json, "duration");
    decoded.processingTime = JsonNumbers::readDouble(json, "processingTime");
    // A key that holds null still counts as contained, and null is not an array, so it throws
    // instead of leaving the field absent.
    if (json.contains("tokenTimings")) decoded.tokenTimings = json.at("tokenTimings").get<std::vector<TokenTiming>>();
    if (json.contains("performanceMetrics"))
        decoded.performanceMetrics = json.at("performanceMetrics").get<ASRPerformanceMetrics>();
    if (json.contains("ctcDetectedTerms"))
        decoded.ctcDetectedTerms = json.at("ctcDetectedTerms").get<std::vector<std::string>>();
    if (json.contains("ctcAppliedTerms"))
        decoded.ctcAppliedTerms = json.at("ctcAppliedTerms").get<std::vector<std::string>>();
    result = std::move(decoded);
}

}  // namespace sonwright
