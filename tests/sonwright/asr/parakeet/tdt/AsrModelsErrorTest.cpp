/*
 * Pins the kind and the complete message of the errors built by the AsrModelsError factories, with
 * the arguments placed where the message expects them.
 */
#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"

#include <gtest/gtest.h>

using sonwright::AsrModelsError;

TEST(AsrModelsError, DescriptionsAreTheFixedTexts) {
    // Kind and text are checked separately, since a factory could set the right text under the
    // wrong kind.
    struct Case { AsrModelsError error; AsrModelsError::Kind kind; const char* description; };
    const Case cases[] = {
        {AsrModelsError::modelNotFound("Encoder.mlmodelc", "/m/Encoder.mlmodelc"), AsrModelsError::Kind::modelNotFound,
         "ASR model 'Encoder.mlmodelc' not found at: /m/Encoder.mlmodelc"},
        {AsrModelsError::downloadFailed("x"), AsrModelsError::Kind::downloadFailed, "Failed to download ASR models: x"},
        {AsrModelsError::loadingFailed("y"), AsrModelsError::Kind::loadingFailed, "Failed to load ASR models: y"},
        {AsrModelsError::modelCompilationFailed("z"), AsrModelsError::Kind::modelCompilationFailed,
         "Failed to compile ASR models: z. Try deleting the models and re-downloading."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        // Compares the characters; a plain equality on two C strings would compare their
        // addresses.
        EXPECT_STREQ(c.error.what(), c.description);
    }
}
