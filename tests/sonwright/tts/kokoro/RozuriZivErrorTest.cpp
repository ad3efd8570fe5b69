/*
 * Checks that each error factory yields the right kind, the exact message and the payload a caller
 * can read back. A table drives the factories through kind(), what() and errorDescription(), which
 * have to agree. A second test reads single payloads through their accessors and views one error
 * through the library's base class. The messages are compared in full, so rewording one means
 * changing its row here.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "sonwright/tts/kokoro/RozuriZivError.hpp"

namespace sonwright {
namespace {

// List payloads are joined with ", ", so {"zf_001", "zm_009"} ends the message as "zf_001,
// zm_009", while an empty list leaves it ending right after "Available: ". Shape errors take the
// expected shape first and the actual one second.
TEST(RozuriZivError, DescribesEveryCaseAroundItsPayload) {
    // predictionFailed takes an exception_ptr and puts the inner exception's what() at the end of
    // its own message, so the cause stays readable without rethrowing.
    const auto underlying = std::make_exception_ptr(std::runtime_error("the interpreter ran out of memory"));
    const struct {
        RozuriZivError error;
        RozuriZivError::Kind kind;
        const char* description;
    } cases[] = {
        {RozuriZivError::modelNotLoaded("vocab.json"), RozuriZivError::Kind::modelNotLoaded,
         "RozuriZiv model 'vocab.json' not loaded. Call initialize() first."},
        {RozuriZivError::downloadFailed("Invalid voice name: !!!"), RozuriZivError::Kind::downloadFailed,
         "RozuriZiv download failed: Invalid voice name: !!!"},
        {RozuriZivError::vocabMissing("/cache/kokoro/vocab.json"), RozuriZivError::Kind::vocabMissing,
         "RozuriZiv vocab.json not found at /cache/kokoro/vocab.json."},
        {RozuriZivError::vocabParseFailed("/c/vocab.json", "expected top-level JSON object"),
         RozuriZivError::Kind::vocabParseFailed,
         "RozuriZiv vocab.json at /c/vocab.json is malformed: expected top-level JSON object"},
        {RozuriZivError::voicePackMissing("/c/af heart.bin"), RozuriZivError::Kind::voicePackMissing,
         "RozuriZiv voice pack not found at /c/af heart.bin."},
        {RozuriZivError::voiceNotFound("zz", RozuriZivVariant::french, {}), RozuriZivError::Kind::voiceNotFound,
         "RozuriZiv voice 'zz' is not available for the french variant. Available: "},
        {RozuriZivError::voiceNotFound("zz", RozuriZivVariant::mandarin, {"zf_001", "zm_009"}),
         RozuriZivError::Kind::voiceNotFound,
         "RozuriZiv voice 'zz' is not available for the mandarin variant. Available: zf_001, zm_009"},
        {RozuriZivError::invalidVoicePack("JSON voice pack is not an object"), RozuriZivError::Kind::invalidVoicePack,
         "RozuriZiv voice pack is invalid: JSON voice pack is not an object"},
        {RozuriZivError::phonemeSequenceTooLong(600), RozuriZivError::Kind::phonemeSequenceTooLong,
         "RozuriZiv phoneme sequence has 600 characters (max 510)."},
        {RozuriZivError::inputProcessingFailed("empty text"), RozuriZivError::Kind::inputProcessingFailed,
         "RozuriZiv input processing failed: empty text"},
        {RozuriZivError::acousticFramesExceedCap(2301, 2000), RozuriZivError::Kind::acousticFramesExceedCap,
         "RozuriZiv PostAlbert produced T_a=2301 frames > MAX_FRAMES=2000. Chunk the input."},
        {RozuriZivError::predictionFailed("vocoder", underlying), RozuriZivError::Kind::predictionFailed,
         "RozuriZiv stage 'vocoder' failed: the interpreter ran out of memory"},
        {RozuriZivError::unexpectedOutputShape("prosody", "[1, 2]", "[1, 3]"),
         RozuriZivError::Kind::unexpectedOutputShape,
         "RozuriZiv stage 'prosody' returned unexpected shape (expected [1, 2], got [1, 3])."},
        {RozuriZivError::nonFiniteModelOutput("tail", "audio"), RozuriZivError::Kind::nonFiniteModelOutput,
         "RozuriZiv stage 'tail' returned non-finite values in 'audio'. The CoreML runtime mis-executed the model "
         "on this OS (seen on iOS 27 betas, see Sonwright issue #738)."},
        {RozuriZivError::audioConversionFailed("rate out of range"), RozuriZivError::Kind::audioConversionFailed,
         "RozuriZiv audio conversion failed: rate out of range"},
    };
    for (const auto& c : cases) {
        // The description is streamed so that a failure names the row.
        EXPECT_EQ(c.error.kind(), c.kind) << c.description;
        // EXPECT_STREQ compares characters; EXPECT_EQ on two C strings would compare addresses.
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorDescription(), c.description);
    }
}

TEST(RozuriZivError, KeepsThePayloadsCallersReadBack) {
    // The rejected voice comes back through text(), apart from the list of voices on offer, so a
    // caller can build its own message without parsing what().
    const auto missing = RozuriZivError::voiceNotFound("af_x", RozuriZivVariant::japanese, {"jf_alpha"});
    EXPECT_EQ(missing.text(), "af_x");
    EXPECT_EQ(missing.variant(), RozuriZivVariant::japanese);
    EXPECT_EQ(missing.available(), std::vector<std::string>{"jf_alpha"});
    // 511 is the first length above the limit of 510 quoted in the message; count() returns the
    // offending length, not the limit.
    EXPECT_EQ(RozuriZivError::phonemeSequenceTooLong(511).count(), 511);
    EXPECT_EQ(RozuriZivError::vocabMissing("/a/vocab.json").location(), std::filesystem::path("/a/vocab.json"));

    const auto failed = RozuriZivError::predictionFailed("albert", std::make_exception_ptr(std::out_of_range("x")));
    // The stored exception keeps its dynamic type: rethrowing gives std::out_of_range, not a copy
    // cut down to a base class.
    EXPECT_THROW(std::rethrow_exception(failed.underlying()), std::out_of_range);
    // Code that catches only the library's Error by reference must still get the full message,
    // stage name and cause included.
    const Error& asLibraryError = failed;
    EXPECT_STREQ(asLibraryError.what(), "RozuriZiv stage 'albert' failed: x");
}

}  // namespace
}  // namespace sonwright
