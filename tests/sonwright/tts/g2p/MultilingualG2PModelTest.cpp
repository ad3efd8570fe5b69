/*
 * Checks how a word turns into phoneme symbols by running the model class on tiny bundles whose
 * answers are known beforehand. A test that needs bundles builds an echoing or a spelling model,
 * the fixture writes it into the cache folder that the environment points at, and phonemize then
 * loads and runs it. Further tests take bundles away or swap them to see which error comes out.
 * The last two need no model and check the lookups between languages, codes and voice names.
 */
#include "sonwright/tts/g2p/MultilingualG2PModel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyG2PBundles.hpp"

namespace {

namespace fs = std::filesystem;
using sonwright::MultilingualG2PError;
using sonwright::MultilingualG2PLanguage;
using sonwright::MultilingualG2PModel;
using Symbols = std::optional<std::vector<std::string>>;
using testing::StrEq;
using testsupport::ThrowsKind;
using testsupport::TinyG2PModel;
using testsupport::WhatIs;

constexpr std::int64_t kByteModelTokens = 300;  // room for ids past the byte range
// Bytes take the ids 3 to 258 (0xFF + 3), so 259 ids cover every possible input. Output ids 259 to
// 299 are left over and stand for no byte.
constexpr std::int64_t kByteModelInputIds = 259;

// The cast matters where char is signed: 0xC9 must give 201 + 3 = 204, while a plain char would
// give -55 + 3 = -52.
std::int64_t byteToken(char byte) { return static_cast<unsigned char>(byte) + 3; }

// Echoes every input byte, then ends.
TinyG2PModel echoing() {
    TinyG2PModel model(kByteModelTokens, kByteModelInputIds, MultilingualG2PModel::eosTokenId);
    for (std::int64_t id = 3; id < kByteModelInputIds; ++id) model.echo(id, id);
    model.endRow(MultilingualG2PModel::eosTokenId);
    return model;
}

// A decoder that spells `bytes` (each byte once at most), then ends.
TinyG2PModel spelling(const std::string& bytes) {
    // The decoder is a chain from each token to the next, starting at the pad token. A byte used
    // twice would need two successors for one token, hence the limit. For "ab" the chain is pad,
    // 'a' + 3, 'b' + 3, end; for an empty string the end token directly follows pad.
    TinyG2PModel model(kByteModelTokens, kByteModelInputIds, MultilingualG2PModel::eosTokenId);
    std::int64_t previous = MultilingualG2PModel::padTokenId;
    for (char byte : bytes) {
        model.after(previous, byteToken(byte));
        previous = byteToken(byte);
    }
    model.after(previous, MultilingualG2PModel::eosTokenId);
    return model;
}

std::vector<std::string> split(std::initializer_list<const char*> symbols) { return {symbols.begin(), symbols.end()}; }

// Member order matters: the environment and the folder are both built from the cache directory, so
// it has to be declared before them. Destruction runs in reverse, which puts the environment back
// before the directory goes.
class MultilingualG2PModelTest : public testing::Test {
protected:
    void install(const TinyG2PModel& model) {
        fs::create_directories(folder);
        testsupport::TinyG2PBundles::writeMultilingual(folder, model);
    }

