#pragma once
// Maps the speaker slots of one diarization window onto the recording's global slots: the
// permutation whose slots agree best over the frames both cover. Stateless; any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace sonwright {

struct SortformerSpeakerStitcher {
    // For two blocks of frames x numSpeakers probabilities (frame-major) over the same output
    // frames, the global slot each window slot goes to. Searches every assignment, keeping the
    // first of equal scores in depth-first swap order from the identity; the identity when
    // frames <= 0, numSpeakers is 0, either block is short, or nothing overlaps.
    static std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window,
                                               std::int64_t frames, std::int64_t numSpeakers);
};

}  // namespace sonwright
