/*
 * Checks that each ASRError factory yields its kind and its exact description, and that a file
 * error also keeps its parts. A table pairs errors with expected values and one loop compares
 * them, so a changed wording shows up as a failed row.
 */
#include "sonwright/asr/shared/ASRError.hpp"

#include <gtest/gtest.h>

using sonwright::ASRError;

TEST(ASRError, DescriptionsAreTheFixedTexts) {
    struct Case { ASRError error; ASRError::Kind kind; const char* description; };
    // Most factories with an argument wrap it in a fixed sentence, but unsupportedPlatform hands
    // its text through unchanged: "Needs a newer system." is the whole description.
    const Case cases[] = {
        {ASRError::processingFailed("boom"), ASRError::Kind::processingFailed, "ASR processing failed: boom"},
        {ASRError::unsupportedPlatform("Needs a newer system."), ASRError::Kind::unsupportedPlatform, "Needs a newer system."},
        {ASRError::streamingConversionFailed("bad rate"), ASRError::Kind::streamingConversionFailed,
         "Streaming audio conversion failed: bad rate"},
        {ASRError::fileAccessFailed("/tmp/a.wav", "No such file"), ASRError::Kind::fileAccessFailed,
         "Failed to access audio file at /tmp/a.wav: No such file"},
        {ASRError::encoderInstantiationFailed("x"), ASRError::Kind::encoderInstantiationFailed,
         "Encoder ANE program failed to instantiate: x"},
        {ASRError::notInitialized(), ASRError::Kind::notInitialized, "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), ASRError::Kind::invalidAudioData,
         "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), ASRError::Kind::modelLoadFailed, "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), ASRError::Kind::modelCompilationFailed,
         "CoreML model compilation failed after recovery attempts."},
    };
    // EXPECT_STREQ compares the characters; comparing the two const char pointers directly would
    // test addresses.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

// The description merges path and reason into one sentence, while location() and message() still
// return them separately, the reason without any prefix.
TEST(ASRError, FileAccessFailedKeepsItsLocation) {
    const auto error = ASRError::fileAccessFailed("/tmp/a.wav", "No such file");
    EXPECT_EQ(error.location(), std::filesystem::path("/tmp/a.wav"));
    EXPECT_EQ(error.message(), "No such file");
}
