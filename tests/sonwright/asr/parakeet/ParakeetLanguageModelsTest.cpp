/*
 * Tests the language model loader template with a made-up language description, so that file names
 * and encoder choices are known here. The fixture writes small files into a temporary directory,
 * and the static functions of Models then parse the vocabulary or look for the model files.
 * Failures are checked by the kind of AsrModelsError, and the success message through the captured
 * log. Encoder selection and defaults need no files.
 */
#include "sonwright/asr/parakeet/ParakeetLanguageModels.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "support/HostileJson.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace sonwright {
namespace {

// Compile-time description that the loader takes as its template argument. It names both an int8
// and an fp32 encoder, which lets the tests cover the choice between them, and it has a separate
// joint file that the presence check must require.
struct TwoEncoders {
    static constexpr std::int64_t blankId = 1024;
    static constexpr Repo repo = Repo::parakeetV2;
    static constexpr std::string_view displayName = "Test language";
    static constexpr std::string_view loggerCategory = "TestLanguageModels";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "Encoder8.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "tokens.json";
    static constexpr std::optional<std::string_view> jointFile = "Joint.mlmodelc";
    static constexpr bool supportsInt8Encoder = true;
    static constexpr std::optional<std::string_view> fp32EncoderFile = "Encoder32.mlmodelc";
};

using Models = ParakeetLanguageModels<TwoEncoders>;

class ParakeetLanguageModelsTest : public ::testing::Test {
protected:
    // Replaces the named file or creates it. The directory is created first because an output
    // stream does not create missing parents, and the temporary stream closes at the end of the
    // statement, so the text is on disk before the loader reads it.
    void write(const std::string& name, const std::string& text = "") {
        std::filesystem::create_directories(directory_.path());
        std::ofstream(directory_.path() / name) << text;
    }
    testsupport::TemporaryDirectory directory_;
    testsupport::LogCapture log_;
};

TEST_F(ParakeetLanguageModelsTest, VocabularyIsAnArrayOrAnObjectOfDecimalIds) {
    write("tokens.json", R"(["a","b"])");
    EXPECT_EQ(Models::loadVocabulary(Models::description(), directory_.path()),
              (std::map<std::int64_t, std::string>{{0, "a"}, {1, "b"}}));
    // A key with a sign is still a decimal id, so "+7" becomes 7 and "-2" stays negative. "x" is
    // dropped without failing the load, which leaves the 3 tokens named in the log message.
    write("tokens.json", R"({"x":"skip","+7":"seven","-2":"minus","3":"three"})");
    EXPECT_EQ(Models::loadVocabulary(Models::description(), directory_.path()),
              (std::map<std::int64_t, std::string>{{-2, "minus"}, {3, "three"}, {7, "seven"}}));
    EXPECT_TRUE(log_.contains("Loaded Test language vocabulary with 3 tokens from "));
    const auto loadVocabulary = [&] { Models::loadVocabulary(Models::description(), directory_.path()); };
    // The three texts fail at different stages: broken syntax, a top level that is neither array
    // nor object, and array elements that are not strings.
    for (const char* malformed : {"{not json", "42", "[1, 2]"}) {
        write("tokens.json", malformed);
        EXPECT_THAT(loadVocabulary, ThrowsKind<AsrModelsError>(AsrModelsError::Kind::loadingFailed)) << malformed;
    }
    std::filesystem::remove(directory_.path() / "tokens.json");
    EXPECT_THAT(loadVocabulary,
                ThrowsKind<AsrModelsError>(AsrModelsError::Kind::modelNotFound, WhatIs(HasSubstr("vocab.json"))));
}

TEST_F(ParakeetLanguageModelsTest, HostileVocabulariesAreRefusedOrReadToBoundedMaps) {
    // Both accepted layouts serve as starting points, since the array and the object form are read
    // differently.
    for (const nlohmann::json& valid : {nlohmann::json{"<unk>", "\u2581a", "b"},
                                        nlohmann::json{{"0", "<unk>"}, {"1", "\u2581a"}, {"2", "b"}}}) {
        testsupport::expectHostileJsonHandled(
            valid,
            [&](const std::string& contents) {
                write("tokens.json", contents);
                // A mutated file may load or throw AsrModelsError. If it loads, the map may not
                // have more entries than the file has bytes, so a huge id must not make the result
                // grow.
                EXPECT_LE(Models::loadVocabulary(Models::description(), directory_.path()).size(), contents.size());
            },
            testsupport::errorOf<AsrModelsError>());
    }
}

TEST_F(ParakeetLanguageModelsTest, PresenceAcceptsEitherEncoderButNeedsTheVocabulary) {
    // Encoder8.mlmodelc is left out on purpose: the fp32 encoder alone has to satisfy the check.
    // The empty files also show that presence does not depend on their contents.
    for (const char* name : {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "Joint.mlmodelc", "Encoder32.mlmodelc"}) {
        write(name);
    }
    EXPECT_FALSE(Models::modelsExist(directory_.path()));
    write("tokens.json", "[]");
    EXPECT_TRUE(Models::modelsExist(directory_.path()));
    // With a joint file in the description, its absence makes the set incomplete even though the
    // rest is still there.
    std::filesystem::remove(directory_.path() / "Joint.mlmodelc");
    EXPECT_FALSE(Models::modelsExist(directory_.path()));
}

TEST_F(ParakeetLanguageModelsTest, EncoderSelectionAndDefaults) {
    EXPECT_EQ(Models::selectedEncoderFile(Models::description(), true), "Encoder8.mlmodelc");
    EXPECT_EQ(Models::selectedEncoderFile(Models::description(), false), "Encoder32.mlmodelc");
    EXPECT_EQ(Models::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(Models::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(Models::defaultCacheDirectory().filename(), folderName(Repo::parakeetV2));
}

}  // namespace
}  // namespace sonwright
