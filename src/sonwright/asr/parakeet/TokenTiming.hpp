#pragma once
// One decoded token with its time span, as every recogniser reports it.
//
// `token` is the vocabulary piece; the batch recogniser gives it with the word-start marker
// "▁" replaced by a space, other recognisers may keep the marker. Times are seconds from the
// start of the audio. Plain value, safe to share between threads.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sonwright {

struct TokenTiming {
    std::string token;
    std::int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

// JSON object with the keys "token", "tokenId", "startTime", "endTime", "confidence", all
// required on decode; a missing key or a value of the wrong type throws nlohmann's error,
// encoding a NaN or infinite time throws EncodingError.
void to_json(nlohmann::ordered_json& json, const TokenTiming& timing);
void from_json(const nlohmann::ordered_json& json, TokenTiming& timing);

}  // namespace sonwright
