#pragma once
// What one ingestion step of the timeline gives back: the segments that became final in the
// step, the complete provisional picture after it (replacing the previous step's), and the
// chunk that produced them. A plain value; any thread.

#include <vector>

#include "sonwright/diarizer/core/DiarizerChunkResult.hpp"
#include "sonwright/diarizer/core/DiarizerSegment.hpp"

namespace sonwright {

struct DiarizerTimelineUpdate {
    // Slot 0's segments in time order, then slot 1's, and so on.
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

}  // namespace sonwright
