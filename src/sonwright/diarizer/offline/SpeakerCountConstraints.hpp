#pragma once
// One consistent pair of speaker-count bounds from the optional exact count and bounds of the
// clustering settings. A plain value; any thread.

#include <cstdint>
#include <optional>

namespace sonwright {

struct SpeakerCountConstraints {
    // Present: the exact count, equal to both bounds.
    std::optional<std::int64_t> numSpeakers;
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    // Bounds within 1 … max(1, numEmbeddings): the exact count wins over the bounds; a lower
    // bound above the upper one is lowered to it with a warning. numSpeakers is the common
    // value when the bounds meet, else the given one.
    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);

    bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace sonwright
