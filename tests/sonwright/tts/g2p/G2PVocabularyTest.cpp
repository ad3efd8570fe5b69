/*
 * Checks how the G2P vocabulary file is read into its two maps and three special token ids, and
 * which defects are tolerated. A phoneme key that is not a number or a grapheme key that is not
 * one character is skipped, and an unusable special id falls back to its default. A grapheme id or
 * phoneme of the wrong type refuses the whole file. Each refusal is a G2PModelError of the kind
 * vocabLoadFailed, with a message that tells a missing, unparsable or misshapen file apart.
 */
#include "sonwright/tts/g2p/G2PVocabulary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sonwright/tts/g2p/G2PModel.hpp"
#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using sonwright::G2PVocabulary;
using G2PModelError = sonwright::G2PModel::G2PModelError;
using testing::HasSubstr;
using testing::StrEq;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// A phoneme key may have one sign and leading zeros, so "+5" is 5 and "007" is 7, but a space, a
// decimal point, two signs or a number too large for 64 bits drops the entry.
TEST(G2PVocabulary, ReadsSingleCharactersDecimalIdsAndIntegralSpecialTokens) {
    testsupport::TemporaryDirectory folder;
    const auto file = folder.writeFile("g2p_vocab.json", R"({
        "grapheme_to_id": {"a": 4, "b": 5.0, "e\u0301": 6, "ab": 7, "": 8, "\ud83d\udc4d\ud83c\udffd": 9},
        "id_to_phoneme": {"4": "ɑ", "+5": "b", "-1": "x", "007": "k", "five": "skip", "5.0": "skip", " 6": "skip",
                          "+-7": "skip", "": "skip", "99999999999999999999": "skip"},
        "bos_token_id": 10, "eos_token_id": 11.0, "unk_token_id": 12.5, "comment": "other keys are ignored"
    })");
    const G2PVocabulary vocabulary = G2PVocabulary::read(file);

    // "ab" and the empty key are gone, while the thumb with its skin tone counts as one character
    // despite its two code points. "e" with a combining accent is found under the composed U+00E9.
    // The value 5.0 is integral and becomes 5.
    EXPECT_EQ(vocabulary.graphemeToId, (std::unordered_map<std::string, std::int32_t>{
                                           {"a", 4}, {"b", 5}, {"\u00E9", 6}, {"\U0001F44D\U0001F3FD", 9}}));
    EXPECT_EQ(vocabulary.idToPhoneme, (std::unordered_map<std::int64_t, std::string>{{4, "ɑ"}, {5, "b"}, {-1, "x"}, {7, "k"}}));
    EXPECT_EQ(vocabulary.bosTokenId, 10);
    EXPECT_EQ(vocabulary.eosTokenId, 11);
    EXPECT_EQ(vocabulary.unkTokenId, 3) << "a non-integral id leaves the default";
}

// Empty maps are valid as long as both keys are present, and the three special ids are optional.
TEST(G2PVocabulary, KeepsTheDefaultSpecialTokensWhenAbsent) {
    testsupport::TemporaryDirectory folder;
    const auto vocabulary =
        G2PVocabulary::read(folder.writeFile("g2p_vocab.json", R"({"grapheme_to_id": {}, "id_to_phoneme": {}})"));
    EXPECT_EQ(vocabulary.bosTokenId, 1);
    EXPECT_EQ(vocabulary.eosTokenId, 2);
    EXPECT_EQ(vocabulary.unkTokenId, 3);
}

TEST(G2PVocabulary, RefusesAFileOfTheWrongShape) {
    // The limits are close to accepted input: 4.5 is refused where 5.0 is read as 5, and
    // 2147483648 is one more than a signed 32-bit integer holds. "a" is valid in the string case,
    // so one bad entry is enough to refuse the file.
    const struct {
        const char* name;
        const char* contents;
    } cases[] = {
        {"not an object", R"([1, 2])"},
        {"an empty object", R"({})"},
        {"no grapheme map", R"({"id_to_phoneme": {}})"},
        {"no phoneme map", R"({"grapheme_to_id": {}})"},
        {"grapheme map not an object", R"({"grapheme_to_id": [], "id_to_phoneme": {}})"},
        {"a string grapheme id", R"({"grapheme_to_id": {"a": 4, "b": "5"}, "id_to_phoneme": {}})"},
        {"a fractional grapheme id", R"({"grapheme_to_id": {"a": 4.5}, "id_to_phoneme": {}})"},
        {"a boolean grapheme id", R"({"grapheme_to_id": {"a": true}, "id_to_phoneme": {}})"},
        {"a grapheme id past 32 bits", R"({"grapheme_to_id": {"a": 2147483648}, "id_to_phoneme": {}})"},
        {"a phoneme that is not a string", R"({"grapheme_to_id": {}, "id_to_phoneme": {"4": 4}})"},
    };
    testsupport::TemporaryDirectory folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder.writeFile("g2p_vocab.json", c.contents);
        EXPECT_THAT([&] { G2PVocabulary::read(file); },
                    ThrowsKind<G2PModelError>(G2PModelError::Kind::vocabLoadFailed,
                                              WhatIs(StrEq("Failed to load G2P g2p_vocab.json: invalid JSON structure"))));
    }
}

TEST(G2PVocabulary, NamesAFileItCannotFindOrParse) {
    testsupport::TemporaryDirectory folder;
    const auto missing = folder / "g2p_vocab.json";
    EXPECT_THAT([&] { G2PVocabulary::read(missing); },
                ThrowsKind<G2PModelError>(G2PModelError::Kind::vocabLoadFailed,
                                          WhatIs(StrEq("Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                                                       missing.string()))));
    // This writes to the path called missing, so from here on the file exists and the same call
    // gets as far as the parser, which finds the JSON cut short.
    folder.writeFile("g2p_vocab.json", R"({"grapheme_to_id": {)");
    EXPECT_THAT([&] { G2PVocabulary::read(missing); },
                ThrowsKind<G2PModelError>(G2PModelError::Kind::vocabLoadFailed,
                                          WhatIs(HasSubstr("g2p_vocab.json: not valid JSON: "))));
}

TEST(G2PVocabulary, HostileFilesAreRefusedOrReadToABoundedTable) {
    testsupport::TemporaryDirectory folder;
    const auto valid = nlohmann::json::parse(R"({"grapheme_to_id": {"a": 4, "b": 5}, "id_to_phoneme": {"4": "a", "5": "b"},
                                                 "bos_token_id": 1, "eos_token_id": 2, "unk_token_id": 3})");
    testsupport::expectHostileJsonHandled(
        valid,
        [&](const std::string& contents) {
            const auto vocabulary = G2PVocabulary::read(folder.writeFile("g2p_vocab.json", contents));
            // The starting file has two graphemes, so an altered one that is still accepted must
            // not yield more than two.
            EXPECT_LE(vocabulary.graphemeToId.size(), 2U);
        },
        testsupport::errorOf<G2PModelError>());
}

}  // namespace
