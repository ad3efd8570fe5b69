/*
 * Checks how a vocabulary file on disk becomes a map from token id to piece, and which error comes
 * out when it cannot. The fixture writes a string to a temporary file, parses it through the real
 * file path and captures the log, so a test can check both the thrown error and the logged line.
 * Valid input, wrong shapes, broken JSON and a missing file are covered in turn, followed by the
 * completeness check and a run of hostile variants.
 */
#include "sonwright/asr/parakeet/tdt/AsrVocabulary.hpp"

#include <gtest/gtest.h>

#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "support/HostileJson.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::AppLogger;
using sonwright::AsrModelsError;
using sonwright::AsrVocabulary;
using sonwright::AsrVocabularyFile;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

class AsrVocabularyFileTest : public ::testing::Test {
protected:
    AsrVocabulary parse(const std::string& contents) {
        return AsrVocabularyFile::parse(directory_.writeFile("parakeet_vocab.json", contents), logger_);
    }

    // The capture is declared before the logger, so it is constructed first and destroyed last,
    // and spans the logger's whole lifetime.
    testsupport::LogCapture log_;
    testsupport::TemporaryDirectory directory_;
    AppLogger logger_{"AsrModels"};
};

TEST_F(AsrVocabularyFileTest, ReadsBothShapes) {
    EXPECT_EQ(parse(R"(["a", "b"])"), (AsrVocabulary{{0, "a"}, {1, "b"}}));
    // Object keys are read as signed integers: "+2" becomes 2 and "-1" stays negative. Keys that
    // are no number, are empty or overflow 64 bits are skipped without failing the file, so six
    // entries yield three tokens.
    EXPECT_EQ(parse(R"({"1": "b", "x": "y", "": "z", "+2": "c", "-1": "n", "99999999999999999999": "big"})"),
              (AsrVocabulary{{1, "b"}, {2, "c"}, {-1, "n"}}));
    EXPECT_TRUE(parse("[]").empty());
    EXPECT_EQ(parse(R"(["\u2581 x "])").at(0), "\u2581 x ");
    EXPECT_TRUE(log_.contains("Loaded vocabulary with 1 tokens from ", "AsrModels"));
}

TEST_F(AsrVocabularyFileTest, RefusesOtherShapes) {
    // One bad value refuses the whole file: the array with a valid "a" followed by 1 throws and
    // does not return a partial vocabulary.
    for (const char* contents : {R"({"1": 5})", R"(["a", 1])", R"("text")", "42"}) {
        EXPECT_THAT([&] { parse(contents); },
                    ThrowsKind<AsrModelsError>(
                        AsrModelsError::Kind::loadingFailed,
                        ErrorProperty(&AsrModelsError::message, "Vocabulary file has unexpected format")))
            << contents;
    }
}

TEST_F(AsrVocabularyFileTest, MalformedJsonIsLoggedAndReported) {
    EXPECT_THAT([&] { parse("{"); },
                ThrowsKind<AsrModelsError>(AsrModelsError::Kind::loadingFailed,
                                           ErrorProperty(&AsrModelsError::message, "Vocabulary parsing failed")));
    EXPECT_TRUE(log_.contains("Failed to load or parse vocabulary file at " + (directory_ / "parakeet_vocab.json").string()));
}

TEST_F(AsrVocabularyFileTest, MissingFileIsModelNotFound) {
    const auto path = directory_ / "vocab.json";
    EXPECT_THAT([&] { AsrVocabularyFile::parse(path, logger_); },
                ThrowsKind<AsrModelsError>(AsrModelsError::Kind::modelNotFound,
                                           ErrorProperty(&AsrModelsError::message, "vocab.json"),
                                           ErrorProperty(&AsrModelsError::location, path)));
    EXPECT_TRUE(log_.contains("Vocabulary file not found at " + path.string()));
}

TEST(AsrVocabularyCompleteness, EveryIdBelowTheBlankMustBePresent) {
    AsrVocabulary full;
    for (std::int64_t id = 0; id < 8192; ++id) full[id] = "p";
    // An id above the limit does not count towards completeness. After id 5 is erased the map
    // still holds 8192 entries, so comparing its size with 8192 would wrongly pass; the check has
    // to look at the ids.
    full[9000] = "extra";
    EXPECT_TRUE(AsrVocabularyFile::coversEveryTokenBelow(full, 8192));
    full.erase(5);
    EXPECT_FALSE(AsrVocabularyFile::coversEveryTokenBelow(full, 8192));
    // A limit of 0 is refused, although no id is missing below it.
    EXPECT_FALSE(AsrVocabularyFile::coversEveryTokenBelow({}, 0));
}

TEST_F(AsrVocabularyFileTest, HostileFilesAreRefusedOrReadToABoundedVocabulary) {
    for (const auto& valid : {nlohmann::json::parse(R"({"0": "\u2581a", "1": "b", "2": "c"})"),
                              nlohmann::json::parse(R"(["\u2581a", "b", "c"])")}) {
        // Each variant must either throw AsrModelsError or parse to at most 100,003 entries, which
        // is 100,000 more than the three tokens of the valid files.
        testsupport::expectHostileJsonHandled(
            valid, [&](const std::string& contents) { EXPECT_LE(parse(contents).size(), 100'003U); },
            testsupport::errorOf<AsrModelsError>());
    }
}
