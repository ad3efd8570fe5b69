/*
 * Checks that each PocketTTSError factory sets its kind and builds its description by placing the
 * payload, unaltered, into a fixed sentence. Every case is read through kind(), what() and
 * errorDescription(), and the last lines cover the bare payload and access through the base class.
 */
#include <gtest/gtest.h>

#include "sonwright/tts/pockettts/PocketTTSError.hpp"

namespace sonwright {
namespace {

TEST(PocketTTSError, DescribesEachCaseAroundItsPayload) {
    const struct {
        PocketTTSError error;
        PocketTTSError::Kind kind;
        const char* description;
    } cases[] = {
        {PocketTTSError::downloadFailed("x"), PocketTTSError::Kind::downloadFailed, "Download failed: x"},
        {PocketTTSError::corruptedModel("x"), PocketTTSError::Kind::corruptedModel, "Model x is corrupted"},
        {PocketTTSError::modelNotFound("x"), PocketTTSError::Kind::modelNotFound, "Model x not found"},
        {PocketTTSError::processingFailed("x"), PocketTTSError::Kind::processingFailed, "Processing failed: x"},
        // An empty payload leaves the frame as it is: two blanks after "Model".
        {PocketTTSError::downloadFailed(""), PocketTTSError::Kind::downloadFailed, "Download failed: "},
        {PocketTTSError::corruptedModel(""), PocketTTSError::Kind::corruptedModel, "Model  is corrupted"},
        {PocketTTSError::modelNotFound(""), PocketTTSError::Kind::modelNotFound, "Model  not found"},
        {PocketTTSError::processingFailed(""), PocketTTSError::Kind::processingFailed, "Processing failed: "},
        {PocketTTSError::modelNotFound("PocketTTS model not initialized"), PocketTTSError::Kind::modelNotFound,
         "Model PocketTTS model not initialized not found"},
    };
    // The payload is not inspected: a whole phrase ends up inside the sentence even where it reads
    // oddly.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorDescription(), c.description);
    }
    // message() gives back the payload without the words around it.
    EXPECT_EQ(PocketTTSError::processingFailed("bad").message(), "bad");
    // The reference keeps the temporary alive, and what() must still give the full text when
    // called through Error.
    const Error& asLibraryError = PocketTTSError::modelNotFound("m");
    EXPECT_STREQ(asLibraryError.what(), "Model m not found");
}

}  // namespace
}  // namespace sonwright
