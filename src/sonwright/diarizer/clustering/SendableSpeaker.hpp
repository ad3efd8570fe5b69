#pragma once
// A flat, read-only copy of a speaker for handing to other threads, with a numeric id.
//
// Equality compares the id and the name; hashing uses the id alone. A plain immutable value;
// any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.hpp"

namespace sonwright {

class Speaker;

struct SendableSpeaker {
    using TimePoint = platform::Clock::TimePoint;

    std::int64_t id = 0;
    std::string name;
    // Seconds.
    float duration = 0.0f;
    std::vector<float> mainEmbedding;
    TimePoint createdAt;
    TimePoint updatedAt;

    // The speaker's id read as a decimal integer (SpeakerIds::numericValue), otherwise a
    // non-negative 64-bit hash of the id text (the same text gives the same number in every
    // run); the other fields copied.
    static SendableSpeaker from(const Speaker& speaker);

    // The non-negative hash that stands in for an id text that is not a number: the absolute
    // value (absoluteId) of the text's 64-bit FNV-1a hash.
    static std::int64_t hashedId(std::string_view id);
    // |hash|; the most negative value, which has no positive counterpart, gives the largest.
    static std::int64_t absoluteId(std::int64_t hash);

    // The name, or "Speaker #" and the id when the name is empty.
    std::string label() const;

    bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

}  // namespace sonwright

template <>
struct std::hash<sonwright::SendableSpeaker> {
    std::size_t operator()(const sonwright::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>()(speaker.id);
    }
};
