/*
 * Checks that each factory of TTSError sets the kind, keeps the given text as the message and
 * builds a full description around it for what().
 */
#include "sonwright/tts/shared/TTSError.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using sonwright::TTSError;

TEST(TTSError, DescribesEachCaseWithTheTextItCarries) {
    // The message is the bare text, the description the whole sentence; an empty text leaves the
    // prefix with its colon and space.
    const struct {
        TTSError error;
        TTSError::Kind kind;
        const char* message;
        const char* description;
    } cases[] = {
        {TTSError::downloadFailed("timed out"), TTSError::Kind::downloadFailed, "timed out", "Download failed: timed out"},
        {TTSError::corruptedModel("kokoro"), TTSError::Kind::corruptedModel, "kokoro", "Model kokoro is corrupted"},
        {TTSError::modelNotFound("kokoro"), TTSError::Kind::modelNotFound, "kokoro", "Model kokoro not found"},
        {TTSError::processingFailed(""), TTSError::Kind::processingFailed, "", "Processing failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_STREQ(c.error.what(), c.description);
        // Bound by reference, so the object is not sliced to its base.
        const sonwright::Error& base = c.error;  // callers that only report catch the library's base
        EXPECT_STREQ(base.what(), c.description);
    }
}

}  // namespace
