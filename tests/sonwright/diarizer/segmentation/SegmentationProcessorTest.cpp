#include "sonwright/diarizer/segmentation/SegmentationProcessor.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SegmentationProcessor, StartsWithItsOwnLoggerCategoryAndItsOwnEmptyPool) {
    sonwright::SegmentationProcessor first;
    sonwright::SegmentationProcessor second;
    EXPECT_EQ(first.logger.category(), "Segmentation");
    ASSERT_NE(first.memoryOptimizer, nullptr);
    EXPECT_NE(first.memoryOptimizer, second.memoryOptimizer);
    EXPECT_EQ(first.memoryOptimizer->pooledBufferCount(), 0u);
}

}  // namespace
