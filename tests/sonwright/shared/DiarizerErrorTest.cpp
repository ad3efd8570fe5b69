/*
 * Builds an error through each factory and compares its what() text with the exact expected
 * sentence. Most factories take no argument and give fixed text; processingFailed takes a detail,
 * which is checked separately through kind() and message().
 */
#include "sonwright/shared/DiarizerError.hpp"

#include <gtest/gtest.h>

using sonwright::DiarizerError;

namespace {

TEST(DiarizerError, DescribesEachKind) {
    const std::vector<std::pair<DiarizerError, std::string>> cases = {
        {DiarizerError::processingFailed("no frames"), "Processing failed: no frames"},
        {DiarizerError::notInitialized(), "Diarization system not initialized. Call initialize() first."},
        {DiarizerError::modelDownloadFailed(), "Failed to download required models."},
        {DiarizerError::modelCompilationFailed(), "Failed to compile CoreML models."},
        {DiarizerError::embeddingExtractionFailed(), "Failed to extract speaker embedding from audio."},
        {DiarizerError::invalidAudioData(), "Invalid audio data provided."},
        {DiarizerError::memoryAllocationFailed(), "Failed to allocate ANE-aligned memory."},
        {DiarizerError::invalidArrayBounds(), "Array bounds exceeded for zero-copy view."},
    };
    // Exact comparison means that rewording a description in the error class also requires
    // changing the table above.
    for (const auto& [error, text] : cases) EXPECT_EQ(std::string(error.what()), text);
    EXPECT_EQ(DiarizerError::processingFailed("x").kind(), DiarizerError::Kind::processingFailed);
    // message() returns the bare detail, while what() puts "Processing failed: " in front of it.
    EXPECT_EQ(DiarizerError::processingFailed("x").message(), "x");
}

}  // namespace
