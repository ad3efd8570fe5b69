/*
 * Converts a chunk embedding to and from a JSON object, using the same keys in both directions.
 * Each conversion fills a local value first and hands it over in its last statement.
 */
#include "sonwright/diarizer/core/ChunkEmbedding.hpp"

#include <nlohmann/json.hpp>

#include "sonwright/shared/JsonNumbers.hpp"

namespace sonwright {

void to_json(nlohmann::ordered_json& json, const ChunkEmbedding& embedding) {
    // This object type keeps insertion order, so moving one of the writes below changes the
    // encoded text.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["speakerId"] = embedding.speakerId;
    object["chunkIndex"] = embedding.chunkIndex;
    object["speakerIndex"] = embedding.speakerIndex;
    JsonNumbers::write(object, "startTimeSeconds", embedding.startTimeSeconds);
    JsonNumbers::write(object, "endTimeSeconds", embedding.endTimeSeconds);
    JsonNumbers::write(object, "embedding256", embedding.embedding256);
    JsonNumbers::write(object, "rho128", embedding.rho128);
    json = std::move(object);
}

void from_json(const nlohmann::ordered_json& json, ChunkEmbedding& embedding) {
    ChunkEmbedding decoded;
    decoded.speakerId = json.at("speakerId").get<std::string>();
    decoded.chunkIndex = JsonNumbers::readInt64(json, "chunkIndex");
    decoded.speakerIndex = JsonNumbers::readInt64(json, "speakerIndex");
    decoded.startTimeSeconds = JsonNumbers::readDouble(json, "startTimeSeconds");
    decoded.endTimeSeconds = JsonNumbers::readDouble(json, "endTimeSeconds");
    decoded.embedding256 = JsonNumbers::readFloats(json, "embedding256");
    decoded.rho128 = JsonNumbers::readDoubles(json, "rho128");
    // Reached only once each field has been read, so a decode that throws leaves the caller's
    // value as it was.
    embedding = std::move(decoded);
}

}  // namespace sonwright
