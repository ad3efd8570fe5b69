/*
 * Checks a phoneme symbol table in both directions of use: encoding text into ids and loading the
 * table from JSON. The encoding tests share one table built in memory, while the loading tests
 * write a vocab.json into their own temporary folder and compare the resulting map, or the error
 * kind and message. Encoded output is framed by a 0 at each end, so text without a known symbol
 * still gives two ids.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivVocab.hpp"
#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyKokoroRepository.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// The temporary stream closes at the end of the statement, so the text is on disk before the load
// that follows; binary mode keeps line ends as given.
void writeVocabFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

RozuriZivVocab fixtureVocab() {
    RozuriZivVocab::Map map;
    for (const auto& [symbol, id] : testsupport::TinyKokoroRepository::vocabEntries()) map[symbol] = id;
    return RozuriZivVocab(std::move(map));
}

std::string repeated(std::string_view symbol, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += symbol;
    return text;
}

TEST(RozuriZivVocab, EncodesScalarsBetweenBoundaryIdsSkippingUnknownOnes) {
    const auto vocab = fixtureVocab();
    EXPECT_THAT(vocab.encode("ab"), ElementsAre(0, 1, 2, 0));
    // Five scalars give three ids: z has no entry, as the xyz case below confirms, and one more is
    // skipped.
    EXPECT_THAT(vocab.encode("ˈʃə z"), ElementsAre(0, 4, 5, 3, 0));
    EXPECT_THAT(vocab.encode(""), ElementsAre(0, 0));
    EXPECT_THAT(vocab.encode("xyz!?"), ElementsAre(0, 0));
    // The literal is split because a hex escape takes in all hex digits after it, and b is one.
    EXPECT_THAT(vocab.encode("a\xff" "b"), ElementsAre(0, 1, 2, 0));  // an invalid byte is no symbol
}

TEST(RozuriZivVocab, AcceptsAtMost510Scalars) {
    const auto vocab = fixtureVocab();
    // Two bytes per scalar: the limit counts scalars, not bytes.
    EXPECT_EQ(vocab.encode(repeated("ə", 510)).size(), 512u);
    // Measuring does not enforce the limit: 511 is returned here, while encode throws for the same
    // text and carries 511 as the count. At 510 the two boundary ids bring the result to 512.
    EXPECT_EQ(RozuriZivVocab::phonemeLength(repeated("ə", 511)), 511u);
    EXPECT_THAT([&] { vocab.encode(repeated("ə", 511)); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::phonemeSequenceTooLong,
                                           testsupport::ErrorProperty(&RozuriZivError::count, std::int64_t{511})));
}

TEST(RozuriZivVocab, LoadsOnlyOneCharacterKeysWithIntegralIdsInRange) {
    testsupport::TemporaryDirectory folder;
    const auto file = folder.path() / "vocab.json";
    // "é" as e + combining acute is one character of two scalars: stored, never matched.
    writeVocabFile(file, R"({"a": 1, "ab": 2, "b": "3", "c": 2.5, "d": 4.0, "e\u0301": 6, "f": 4294967296,
                             "g": -2147483648, "h": null, "i": [1], "": 9, "🙂": 10})");
    // Unsuitable entries are dropped without failing the load. 4.0 counts as integral and is kept
    // as 4, the lowest int32 value is still in range, and 4294967296 is not.
    const auto vocab = RozuriZivVocab::load(file);
    RozuriZivVocab::Map expected{{"a", 1}, {"d", 4}, {"e\xcc\x81", 6}, {"g", INT32_MIN}, {"🙂", 10}};
    EXPECT_EQ(vocab.map(), expected);
    // Lookup goes scalar by scalar, and neither e nor the accent is a key alone, so only a and the
    // emoji add ids.
    EXPECT_THAT(vocab.encode("e\xcc\x81" "a🙂"), ElementsAre(0, 1, 10, 0));
}

TEST(RozuriZivVocab, NamesTheFileWhenItIsMissingOrMalformed) {
    testsupport::TemporaryDirectory folder;
    const auto file = folder.path() / "vocab.json";
    // Nothing has been written yet, so this has to run before the first write.
    EXPECT_THAT([&] { RozuriZivVocab::load(file); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::vocabMissing,
                                           WhatIs("RozuriZiv vocab.json not found at " + file.string() + ".")));
    writeVocabFile(file, "[1, 2]");
    EXPECT_THAT([&] { RozuriZivVocab::load(file); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::vocabParseFailed,
                                           WhatIs("RozuriZiv vocab.json at " + file.string() +
                                                  " is malformed: expected top-level JSON object")));
    writeVocabFile(file, R"({"a": 1,)");
    EXPECT_THAT([&] { RozuriZivVocab::load(file); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::vocabParseFailed,
                                           WhatIs(testing::HasSubstr(file.string()))));
    // The file has to go first, since a directory cannot be created under a name a file holds. The
    // path then exists, so it is not reported as missing, and the filesystem error comes through
    // unconverted.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_THROW(RozuriZivVocab::load(file), std::filesystem::filesystem_error);
}

TEST(RozuriZivVocab, HostileFilesAreRefusedOrReadToABoundedTable) {
    testsupport::TemporaryDirectory folder;
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(testsupport::TinyKokoroRepository::vocabJSON()),
        [&](const std::string& contents) {
            const auto vocab = RozuriZivVocab::load(folder.writeFile("vocab.json", contents));
            // Reached only when the load returns.
            EXPECT_LE(vocab.map().size(), 200U);  // one-character keys only
        },
        testsupport::errorOf<RozuriZivError>());
}

}  // namespace
}  // namespace sonwright
