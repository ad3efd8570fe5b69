/*
 * Converts token timings to and from ordered JSON objects, the floating-point fields going through
 * JsonNumbers and the token text and id straight through nlohmann.
 */
#include "sonwright/asr/parakeet/TokenTiming.hpp"

#include <nlohmann/json.hpp>

#include "sonwright/shared/JsonNumbers.hpp"

namespace sonwright {

void to_json(nlohmann::ordered_json& json, const TokenTiming& timing) {
    // Filled apart and moved in last, so a time that fails to encode leaves `json` as it was.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["token"] = timing.token;
    object["tokenId"] = timing.tokenId;
    JsonNumbers::write(object, "startTime", timing.startTime);
    JsonNumbers::write(object, "endTime", timing.endTime);
    JsonNumbers::write(object, "confidence", timing.confidence);
    json = std::move(object);
}

void from_json(const nlohmann::ordered_json& json, TokenTiming& timing) {
    // A missing key or wrong type throws before the final move, so `timing` is never left half
    // decoded.
    TokenTiming decoded;
    decoded.token = json.at("token").get<std::string>();
    decoded.tokenId = json.at("tokenId").get<std::int64_t>();
    decoded.startTime = JsonNumbers::readDouble(json, "startTime");
    decoded.endTime = JsonNumbers::readDouble(json, "endTime");
    decoded.confidence = JsonNumbers::readFloat(json, "confidence");
    timing = std::move(decoded);
}

}  // namespace sonwright
