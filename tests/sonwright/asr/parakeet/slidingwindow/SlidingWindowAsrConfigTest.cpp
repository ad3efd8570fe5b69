/*
 * Pins the sliding-window settings, their limits and the exact texts users see when something is
 * refused. Settings are plain values: presets and custom() build them without checking, the sample
 * counts are derived from the seconds at 16 kHz, and validate() is the step that throws. The later
 * tests cover the derived copies, the JSON form, the error descriptions and the token list of a
 * transcription update.
 */
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrConfig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrError.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowTranscriptionUpdate.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;
using testsupport::WhatIs;

// Declared inside the namespace, so it hides the nan function that <cmath> may also place in the
// global scope.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The message of the invalidConfiguration error `config.validate()` throws; "" when it passes.
std::string refusal(const SlidingWindowAsrConfig& config) {
    // Another exception type is not caught here and would fail the calling test. The checks in the
    // handler are non-fatal, so the message is returned even when one of them fails.
    try {
        config.validate();
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
        EXPECT_EQ(std::string(error.what()), "Invalid configuration: " + error.message());
        return error.message();
    }
    return "";
}

TEST(SlidingWindowAsrConfig, PresetsAndWindowSizes) {
    const auto standard = SlidingWindowAsrConfig::defaultConfig();
    // The values follow the member order: chunk, hypothesis chunk, left context, right context,
    // minimum context, threshold, then the optional decoder settings and language. The streaming
    // preset differs only in the hypothesis chunk and the threshold.
    EXPECT_EQ(standard, (SlidingWindowAsrConfig{11.0, 2.0, 2.0, 2.0, 10.0, 0.85, std::nullopt, std::nullopt}));
    const auto streaming = SlidingWindowAsrConfig::streaming();
    EXPECT_EQ(streaming, (SlidingWindowAsrConfig{11.0, 1.0, 2.0, 2.0, 10.0, 0.80, std::nullopt, std::nullopt}));
    for (const auto& config : {standard, streaming}) {
        // At 16,000 samples per second, 2 s of left context gives 32,000 and an 11 s chunk gives
        // 176,000. With another 32,000 on the right, the window is 240,000, which is exactly the
        // limit, so the limit itself must be allowed. The hypothesis chunk adds nothing to the
        // window.
        EXPECT_EQ(config.leftContextSamples(), 32000);
        EXPECT_EQ(config.chunkSamples(), 176000);
        EXPECT_EQ(config.windowSamples(), 240000);
        EXPECT_EQ(refusal(config), "") << "exactly one model window is valid";
    }

    // The hypothesis chunk is half the chunk but at most one second: 1.5 gives 0.75, while 12
    // gives 1.0.
    const auto small = SlidingWindowAsrConfig::custom(1.5, 0.9);
    EXPECT_EQ(small, (SlidingWindowAsrConfig{1.5, 0.75, 2.0, 2.0, 10.0, 0.9, std::nullopt, std::nullopt}));
    // A NaN chunk falls back to the cap of 1.0 here and raises no error; refusing it is left to
    // validate().
    EXPECT_EQ(SlidingWindowAsrConfig::custom(nan, 0.9).hypothesisChunkSeconds, 1.0);

    SlidingWindowAsrConfig truncated;
    truncated.leftContextSeconds = 0.33333;
    // 0.33333 s is 5,333.28 samples, and the fraction is cut off, not rounded up.
    EXPECT_EQ(truncated.leftContextSamples(), 5333);
    EXPECT_EQ(truncated.windowSamples(), 5333 + 176000 + 32000);
}

