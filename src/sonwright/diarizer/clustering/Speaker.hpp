#pragma once
// One known speaker of the speaker database: its main embedding (unit length after every
// operation here; an all-zero embedding stays all zeros), the speech attributed to it and a
// history of at most 50 individual embeddings, with the rules that update them.
//
//     Speaker speaker({.id = "3", .currentEmbedding = embedding, .duration = 4.0f});
//     speaker.updateMainEmbedding(2.5f, next, segmentId, 0.9f);
//
// A plain value: copies are independent and every operation changes only the copy it is
// called on; the owner serialises access. Equality and hashing use the id alone. The
// operations that stamp a time read the given clock (the system clock by default); none
// fails: one that cannot act returns with nothing changed.
//
// JSON: an object with the keys "id", "name", "currentEmbedding", "duration", "createdAt",
// "updatedAt", "updateCount", "rawEmbeddings", "isPermanent" in that order. Decoding takes
// every value as stored (no normalising, no trimming of the history) and throws
// nlohmann::json::exception for a missing key or a value of the wrong type; encoding throws
// EncodingError for a value that is not finite.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "sonwright/diarizer/clustering/RawEmbedding.hpp"

namespace sonwright {
class Speaker;
struct SendableSpeaker;
}  // namespace sonwright

namespace nlohmann {
template <>
struct adl_serializer<sonwright::Speaker> {
    static sonwright::Speaker from_json(const ordered_json& json);
    static void to_json(ordered_json& json, const sonwright::Speaker& speaker);
};
}  // namespace nlohmann

namespace sonwright {

class Speaker {
public:
    using TimePoint = platform::Clock::TimePoint;

    struct Parameters {
        // A fresh random UUID text when absent.
        std::optional<std::string> id;
        // The id when absent.
        std::optional<std::string> name;
        // Stored normalised.
        std::vector<float> currentEmbedding;
        float duration = 0.0f;
        // Now when absent.
        std::optional<TimePoint> createdAt;
        std::optional<TimePoint> updatedAt;
        bool isPermanent = false;
    };

    // Reads the clock once; `updateCount` starts at 1 and the history empty.
    explicit Speaker(Parameters parameters, const platform::Clock& clock = platform::SystemClock());

    const std::string& id() const { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    // Seconds of speech attributed to the speaker.
    float duration = 0.0f;
    TimePoint createdAt;
    // The last change of the main embedding, of the history or of a merge.
    TimePoint updatedAt;
    // Updates folded into the speaker; 1 at creation.
    std::int64_t updateCount = 1;
    // Oldest first, except after a merge that had to trim (then newest first).
    std::vector<RawEmbedding> rawEmbeddings;
    // Protects the speaker in the database operations that are asked to respect it.
    bool isPermanent = false;

    // Folds one embedding in: it joins the history (dropping the front record at 50), the main
    // embedding becomes alpha x (mean of the history) + (1 - alpha) x (the normalised
    // embedding), normalised; `duration` seconds are added and the counter grows by one.
    // Nothing changes when the embedding's sum of squares is 0.01 or less.
    void updateMainEmbedding(float duration, std::span<const float> embedding, const std::string& segmentId,
                             float alpha, const platform::Clock& clock = platform::SystemClock());

    // Appends `record` (dropping the front record when 50 or more are held) and recomputes the
    // main embedding from the history. Refused when the record's sum of squares is 0.01 or less.
    void addRawEmbedding(RawEmbedding record, const platform::Clock& clock = platform::SystemClock());

    // Removes the first record of `segmentId` and recomputes the main embedding; nullopt and
    // no change when the history holds none.
    std::optional<RawEmbedding> removeRawEmbedding(const std::string& segmentId,
                                                   const platform::Clock& clock = platform::SystemClock());

    // Main embedding = normalised mean of the history records of the first record's length.
    // Nothing changes when the history is empty or its first embedding is.
    void recalculateMainEmbedding(const platform::Clock& clock = platform::SystemClock());

    // Absorbs `other`: the histories are combined (the 50 newest, newest first, when more),
    // durations and update counts added, the main embedding recomputed from the combined
    // history and the name replaced by `keepName` when given. The id, the creation date and
    // the permanence stay; `other`'s main embedding is not used.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt,
                   const platform::Clock& clock = platform::SystemClock());

    SendableSpeaker toSendable() const;

    bool operator==(const Speaker& other) const { return id_ == other.id_; }

private:
    friend struct nlohmann::adl_serializer<Speaker>;
    struct Decoded {};
    Speaker(Decoded, std::string id) : id_(std::move(id)) {}

    std::string id_;
};

}  // namespace sonwright

template <>
struct std::hash<sonwright::Speaker> {
    std::size_t operator()(const sonwright::Speaker& speaker) const noexcept {
        return std::hash<std::string>()(speaker.id());
    }
};
