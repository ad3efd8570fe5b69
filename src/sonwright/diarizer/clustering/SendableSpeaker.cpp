/*
 * Flattens a speaker into a copy with a numeric id, taken from the id text where that is a number
 * and from its hash otherwise.
 */
#include "sonwright/diarizer/clustering/SendableSpeaker.hpp"

#include <limits>

#include "sonwright/diarizer/clustering/Speaker.hpp"
#include "sonwright/diarizer/clustering/SpeakerIds.hpp"

namespace sonwright {

SendableSpeaker SendableSpeaker::from(const Speaker& speaker) {
    // A numeric id keeps its sign and loses its spelling: "-3" gives -3, and "007" and "7" both
    // give 7.
    return {.id = SpeakerIds::numericValue(speaker.id()).value_or(hashedId(speaker.id())),
            .name = speaker.name,
            .duration = speaker.duration,
            .mainEmbedding = speaker.currentEmbedding,
            .createdAt = speaker.createdAt,
            .updatedAt = speaker.updatedAt};
}

std::int64_t SendableSpeaker::hashedId(std::string_view id) {
    // 64-bit FNV-1a: stable across runs, so logs of two runs name a speaker alike.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : id) {
        // Without the cast a byte from 0x80 up could be sign-extended and change the upper bits of
        // the hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return absoluteId(static_cast<std::int64_t>(hash));
}

std::int64_t SendableSpeaker::absoluteId(std::int64_t hash) {
    // Negating this value would overflow, which is undefined for signed integers.
    if (hash == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
    return hash < 0 ? -hash : hash;
}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace sonwright
