/*
 * Keeps a speaker's main embedding in step with its history of individual embeddings. Adding,
 * removing and merging change the history first and then call recalculateMainEmbedding, which
 * replaces the main embedding by the normalised mean; updateMainEmbedding goes through the same
 * path and then blends the new embedding in once more. The JSON conversion at the end copies the
 * fields as they are and runs none of these rules.
 */
#include "sonwright/diarizer/clustering/Speaker.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/TemporaryFile.hpp"
#include "sonwright/diarizer/clustering/EmbeddingHistory.hpp"
#include "sonwright/diarizer/clustering/EmbeddingMath.hpp"
#include "sonwright/diarizer/clustering/SendableSpeaker.hpp"
#include "sonwright/diarizer/core/VDSPOperations.hpp"
#include "sonwright/shared/JsonDates.hpp"
#include "sonwright/shared/JsonNumbers.hpp"

namespace sonwright {

// The id is settled first because the name falls back on it; `parameters.id` has been moved from
// by then, so the body reads `id_`.
Speaker::Speaker(Parameters parameters, const platform::Clock& clock)
    : id_(parameters.id ? std::move(*parameters.id) : platform::TemporaryFile::randomUUID()) {
    const TimePoint now = clock.now();
    name = parameters.name ? std::move(*parameters.name) : id_;
    currentEmbedding = VDSPOperations::l2Normalize(parameters.currentEmbedding);
    duration = parameters.duration;
    createdAt = parameters.createdAt.value_or(now);
    updatedAt = parameters.updatedAt.value_or(now);
    isPermanent = parameters.isPermanent;
}

void Speaker::updateMainEmbedding(float segmentDuration, std::span<const float> embedding,
                                  const std::string& segmentId, float alpha, const platform::Clock& clock) {
    // Tested before normalising, which would hide the weakness: a vector of norm 0.05 has a sum of
    // squares of 0.0025 and is refused, but scaled to unit length it would pass.
    if (!EmbeddingMath::carriesDirection(embedding)) return;
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    // This already replaces `currentEmbedding` by the mean of the history, new record included, so
    // the blend below starts from that mean and not from the main embedding held before the call.
    addRawEmbedding(RawEmbedding(segmentId, normalized, clock.now()), clock);
    // The mean has the length of the first history record, which can differ from the new
    // embedding's; the blend is then left out, while the duration and the counter still advance.
    if (currentEmbedding.size() == normalized.size()) {
        for (std::size_t i = 0; i < normalized.size(); ++i) {
            // With alpha 0.9, a mean component of 0.6 and a new one of 1.0 this gives 0.54 + 0.1 =
            // 0.64. A blend of unit vectors is generally shorter than 1, hence the normalising
            // after the loop.
            currentEmbedding[i] = alpha * currentEmbedding[i] + (1.0f - alpha) * normalized[i];
        }
        currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    }
    duration += segmentDuration;
    updatedAt = clock.now();
    updateCount += 1;
}

void Speaker::addRawEmbedding(RawEmbedding record, const platform::Clock& clock) {
    if (!EmbeddingMath::carriesDirection(record.embedding)) return;
    EmbeddingHistory::appendCapped(rawEmbeddings, std::move(record), EmbeddingHistory::capacity);
    recalculateMainEmbedding(clock);
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const std::string& segmentId, const platform::Clock& clock) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& record) { return record.segmentId == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    // Moved out before the erase, which destroys the element and invalidates `found`.
    RawEmbedding removed = std::move(*found);
    rawEmbeddings.erase(found);
    // When the last record has just gone there is no mean: the main embedding and `updatedAt` then
    // stay as they were, although the record was removed.
    recalculateMainEmbedding(clock);
    return removed;
}

void Speaker::recalculateMainEmbedding(const platform::Clock& clock) {
    auto mean = EmbeddingHistory::normalizedMean(rawEmbeddings,
                                                 [](const RawEmbedding& record) -> const auto& { return record.embedding; });
    if (!mean) return;
    currentEmbedding = std::move(*mean);
    updatedAt = clock.now();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName,
                        const platform::Clock& clock) {
    // Merging a speaker with itself takes a copy first: the history is moved below.
    if (&other == this) return mergeWith(Speaker(other), keepName, clock);
    // The history is moved into the call and assigned back, so `other` must be a different object;
    // the self-merge check above sees to that.
    rawEmbeddings = EmbeddingHistory::merged(std::move(rawEmbeddings), other.rawEmbeddings, EmbeddingHistory::capacity);
    duration += other.duration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding(clock);
    // Set here as well because the recalculation leaves the time alone when it finds no mean, for
    // example when both histories are empty.
    updatedAt = clock.now();
    updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker::from(*this); }

}  // namespace sonwright

namespace nlohmann {

sonwright::Speaker adl_serializer<sonwright::Speaker>::from_json(const ordered_json& json) {
    using sonwright::JsonDates;
    using sonwright::JsonNumbers;
    // This private constructor sets only the id, which has no setter; it reads no clock and
    // derives no name, and the lines below fill in the rest.
    sonwright::Speaker decoded(sonwright::Speaker::Decoded{}, json.at("id").get<std::string>());
    decoded.name = json.at("name").get<std::string>();
    decoded.currentEmbedding = JsonNumbers::readFloats(json, "currentEmbedding");
    decoded.duration = JsonNumbers::readFloat(json, "duration");
    decoded.createdAt = JsonDates::read(json, "createdAt");
    decoded.updatedAt = JsonDates::read(json, "updatedAt");
    decoded.updateCount = JsonNumbers::readInt64(json, "updateCount");
    const auto& history = json.at("rawEmbeddings");
    // Checked explicitly because iterating would accept other types: a null value would pass for
    // an empty history and an object would yield its members' values.
    if (!history.is_array()) {
        throw ordered_json::type_error::create(
            302, "type must be array, but is " + std::string(history.type_name()) + " for key \"rawEmbeddings\"",
            &history);
    }
    for (const auto& record : history) decoded.rawEmbeddings.push_back(record.get<sonwright::RawEmbedding>());
    decoded.isPermanent = json.at("isPermanent").get<bool>();
    return decoded;
}

void adl_serializer<sonwright::Speaker>::to_json(ordered_json& json, const sonwright::Speaker& speaker) {
    using sonwright::JsonDates;
    using sonwright::JsonNumbers;
    // Assembled separately and moved into `json` at the end, so a value that cannot be encoded
    // leaves `json` unchanged. The order of the insertions is the order of the keys in the text.
    ordered_json object = ordered_json::object();
    object["id"] = speaker.id();
    object["name"] = speaker.name;
    JsonNumbers::write(object, "currentEmbedding", speaker.currentEmbedding);
    JsonNumbers::write(object, "duration", speaker.duration);
    JsonDates::write(object, "createdAt", speaker.createdAt);
    JsonDates::write(object, "updatedAt", speaker.updatedAt);
    object["updateCount"] = speaker.updateCount;
    ordered_json history = ordered_json::array();
    for (const auto& record : speaker.rawEmbeddings) history.push_back(record);
    object["rawEmbeddings"] = std::move(history);
    object["isPermanent"] = speaker.isPermanent;
    json = std::move(object);
}

}  // namespace nlohmann
