// The program's call sequence through the real model runtime, on tiny compiled bundles.
#include <gtest/gtest.h>

#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyTdtBundles.hpp"
#include "support/TinyTdtModels.hpp"

using sonwright::ASRConfig;
using sonwright::ASRError;
using sonwright::AsrManager;
using sonwright::AsrModels;
using sonwright::AsrModelVersion;
using sonwright::TdtDecoderState;
using testsupport::TinyTdtBundleOptions;
using testsupport::TinyTdtBundles;
using testsupport::TinyTdtCodec;
using Ids = std::vector<std::int64_t>;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

namespace {

// Fixture shared by the tests that load compiled bundles from disk. Each test gets its own
// temporary directory, and install() fills it before AsrModels::loadLocal reads from it.
class AsrManagerBundleTest : public ::testing::Test {
protected:
    // Rebuilds the bundle folder and returns its path for loadLocal. A loop may call it repeatedly
    // with different options: the folder is removed first, so nothing written for one variant is
    // left behind for the next.
    std::filesystem::path install(const TinyTdtBundleOptions& options = {}) {
        const auto folder = directory_ / "parakeet-tdt-0.6b-v3";
        std::filesystem::remove_all(folder);
        TinyTdtBundles::write(folder, options);
        // The path repeats the folder name from above because writeFile takes it relative to the
        // directory; the two must stay equal, or the vocabulary lands outside the bundle.
        directory_.writeFile("parakeet-tdt-0.6b-v3/parakeet_vocab.json", TinyTdtBundles::vocabularyJson(8192));
        return folder;
    }

    testsupport::TemporaryDirectory directory_;
    testsupport::ScopedEnvironment environment_;
    testsupport::LogCapture log_;
};

}  // namespace

TEST_F(AsrManagerBundleTest, LoadLocalThenTranscribeReturnsTheScriptedText) {
    const auto models = AsrModels::loadLocal(install(), AsrModelVersion::v3, std::nullopt);
    AsrManager manager(ASRConfig::defaultConfig());
    manager.loadModels(models);
    struct Case { std::size_t samples; Ids script; const char* text; };
    // Even ids read as "w" and open a word, odd ids read as "s" and continue it. So 10, 21, 32, 43
    // gives "w10s21 w32s43".
    const Case cases[] = {
        {4800, {100, 7}, "w100s7"},
        {48000, {10, 21, 32, 43}, "w10s21 w32s43"},
        {240000, {}, ""},
    };
    for (const auto& c : cases) {
        Ids script = c.script;
        std::string text = c.text;
        if (c.samples == 240000) {  // a full window: 94 tokens, every other frame
            // f runs 0, 2, ... 186, giving ids 2000, 2004, ... 2372. All are even, so every token
            // is a separate word, and all stay below the vocabulary size of 8192.
            for (std::int64_t f = 0; f < 187; f += 2) script.push_back(2000 + 2 * f);
            text.clear();
            for (const auto id : script) text += (text.empty() ? "w" : " w") + std::to_string(id);
        }
        // A new state for each case, because the hidden value checked below must depend on this
        // script alone: two tokens give 3, 94 give 95.
        auto state = TdtDecoderState::make(2);
        const auto result = manager.transcribe(TinyTdtCodec::speak(script, c.samples), state, std::nullopt);
        EXPECT_EQ(result.text, text) << c.samples;
        ASSERT_TRUE(result.tokenTimings);
        EXPECT_EQ(result.tokenTimings->size(), script.size());
        EXPECT_NEAR(result.confidence, 0.9f, 1e-5);
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000.0);
        EXPECT_EQ(state.hiddenState->value(0).floatValue(), static_cast<float>(script.size() + 1));
    }
}

TEST_F(AsrManagerBundleTest, BrokenBundlesFailWithTheirMessages) {
    struct Case { TinyTdtBundleOptions options; const char* message; };
    const Case cases[] = {
        {{.encoderHalfPrecision = true}, "Unsupported encoder output type: Float16"},
        {{.encoderWrongRank = true}, "Invalid encoder output shape: [1024, 187]"},
        {{.jointWithoutTokenId = true}, "Joint decision output missing token_id"},
    };
    for (const auto& c : cases) {
        // Loading sits outside the checked lambda, so these bundles must load without error and
        // the failure has to come from transcribe.
        AsrManager manager(ASRConfig::defaultConfig(), AsrModels::loadLocal(install(c.options), AsrModelVersion::v3));
        auto state = TdtDecoderState::make(2);
        EXPECT_THAT(
            [&] {
                manager.transcribe(TinyTdtCodec::speak({5, 6}, 16000), state);
            },
            ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, c.message)));
    }
}
