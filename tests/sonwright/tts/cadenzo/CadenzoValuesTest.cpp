// Cadenzo's symbol table, variants, constants and error descriptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/tts/cadenzo/CadenzoConstants.hpp"
#include "sonwright/tts/cadenzo/CadenzoError.hpp"
#include "sonwright/tts/cadenzo/CadenzoSymbols.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

TEST(CadenzoSymbolsTest, ScalarsMapToTheirIdsAndUnknownOnesVanish) {
    EXPECT_EQ(CadenzoSymbols::symbols().size(), 178U);
    // One fewer than the symbols, because one scalar occurs twice in the table and can be a key
    // only once.
    EXPECT_EQ(CadenzoSymbols::scalarToID().size(), 177U);
    EXPECT_EQ(CadenzoSymbols::symbols()[177], U'\u1D7B');
    struct Case {
        const char* text;
        std::vector<std::int32_t> ids;
    };
    // Each scalar is looked up on its own, in order, with no normalization: a precomposed é has no
    // id and vanishes, while e plus a combining accent keeps the e. Unknown scalars are dropped
    // without an error, so the result may be empty.
    const std::vector<Case> cases = {
        {"'", {176}},
        {" ", {16}},
        {"\n\t09\u00E9", {}},          // line break, tab, digits and a precomposed é
        {"e\u0301", {47}},             // the combining acute accent is not in the table
        {"\u026A\u0329", {102, 175}},  // ɪ with the combining vertical line below
        {"h\u025B\u02C8lo\u028A.", {50, 86, 156, 54, 57, 135, 4}},
        {"_", {0}},
    };
    for (const auto& [text, ids] : cases) EXPECT_THAT(CadenzoSymbols::sequence(text), ElementsAreArray(ids)) << text;
}

TEST(CadenzoSymbolsTest, BlanksGoBeforeBetweenAndAfterTheIds) {
    // n ids become 2n + 1, so even an empty input gives one blank, which is id 0 and also the id
    // of "_".
    EXPECT_THAT(CadenzoSymbols::intersperse({}), ElementsAre(0));
    EXPECT_THAT(CadenzoSymbols::intersperse({50, 86, 4}), ElementsAre(0, 50, 0, 86, 0, 4, 0));
    // 256 symbols make 513 ids, one more than the synthesizer takes, so 255 symbols are the most a
    // chunk can hold.
    EXPECT_EQ(CadenzoSymbols::intersperse(CadenzoSymbols::sequence(std::string(256, 'a'))).size(), 513U);
    // The same table as UTF-8 strings, with each index still equal to the symbol's id.
    const auto strings = CadenzoSymbols::symbolStrings();
    EXPECT_EQ(strings[175], "\u0329");
    EXPECT_EQ(strings[16], " ");
}

TEST(CadenzoValuesTest, VariantsConstantsAndErrorTexts) {
    EXPECT_EQ(cadenzoVariant("micro"), CadenzoVariant::micro);
    EXPECT_EQ(cadenzoVariant("nano"), CadenzoVariant::nano);
    // Names are matched with case, and an unknown one gives an empty optional instead of throwing.
    EXPECT_EQ(cadenzoVariant("Micro"), std::nullopt);
    EXPECT_EQ(rawValue(CadenzoVariant::nano), "nano");
    // These counts size the latent, so they have to match the channel dimension of the models in
    // use.
    EXPECT_EQ(CadenzoConstants::interChannels(CadenzoVariant::micro), 192);
    EXPECT_EQ(CadenzoConstants::interChannels(CadenzoVariant::nano), 128);

    const std::vector<std::pair<CadenzoError, std::string>> cases = {
        {CadenzoError::downloadFailed("offline"), "Cadenzo model download failed: offline"},
        {CadenzoError::modelFileNotFound("encoder.mlmodelc"), "Cadenzo model file not found: encoder.mlmodelc"},
        {CadenzoError::corruptedModel("encoder.mlmodelc", "bad"), "Cadenzo model encoder.mlmodelc failed to load: bad"},
        {CadenzoError::phonemizationFailed("x"), "Cadenzo phonemization failed: x"},
        {CadenzoError::inputProcessingFailed("x"), "Cadenzo input processing failed: x"},
        {CadenzoError::durationOverflow(2049, 2048),
         "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk."},
        {CadenzoError::predictionFailed("x"), "Cadenzo CoreML prediction failed: x"},
        {CadenzoError::notInitialized(), "Cadenzo backend is not initialized; call initialize() first."},
    };
    // The whole text is compared, so a change to the wording or the numbers of a message fails
    // here.
    for (const auto& [error, text] : cases) EXPECT_EQ(std::string(error.what()), text);
}

}  // namespace
}  // namespace sonwright
