/*
 * Checks the texts and accessors of the Chatterbox errors, the constants for languages and state
 * size, and the array helpers that report through the same error type. The message cases build
 * each error with its factory and compare whole strings, while the budget cases look only at the
 * part where tokens are turned into seconds. The array cases pass unsuitable buffers to the
 * helpers and expect the processing failure kind with an exact message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "coreml/MLMultiArray.hpp"
#include "coreml/MLState.hpp"
#include "sonwright/tts/chatterbox/ChatterboxArrays.hpp"
#include "sonwright/tts/chatterbox/ChatterboxConstants.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

TEST(ChatterboxError, DescribesEachCase) {
    // Each factory is paired with its kind and full text. Numbers are worked into the text: a
    // budget of 466 tokens at 25 a second is 18.64, shown as 18.6 s.
    const struct {
        ChatterboxError error;
        ChatterboxError::Kind kind;
        std::string description;
    } cases[] = {
        {ChatterboxError::downloadFailed("x"), ChatterboxError::Kind::downloadFailed, "Chatterbox download failed: x"},
        {ChatterboxError::modelNotFound("x"), ChatterboxError::Kind::modelNotFound, "Chatterbox model not found: x"},
        {ChatterboxError::malformedAsset("x"), ChatterboxError::Kind::malformedAsset,
         "Chatterbox asset is malformed: x"},
        {ChatterboxError::processingFailed("x"), ChatterboxError::Kind::processingFailed,
         "Chatterbox synthesis failed: x"},
        {ChatterboxError::unsupportedLanguage("zh"), ChatterboxError::Kind::unsupportedLanguage,
         "Chatterbox language 'zh' is not supported by the Sonwright frontend yet (needs language-specific text "
         "preprocessing). Supported: ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr"},
        {ChatterboxError::textTooLong(300, 222), ChatterboxError::Kind::textTooLong,
         "Text tokenizes to 300 BPE tokens but the usable budget is 222 (the prefill window minus the voice's "
         "conditioning); split the text"},
        {ChatterboxError::generationTooLong(1000, 466), ChatterboxError::Kind::generationTooLong,
         "Generated 1000 speech tokens but the usable budget is 466 ≈ 18.6 s of audio (the flow bucket minus the "
         "voice's prompt tokens); split the text or load ChatterboxNanoOutputCapacity.extended (Nano only)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        // what() and errorDescription() must give the same text, so callers may use either.
        EXPECT_EQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorDescription(), c.description);
    }
    // message() holds only the detail given to the factory, here the language code, without the
    // sentence built around it.
    EXPECT_EQ(ChatterboxError::unsupportedLanguage("ru").message(), "ru");
    const auto tooLong = ChatterboxError::generationTooLong(12, 34);
    EXPECT_EQ(tooLong.tokens(), 12);
    EXPECT_EQ(tooLong.max(), 34);
}

TEST(ChatterboxError, BudgetSecondsKeepOneDecimalAndTheSign) {
    const struct {
        std::int64_t max;
        // Seconds are the budget divided by 25 and rounded to one decimal: 847 gives 33.88 and
        // reads 33.9. A budget can be negative when the prompt tokens exceed the bucket, and the
        // text then keeps the sign instead of showing 0.
        const char* reads;
    } cases[] = {{0, "budget is 0 ≈ 0.0 s of audio"},
                 {-50, "budget is -50 ≈ -2.0 s of audio"},
                 {1234567, "budget is 1234567 ≈ 49382.7 s of audio"},
                 {847, "budget is 847 ≈ 33.9 s of audio"}};
    for (const auto& c : cases) {
        EXPECT_NE(std::string(ChatterboxError::generationTooLong(1, c.max).what()).find(c.reads), std::string::npos)
            << ChatterboxError::generationTooLong(1, c.max).what();
    }
    // The first 59 characters end right after the budget, so this checks the two numbers without
    // the advice that follows. Negative values are printed as given.
    EXPECT_EQ(std::string(ChatterboxError::textTooLong(-1, -2).what()).substr(0, 59),
              "Text tokenizes to -1 BPE tokens but the usable budget is -2");
}

TEST(ChatterboxConstants, LanguageSetsAndStateSize) {
    EXPECT_EQ(ChatterboxConstants::supportedLanguages().size(), 18U);
    // The default must itself be a supported language, or a call that names none would be refused.
    EXPECT_TRUE(ChatterboxConstants::supportedLanguages().contains(std::string(ChatterboxConstants::defaultLanguage)));
    // The two sets may not overlap; a code moved to the supported set has to leave the other.
    for (const auto& code : ChatterboxConstants::unsupportedLanguages()) {
        EXPECT_FALSE(ChatterboxConstants::supportedLanguages().contains(code)) << code;
    }
    EXPECT_EQ(ChatterboxConstants::unsupportedLanguages().size(), 5U);
    // Pinned to the exact number of elements in one layer's state buffer, as a different size
    // would no longer fit the models' states.
    EXPECT_EQ(ChatterboxConstants::layerStateElements, 2097152);
}

// The shared array helpers report through the family's error; empty state buffers are skipped.
TEST(ChatterboxError, RefusedArraysAreProcessingFailures) {
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    // Matches both the kind and the bare message, without the prefix that what() adds.
    const auto failed = [](const std::string& message) {
        return testsupport::ThrowsKind<ChatterboxError>(ChatterboxError::Kind::processingFailed,
                                                        testsupport::ErrorProperty(&ChatterboxError::message, message));
    };
    // Integer arrays are refused rather than converted. The number in the message is Core ML's raw
    // value for int32.
    EXPECT_THAT([] { chatterbox::floatBuffer(*MLMultiArray::make({2}, MLMultiArrayDataType::int32)); },
                failed("unexpected MLMultiArray dataType 131104"));
    // A key buffer of two values next to an empty value buffer, so one layer has both a buffer to
    // fill and one to skip.
    coreml::MLState state(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"kv_k_0", MLMultiArray::make({2}, MLMultiArrayDataType::float16)},
        {"kv_v_0", MLMultiArray::make({0}, MLMultiArrayDataType::float16)}});
    const auto cache = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
    // One layer with two values: the key buffer takes them, converted from float32 to float16, and
    // the empty one is passed over without an error.
    EXPECT_NO_THROW(chatterbox::seedState(state, *cache, *cache, 1, 2));
    // The cache has only two values where three are asked for. The key cache is checked first, so
    // its name is the one reported.
    EXPECT_THAT([&] { chatterbox::seedState(state, *cache, *cache, 1, 3); },
                failed("kv_k cache output holds 2 values, 3 needed"));
}

}  // namespace
}  // namespace sonwright
