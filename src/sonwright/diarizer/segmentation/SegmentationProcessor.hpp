#pragma once
// Runs the segmentation model over audio chunks for the diarizer. Each processor has its own
// logger and its own pool of aligned arrays; it is not shared between threads.

#include <memory>

#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct SegmentationProcessor {
    AppLogger logger{"Segmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
};

}  // namespace sonwright
