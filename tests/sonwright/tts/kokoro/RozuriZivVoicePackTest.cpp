/*
 * Checks a voice's style table, 510 rows of 256 floats, through its binary form, its JSON form and
 * the slicing of one row by phoneme count. Both loaders are compared with the same reference
 * values, so the two forms have to agree. Broken inputs are derived from a good pack by one small
 * change, and most are matched on the complete error message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivVoicePack.hpp"
#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyKokoroRepository.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;
using testsupport::TinyKokoroRepository;
using testsupport::WhatIs;

// Truncation matters because the size cases reuse one file: 522236 bytes must not keep the tail of
// the 522241 written before them.
void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(RozuriZivVoicePack, LoadsTheBinaryFormOnlyAtItsExactSize) {
    testsupport::TemporaryDirectory folder;
    const auto file = folder.path() / "af_heart.bin";
    const auto whole = TinyKokoroRepository::voicePackBinary();
    // 510 * 256 = 130560 floats of 4 bytes make 522240. The cases below are cut from or added to
    // this string, so a wrong size here would make their expected numbers meaningless.
    ASSERT_EQ(whole.size(), 522240u);
    writeBytes(file, whole);
    EXPECT_EQ(RozuriZivVoicePack::load(file).storage(), TinyKokoroRepository::voicePackValues());

    // The remainder is tested before the element count. One extra byte fails the first test;
    // 522236 is 4 * 130559, so it passes that and fails on the count. An empty file also divides
    // evenly and is reported as 0 elements.
    const struct {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {whole + "x", "file size 522241 is not a multiple of sizeof(Float)=4"},
        {whole.substr(0, 522236), "expected 130560 fp32 elements, got 130559"},
        {"", "expected 130560 fp32 elements, got 0"},
    };
    for (const auto& c : cases) {
        writeBytes(file, c.bytes);
        EXPECT_THAT([&] { RozuriZivVoicePack::load(file); },
                    ThrowsKind<RozuriZivError>(RozuriZivError::Kind::invalidVoicePack,
                                               WhatIs("RozuriZiv voice pack is invalid: " + c.reason)));
    }
    const auto absent = folder.path() / "none.bin";
    EXPECT_THAT([&] { RozuriZivVoicePack::load(absent); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::voicePackMissing,
                                           WhatIs("RozuriZiv voice pack not found at " + absent.string() + ".")));
}

TEST(RozuriZivVoicePack, BinaryDataLoadsBackIdentically) {
    testsupport::TemporaryDirectory folder;
    std::vector<float> values(RozuriZivVoicePack::elementCount);
    // Most of these values have no short decimal form and the first is 1e-30, so exact equality
    // after the round trip would catch rounding. The small term vanishes in all later elements.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * -0.37f + 1e-30f;
    const RozuriZivVoicePack pack(values);
    writeBytes(folder.path() / "v.bin", pack.binaryData());
    EXPECT_EQ(RozuriZivVoicePack::load(folder.path() / "v.bin").storage(), values);
    // Comparing bytes is stricter than comparing floats, where 0.0 equals -0.0.
    EXPECT_EQ(RozuriZivVoicePack(RozuriZivVoicePack::load(folder.path() / "v.bin").storage()).binaryData(),
              pack.binaryData());
}

TEST(RozuriZivVoicePack, ReadsTheJsonFormRowByRow) {
    const auto pack = RozuriZivVoicePack::loadFromJSON(TinyKokoroRepository::voicePackJSON());
    EXPECT_EQ(pack.storage(), TinyKokoroRepository::voicePackValues());

    auto shortRow = nlohmann::json::parse(TinyKokoroRepository::voicePackJSON());
    // Each variant starts from a fresh parse and so carries a single fault. Here the first number
    // is removed, leaving 255 in the row.
    shortRow["37"].erase(0);
    auto missingRow = nlohmann::json::parse(TinyKokoroRepository::voicePackJSON());
    missingRow.erase("510");
    auto textValue = nlohmann::json::parse(TinyKokoroRepository::voicePackJSON());
    // Text that looks like a number is not converted; it invalidates the row.
    textValue["1"][5] = "0.5";
    auto extraKeys = nlohmann::json::parse(TinyKokoroRepository::voicePackJSON());
    // Rows are looked up by the keys 1 to 510, so entries outside that range are ignored whatever
    // their type.
    extraKeys["0"] = 1;
    extraKeys["511"] = "ignored";
    EXPECT_EQ(RozuriZivVoicePack::loadFromJSON(extraKeys.dump()).storage(), TinyKokoroRepository::voicePackValues());

    const struct {
        std::string json;
        std::string reason;
    } cases[] = {
        {shortRow.dump(), "JSON voice pack row 37 missing or not 256 numbers"},
        {missingRow.dump(), "JSON voice pack row 510 missing or not 256 numbers"},
        {textValue.dump(), "JSON voice pack row 1 missing or not 256 numbers"},
        {"[[0, 1]]", "JSON voice pack is not an object"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT([&] { RozuriZivVoicePack::loadFromJSON(c.json); },
                    ThrowsKind<RozuriZivError>(RozuriZivError::Kind::invalidVoicePack,
                                               WhatIs("RozuriZiv voice pack is invalid: " + c.reason)));
    }
    // Text cut off mid-array is a syntax error, yet it surfaces as the same error kind as a bad
    // row; the wording is left open.
    EXPECT_THAT([&] { RozuriZivVoicePack::loadFromJSON("{\"1\": ["); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::invalidVoicePack));
}

// The count is clamped to 1 through 510 and then reduced by one: -3 becomes 1 and picks row 0,
// while 600 becomes 510 and picks row 509. Each row of the reference pack is filled with its own
// index, so the values returned show which row was taken.
TEST(RozuriZivVoicePack, SlicesTheRowOfThePhonemeCountClamped) {
    const RozuriZivVoicePack pack(TinyKokoroRepository::voicePackValues());
    const struct {
        std::ptrdiff_t phonemes;
        float row;
    } cases[] = {{-3, 0}, {0, 0}, {1, 0}, {2, 1}, {510, 509}, {600, 509}};
    for (const auto& c : cases) {
        const auto styles = pack.slice(c.phonemes);
        EXPECT_EQ(styles.styleS, std::vector<float>(128, c.row)) << c.phonemes;
        EXPECT_EQ(styles.styleTimbre, std::vector<float>(128, c.row)) << c.phonemes;
    }
    // Within a row the first half is the timbre, the second the prosody style.
    std::vector<float> values(RozuriZivVoicePack::elementCount, 0.0f);
    // Uniform rows cannot tell the halves apart, so two markers are set. Count 5 selects row 4,
    // which starts at 1024; the timbre begins there and the other half at 1152.
    values[256 * 4 + 0] = 1.0f;
    values[256 * 4 + 128] = 2.0f;
    const auto styles = RozuriZivVoicePack(values).slice(5);
    EXPECT_EQ(styles.styleTimbre.front(), 1.0f);
    EXPECT_EQ(styles.styleS.front(), 2.0f);
    // The constructor checks the element count itself, with the wording the binary loader's count
    // failure also has.
    EXPECT_THAT([] { RozuriZivVoicePack(std::vector<float>(12)); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::invalidVoicePack,
                                           WhatIs("RozuriZiv voice pack is invalid: expected 130560 fp32 elements, got 12")));
}

TEST(RozuriZivVoicePack, HostileJsonPacksAreRefused) {
    // The first rows of a pack: enough for every kind of fault to reach the row reader, small
    // enough that the thirty-odd variants parse quickly.
    const auto whole = nlohmann::json::parse(TinyKokoroRepository::voicePackJSON());
    const nlohmann::json firstRows = {{"1", whole["1"]}, {"2", whole["2"]}};
    testsupport::expectHostileJsonHandled(
        firstRows,
        [](const std::string& contents) {
            // Rows 3 to 510 are absent even from the unaltered seed, so this line is reached only
            // if a load returns in spite of that, and then the pack must still be full size.
            EXPECT_EQ(RozuriZivVoicePack::loadFromJSON(contents).storage().size(), 130'560U);
        },
        testsupport::errorOf<RozuriZivError>());
}

}  // namespace
}  // namespace sonwright
