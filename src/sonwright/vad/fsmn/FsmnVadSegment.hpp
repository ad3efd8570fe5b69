#pragma once
// One stretch of speech found by the FSMN detector, in milliseconds from the start of the
// audio. Segments come in order of detection; a segment cut at the longest length may be
// followed by one that starts up to 350 ms before the cut.

#include <cstdint>

namespace sonwright {

struct FsmnVadSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;

    bool operator==(const FsmnVadSegment&) const = default;
};

}  // namespace sonwright