    testsupport::TemporaryDirectory cache;
    testsupport::ScopedEnvironment environment{{"XDG_CACHE_HOME", cache.path().string()}};
    testsupport::LogCapture log;
    fs::path folder = cache / "sonwright/Models/kokoro";
};

TEST_F(MultilingualG2PModelTest, FeedsTheWordsBytesBehindTheLanguageTag) {
    // The tiny model echoes its input byte for byte (and ends when its attention masks are
    // not all ones), so the result shows what was fed.
    install(echoing());
    MultilingualG2PModel model;
    // The tag's trailing blank and the blank inside a word are fed but yield no symbol. An empty
    // word therefore still gives the six symbols of its tag. In the Spanish case "e" with a
    // combining accent stays one symbol and keeps its two code points, distinct from the single
    // code point U+00E9.
    const struct {
        const char* word;
        MultilingualG2PLanguage language;
        Symbols symbols;
    } cases[] = {
        {"bonjour", MultilingualG2PLanguage::french, split({"<", "f", "r", "a", ">", ":", "b", "o", "n", "j", "o", "u", "r"})},
        {"", MultilingualG2PLanguage::french, split({"<", "f", "r", "a", ">", ":"})},
        {"ok", MultilingualG2PLanguage::brazilianPortuguese, split({"<", "p", "o", "r", "-", "b", "z", ">", ":", "o", "k"})},
        {"e\u0301 \u00E9", MultilingualG2PLanguage::spanish, split({"<", "s", "p", "a", ">", ":", "e\u0301", "\u00E9"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(model.phonemize(c.word, c.language), c.symbols);
    }
    EXPECT_TRUE(log.containsExactly("Loaded multilingual G2P CoreML models from " + folder.string(), platform::LogType::info));
}

TEST_F(MultilingualG2PModelTest, SpellsTheDecodersBytes) {
    // The output depends on the decoder's chain alone, so the word passed in never shows up in the
    // result. In the second case seven bytes make three symbols: C9 94 is U+0254, CC 83 is the
    // combining U+0303 that joins it, and CA 81 is U+0281. E2 80 83 is the blank U+2003. Note the
    // difference between no value (nothing decoded, or bad bytes) and an empty list (only blanks
    // decoded).
    const struct {
        const char* name;
        TinyG2PModel model;
        Symbols symbols;
    } cases[] = {
        {"the end token first gives nothing", spelling(""), std::nullopt},
        {"phoneme symbols with marks", spelling("b\xC9\x94\xCC\x83\xCA\x81"), split({"b", "\u0254\u0303", "\u0281"})},
        {"bytes that stop inside a sequence give nothing", spelling("a\xC3"), std::nullopt},
        {"bytes that are no UTF-8 give nothing", spelling("a\xFF"), std::nullopt},
        {"blanks and tabs are dropped, a line break stays", spelling(" \t\xE2\x80\x83\n"), split({"\n"})},
        {"only blanks give an empty array", spelling(" \t"), std::vector<std::string>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the bundles in the same folder, so install has to come before the
        // model that is to read them.
        install(c.model);
        MultilingualG2PModel model;
        EXPECT_EQ(model.phonemize("word", MultilingualG2PLanguage::french), c.symbols);
    }
}

TEST_F(MultilingualG2PModelTest, LeavesOutTokensThatStandForNoByte) {
    // "x", "y", "z" and "w" of the input read as tokens 0, 2, 259 and 299.
    install(echoing().echo(byteToken('x'), 0, 2).echo(byteToken('y'), 2, 2).echo(byteToken('z'), 259, 2).echo(byteToken('w'), 299, 2));
    MultilingualG2PModel model;
    EXPECT_EQ(model.phonemize("hxyzwi", MultilingualG2PLanguage::hindi), split({"<", "h", "i", "n", ">", ":", "h", "i"}));
}

TEST_F(MultilingualG2PModelTest, StopsADecoderThatNeverEndsAfter128Tokens) {
    // The chain is pad, a, end; the added entry makes "a" follow itself and has to outrank the
    // step to the end token. Reaching the limit is no error: the symbols decoded so far are
    // returned.
    install(TinyG2PModel(spelling("a")).after(byteToken('a'), byteToken('a'), 3));
    MultilingualG2PModel model;
    EXPECT_EQ(model.phonemize("word", MultilingualG2PLanguage::italian),
              std::vector<std::string>(MultilingualG2PModel::maxDecodeSteps, "a"));
}

TEST_F(MultilingualG2PModelTest, InContinuousIntegrationAMissingModelGivesNothingWithAWarning) {
    // Nothing is installed here, so both bundles are absent.
    testsupport::ScopedEnvironment ci({{"XDG_CACHE_HOME", cache.path().string()}, {"CI", "true"}});
    MultilingualG2PModel model;
    EXPECT_EQ(model.phonemize("bonjour", MultilingualG2PLanguage::french), std::nullopt);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"Multilingual G2P unavailable in CI, returning nil for word: bonjour"});
    // Asking for the models outright still throws with CI set; only phonemize turns the failure
    // into a warning and no value. The encoder is the one named although the decoder is absent
    // too.
    EXPECT_THAT([&] { model.ensureModelsAvailable(); },
                ThrowsKind<MultilingualG2PError>(
                    MultilingualG2PError::Kind::modelLoadFailed,
                    WhatIs(StrEq("Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                                 (folder / "MultilingualG2PEncoder.mlmodelc").string()))));
}

TEST_F(MultilingualG2PModelTest, AMissingDecoderIsNamedAndNothingIsDeleted) {
    install(echoing());
    fs::remove_all(folder / "MultilingualG2PDecoder.mlmodelc");
    MultilingualG2PModel model;
    // CI is not set by this test, and phonemize throws instead of returning nothing. The encoder
    // left in place must survive the failed load.
    EXPECT_THAT([&] { model.phonemize("oui", MultilingualG2PLanguage::french); },
                ThrowsKind<MultilingualG2PError>(
                    MultilingualG2PError::Kind::modelLoadFailed,
                    WhatIs(StrEq("Failed to load multilingual G2P CoreML model: MultilingualG2PDecoder.mlmodelc not found at " +
                                 (folder / "MultilingualG2PDecoder.mlmodelc").string()))));
    EXPECT_TRUE(fs::exists(folder / "MultilingualG2PEncoder.mlmodelc"));

    // The same model object works once the bundles are back, so a failed load must not be
    // remembered.
    install(echoing());
    EXPECT_EQ(model.phonemize("", MultilingualG2PLanguage::japanese), split({"<", "j", "p", "n", ">", ":"}));
}

TEST_F(MultilingualG2PModelTest, AFailedModelRunNamesTheModel) {
    install(echoing());
    // A decoder in the encoder's place can be loaded but not run as one, which separates a
    // prediction failure from a load failure. The old folder goes first because fs::copy without
    // an overwrite option fails on a file that already exists.
    fs::remove_all(folder / "MultilingualG2PEncoder.mlmodelc");
    fs::copy(folder / "MultilingualG2PDecoder.mlmodelc", folder / "MultilingualG2PEncoder.mlmodelc", fs::copy_options::recursive);
    MultilingualG2PModel model;
    EXPECT_THAT([&] { model.phonemize("oui", MultilingualG2PLanguage::french); },
                ThrowsKind<MultilingualG2PError>(MultilingualG2PError::Kind::encoderPredictionFailed,
                                                 WhatIs(StrEq("Multilingual G2P encoder prediction failed.")),
                                                 testsupport::ErrorProperty(&MultilingualG2PError::message, testing::Not(testing::IsEmpty()))));

    // Installing again brings the proper encoder back; it has to succeed for the run to reach the
    // wrong decoder.
    install(echoing());
    fs::remove_all(folder / "MultilingualG2PDecoder.mlmodelc");
    fs::copy(folder / "MultilingualG2PEncoder.mlmodelc", folder / "MultilingualG2PDecoder.mlmodelc", fs::copy_options::recursive);
    MultilingualG2PModel other;
    EXPECT_THAT([&] { other.phonemize("oui", MultilingualG2PLanguage::french); },
                ThrowsKind<MultilingualG2PError>(MultilingualG2PError::Kind::decoderPredictionFailed,
                                                 WhatIs(StrEq("Multilingual G2P decoder prediction failed."))));
}

TEST(MultilingualG2PLanguage, NamesEachLanguageAndItsTag) {
    const struct {
        MultilingualG2PLanguage language;
        const char* code;
        const char* prefix;
    } cases[] = {
        {MultilingualG2PLanguage::americanEnglish, "eng-us", "<eng-us>: "},
        {MultilingualG2PLanguage::britishEnglish, "eng-uk", "<eng-uk>: "},
        {MultilingualG2PLanguage::spanish, "spa", "<spa>: "},
        {MultilingualG2PLanguage::french, "fra", "<fra>: "},
        {MultilingualG2PLanguage::hindi, "hin", "<hin>: "},
        {MultilingualG2PLanguage::italian, "ita", "<ita>: "},
        {MultilingualG2PLanguage::japanese, "jpn", "<jpn>: "},
        {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", "<por-bz>: "},
        {MultilingualG2PLanguage::mandarinChinese, "cmn", "<cmn>: "},
    };
    // The rows are compared by index, so they must stand in the order of
    // allMultilingualG2PLanguages. The size check is an ASSERT because the loop would otherwise
    // index past a shorter list.
    ASSERT_EQ(sonwright::allMultilingualG2PLanguages.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.code);
        EXPECT_EQ(sonwright::allMultilingualG2PLanguages[i], c.language);
        EXPECT_EQ(sonwright::rawValue(c.language), c.code);
        EXPECT_EQ(sonwright::charsiuCode(c.language), c.code);
        EXPECT_EQ(sonwright::prefix(c.language), c.prefix);
        EXPECT_EQ(sonwright::multilingualG2PLanguageFromRawValue(c.code), c.language);
    }
    EXPECT_EQ(sonwright::multilingualG2PLanguageFromRawValue("fr"), std::nullopt);
}

TEST(MultilingualG2PLanguage, ReadsTheLanguageOfAKokoroVoice) {
    // The first character picks the language, and two characters are enough ("af") while one is
    // not. Matching is case-sensitive. The last row starts with the byte 'a' followed by a
    // combining accent, so comparing bytes instead of whole characters would wrongly report
    // American English.
    const struct {
        const char* voice;
        std::optional<MultilingualG2PLanguage> language;
    } cases[] = {
        {"af_heart", MultilingualG2PLanguage::americanEnglish},
        {"am_adam", MultilingualG2PLanguage::americanEnglish},
        {"bm_george", MultilingualG2PLanguage::britishEnglish},
        {"ff_siwis", MultilingualG2PLanguage::french},
        {"pm_alex", MultilingualG2PLanguage::brazilianPortuguese},
        {"zf_001", MultilingualG2PLanguage::mandarinChinese},
        {"af", MultilingualG2PLanguage::americanEnglish},
        {"AF_heart", std::nullopt},
        {"a", std::nullopt},
        {"", std::nullopt},
        {"xf_voice", std::nullopt},
        {"a\u0301f_heart", std::nullopt},  // the first character is á
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voice);
        EXPECT_EQ(sonwright::multilingualG2PLanguageFromKokoroVoice(c.voice), c.language);
    }
}

}  // namespace
