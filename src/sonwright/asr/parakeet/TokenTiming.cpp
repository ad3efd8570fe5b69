#include "sonwright/asr/parakeet/TokenTiming.hpp"

namespace sonwright {

void to_json(nlohmann::ordered_json& json, const TokenTiming& timing) {
    json = nlohmann::ordered_json{{"token", timing.token},
                                  {"tokenId", timing.tokenId},
                                  {"startTime", timing.startTime},
                                  {"endTime", timing.endTime},
                                  {"confidence", timing.confidence}};
}

void from_json(const nlohmann::ordered_json& json, TokenTiming& timing) {
    TokenTiming decoded;
    decoded.token = json.at("token").get<std::string>();
    decoded.tokenId = json.at("tokenId").get<std::int64_t>();
    decoded.startTime = json.at("startTime").get<double>();
    decoded.endTime = json.at("endTime").get<double>();
    decoded.confidence = json.at("confidence").get<float>();
    timing = std::move(decoded);
}

}  // namespace sonwright
