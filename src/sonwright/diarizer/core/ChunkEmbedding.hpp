#pragma once
// The embedding of one local speaker in one analysis window, as the offline pipeline keeps it
// on request: the 256-value speaker embedding and its 128-value projected (PLDA) features.
// Times are seconds. A plain value; any thread.
//
// JSON: an object with the keys "speakerId", "chunkIndex", "speakerIndex",
// "startTimeSeconds", "endTimeSeconds", "embedding256", "rho128" in that order. Encoding
// throws EncodingError for a value that is not finite; decoding throws
// nlohmann::json::exception for a missing key or a value of the wrong type.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace sonwright {

struct ChunkEmbedding {
    std::string speakerId;
    std::int64_t chunkIndex = 0;
    // The local speaker slot within the window.
    std::int64_t speakerIndex = 0;
    double startTimeSeconds = 0.0;
    double endTimeSeconds = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128;

    bool operator==(const ChunkEmbedding&) const = default;
};

void to_json(nlohmann::ordered_json& json, const ChunkEmbedding& embedding);
void from_json(const nlohmann::ordered_json& json, ChunkEmbedding& embedding);

}  // namespace sonwright
