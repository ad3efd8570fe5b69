#pragma once
// One individual embedding in a speaker's history: the segment it was taken from, the
// embedding (normalised when the record is built) and when it was taken. A plain value; any
// thread.
//
// JSON: an object with the keys "segmentId", "embedding", "timestamp" in that order; the
// segment id as upper-case UUID text, the timestamp as in JsonDates. Decoding keeps the
// embedding as stored and throws nlohmann::json::exception for a missing key or a value of
// the wrong type (a segment id that is no UUID included); encoding throws EncodingError for
// a value that is not finite.

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <vector>

#include "platform/Clock.hpp"

namespace sonwright {

struct RawEmbedding {
    using TimePoint = platform::Clock::TimePoint;

    // Stores the segment id and the timestamp as given and the normalised copy of `embedding`.
    RawEmbedding(std::string segmentId, std::span<const float> embedding, TimePoint timestamp);

    // Upper-case UUID text.
    std::string segmentId;
    std::vector<float> embedding;
    TimePoint timestamp;
};

}  // namespace sonwright

namespace nlohmann {
template <>
struct adl_serializer<sonwright::RawEmbedding> {
    static sonwright::RawEmbedding from_json(const ordered_json& json);
    static void to_json(ordered_json& json, const sonwright::RawEmbedding& embedding);
};
}  // namespace nlohmann
