/*
 * Checks each VadError factory against its kind and its text, with a table of cases that one loop
 * walks through, and then looks at the bare message apart from the full description.
 */
#include <gtest/gtest.h>

#include "sonwright/vad/VadError.hpp"

namespace sonwright {
namespace {

TEST(VadError, DescribesEachCase) {
    const struct {
        VadError error;
        VadError::Kind kind;
        const char* description;
    } cases[] = {
        {VadError::modelProcessingFailed("No VAD output"), VadError::Kind::modelProcessingFailed,
         "Model processing failed: No VAD output"},
        {VadError::notInitialized(), VadError::Kind::notInitialized, "VAD system not initialized"},
        {VadError::modelLoadingFailed(), VadError::Kind::modelLoadingFailed, "Failed to load VAD model"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorDescription(), c.description);
    }
    // The message is only the detail passed to the factory, without the prefix that what() adds.
    EXPECT_EQ(VadError::modelProcessingFailed("No VAD output").message(), "No VAD output");
    EXPECT_EQ(VadError::notInitialized().message(), "");
}

}  // namespace
}  // namespace sonwright
