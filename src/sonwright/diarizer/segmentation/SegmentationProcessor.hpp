#pragma once
// The state a segmentation step of the diarizer will own: its logger and its own pool of
// aligned arrays. It runs no model yet: the diarizer that will drive it is not part of the
// library yet. Not shared between threads.

#include <memory>

#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct SegmentationProcessor {
    AppLogger logger{"Segmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
};

}  // namespace sonwright