TEST(SlidingWindowAsrConfig, ValidateRefusesWindowsTheModelCannotTake) {
    // The contexts keep their 2 s defaults, so the window is 2 + 12 + 2 = 16 s, or 256,000
    // samples, one second over the limit.
    const auto twelve = SlidingWindowAsrConfig::custom(12, 0.85);
    EXPECT_EQ(twelve.hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(twelve.windowSamples(), 256000);
    EXPECT_THAT([&] { twelve.validate(); },
                ThrowsKind<SlidingWindowAsrError>(
                    SlidingWindowAsrError::Kind::invalidConfiguration,
                    WhatIs("Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 "
                           "samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)")));

    struct Case {
        const char* name;
        SlidingWindowAsrConfig config;
        std::string message;
    };
    // Starts from the default settings and applies one change, so a refused case can be traced to
    // the field that was altered.
    const auto with = [](auto change) {
        SlidingWindowAsrConfig config;
        change(config);
        return config;
    };
    // The cases separate the reasons for refusal. A chunk of 0.00005 s is finite and positive but
    // comes to 0.8 samples, which truncates to none. 1e300 s is finite too, yet its sample count
    // fits no 64-bit integer. In the last case each part of 5e14 s is 8e18 samples and still fits,
    // but the three together make 2.4e19 and do not, so the sum needs a check of its own.
    const std::vector<Case> cases{
        {"NaN chunk", SlidingWindowAsrConfig::custom(nan, 0.85), "chunkSeconds = nan: it must be a finite number of seconds, 0 or more"},
        {"negative chunk", SlidingWindowAsrConfig::custom(-1, 0.85), "chunkSeconds = -1.0: it must be a finite number of seconds, 0 or more"},
        {"zero chunk", SlidingWindowAsrConfig::custom(0, 0.85), "chunkSeconds = 0.0 holds no whole sample at 16 kHz; a chunk needs at least one"},
        {"chunk under one sample", SlidingWindowAsrConfig::custom(0.00005, 0.85), "chunkSeconds = 5e-05 holds no whole sample at 16 kHz; a chunk needs at least one"},
        {"infinite chunk", SlidingWindowAsrConfig::custom(inf, 0.85), "chunkSeconds = inf: it must be a finite number of seconds, 0 or more"},
        {"uncountable chunk", SlidingWindowAsrConfig::custom(1e300, 0.85), "chunkSeconds = 1e+300s is too long to count in samples at 16 kHz"},
        {"negative left", with([](auto& c) { c.leftContextSeconds = -0.5; }), "leftContextSeconds = -0.5: it must be a finite number of seconds, 0 or more"},
        {"NaN right", with([](auto& c) { c.rightContextSeconds = nan; }), "rightContextSeconds = nan: it must be a finite number of seconds, 0 or more"},
        {"NaN minimum context", with([](auto& c) { c.minContextForConfirmation = nan; }), "minContextForConfirmation = nan: it must be a finite number of seconds, 0 or more"},
        {"sum beyond counting", with([](auto& c) { c.leftContextSeconds = c.chunkSeconds = c.rightContextSeconds = 5e14; }),
         "leftContextSeconds + chunkSeconds + rightContextSeconds = 1.5e+15s is too long to count in samples at 16 kHz"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.config), c.message) << c.name;
    EXPECT_EQ(refusal(with([](auto& c) { c.leftContextSeconds = c.rightContextSeconds = 0; })), "") << "no context is fine";
}

TEST(SlidingWindowAsrConfig, DerivedSettingsAndCopies) {
    const auto tdt = TdtConfig{.maxSymbolsPerStep = 3, .blankId = 1024};
    const auto config = SlidingWindowAsrConfig::defaultConfig().applyingLanguage(Language::swedish);
    // Each applying call returns a changed copy and keeps the other fields, so the language set
    // earlier survives new decoder settings.
    EXPECT_EQ(config.applyingTdtConfig(tdt).language, Language::swedish);
    EXPECT_EQ(config.applyingTdtConfig(tdt).tdtConfig, tdt);
    // Passing no value clears a language that was set before; it does not mean leave it as it is.
    EXPECT_FALSE(config.applyingLanguage(std::nullopt).language.has_value());

    const ASRConfig batch = SlidingWindowAsrConfig::defaultConfig().asrConfig();
    // No decoder settings were given, so the batch configuration takes the TDT defaults. The check
    // below shows that given settings are passed through instead.
    EXPECT_EQ(batch, ASRConfig(16000, TdtConfig::defaultConfig(), 1024, 4, true, 480000, std::nullopt, false, true, 1.5));
    EXPECT_EQ(config.applyingTdtConfig(tdt).asrConfig().tdtConfig(), tdt);

    // The ordered JSON type keeps keys in insertion order, which makes the exact text comparable.
    // An unset option is written as null and not left out, and the language appears as its short
    // code.
    const nlohmann::ordered_json json = config;
    EXPECT_EQ(json.dump(), R"({"chunkSeconds":11.0,"hypothesisChunkSeconds":2.0,"leftContextSeconds":2.0,)"
                           R"("rightContextSeconds":2.0,"minContextForConfirmation":10.0,"confirmationThreshold":0.85,)"
                           R"("tdtConfig":null,"language":"sv"})");
}

TEST(SlidingWindowAsrError, Descriptions) {
    // Wrapping the cause as an exception pointer lets the outer error carry any exception type.
    // Its text is appended to the outer description, so both prefixes appear in the expected
    // strings.
    const auto cause = std::make_exception_ptr(ASRError::processingFailed("decoder broke"));
    struct Case {
        SlidingWindowAsrError error;
        SlidingWindowAsrError::Kind kind;
        std::string description;
    };
    const std::vector<Case> cases{
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system), SlidingWindowAsrError::Kind::streamAlreadyExists,
         "A stream already exists for source: system"},
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone), SlidingWindowAsrError::Kind::streamAlreadyExists,
         "A stream already exists for source: microphone"},
        {SlidingWindowAsrError::audioBufferProcessingFailed(cause), SlidingWindowAsrError::Kind::audioBufferProcessingFailed,
         "Audio buffer processing failed: ASR processing failed: decoder broke"},
        {SlidingWindowAsrError::audioConversionFailed(cause), SlidingWindowAsrError::Kind::audioConversionFailed,
         "Audio conversion failed: ASR processing failed: decoder broke"},
        {SlidingWindowAsrError::modelProcessingFailed(cause), SlidingWindowAsrError::Kind::modelProcessingFailed,
         "Model processing failed: ASR processing failed: decoder broke"},
        {SlidingWindowAsrError::invalidConfiguration("bad"), SlidingWindowAsrError::Kind::invalidConfiguration,
         "Invalid configuration: bad"},
        {SlidingWindowAsrError::modelsNotLoaded(), SlidingWindowAsrError::Kind::modelsNotLoaded, "ASR models have not been loaded"},
        {SlidingWindowAsrError::bufferOverflow(), SlidingWindowAsrError::Kind::bufferOverflow, "Audio buffer overflow occurred"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(std::string(c.error.what()), c.description);
    }
    // Exception pointers compare equal when they refer to the same exception object, so this shows
    // the original cause is kept and can be rethrown.
    EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(cause).underlying(), cause);
    EXPECT_EQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).source(), AudioSource::system);
}

TEST(SlidingWindowTranscriptionUpdate, TokensAreTheTimingsTexts) {
    SlidingWindowTranscriptionUpdate update;
    EXPECT_TRUE(update.tokens().empty());
    // The leading space in " hel" must survive, since the token texts are passed on in order
    // without trimming or joining.
    update.tokenTimings = {{" hel", 5, 0.0, 0.08, 0.9f}, {"lo", 6, 0.08, 0.16, 0.8f}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{" hel", "lo"}));
}

}  // namespace
}  // namespace sonwright
