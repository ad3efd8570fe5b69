// The polyphone model's tokenizer and the choice of readings, with tiny g2pW models run by the
// runtime and in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>

#include "coreml/MLModel.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinG2pwModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyG2pwModel.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::Pair;
using testsupport::ThrowsKind;
using testsupport::TinyG2pwModel;
using testsupport::WhatIs;
using Tokenizer = MandarinBertTokenizer;

// ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, 行 4, 长 5, 银 6, 了 7, 好 8
constexpr const char* vocabText = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n长\n银\n了\n好\n";

// Labels in byte order: 0 ㄌㄜ˙, 1 ㄌㄧㄠˇ, 2 ㄏㄤˊ, 3 ㄒㄧㄥˊ, 4 ㄓㄤˇ, 5 ㄔㄤˊ.
constexpr const char* catalogText = "行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n长 ㄔㄤˊ\n长 ㄓㄤˇ\n了 ㄌㄜ˙\n了 ㄌㄧㄠˇ\n";

const float nan = std::numeric_limits<float>::quiet_NaN();

// One row of scores per token id: 行 prefers ㄏㄤˊ, 长 ties its two readings, 了 has a NaN
// for its first reading.
std::vector<std::vector<float>> scores() {
    std::vector<std::vector<float>> rows(9, std::vector<float>(6, 0.0f));
    rows[4] = {0, 0, 0.9f, 0.2f, 0, 0};
    rows[5] = {0, 0, 0, 0, 0.5f, 0.5f};
    rows[7] = {nan, 0.1f, 0, 0, 0, 0};
    return rows;
}

Tokenizer tokenizer() {
    Tokenizer::Vocab vocab;
    const std::vector<std::string> tokens{"[PAD]", "[UNK]", "[CLS]", "[SEP]", "行", "长", "银", "了", "好"};
    for (std::size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = static_cast<std::int32_t>(i);
    return Tokenizer(vocab);
}

TEST(MandarinBertTokenizer, LoadsVocabularyFilesLineByLine) {
    testsupport::TemporaryDirectory folder;
    const auto file = folder.path() / "vocab.txt";
    const auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; };

    write(vocabText);
    EXPECT_EQ(Tokenizer::load(file).vocab(), tokenizer().vocab());
    write("[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n行\r\n长\r\n银\r\n了\r\n好");  // CR LF, no final break
    EXPECT_EQ(Tokenizer::load(file).vocab(), tokenizer().vocab());

    // A repeated token takes its later id; an empty line inside is the empty token; a space
    // belongs to its token.
    write("行\n[PAD]\n[UNK]\n[CLS]\n[SEP]\n\n 行\n行\n");
    const auto later = Tokenizer::load(file);
    EXPECT_EQ(later.vocab().at("行"), 7);
    EXPECT_EQ(later.vocab().at(""), 5);
    EXPECT_EQ(later.vocab().at(" 行"), 6);
    EXPECT_EQ(later.clsId(), 3);

    write("[PAD]\n[CLS]\n[SEP]\n");
    EXPECT_THAT([&] { Tokenizer::load(file); },
                ThrowsKind<Tokenizer::LoadError>(Tokenizer::LoadError::Kind::missingSpecialToken,
                                                 WhatIs("BERT vocab is missing required special token '[UNK]'")));
    write("");
    EXPECT_THAT([&] { Tokenizer::load(file); },
                ThrowsKind<Tokenizer::LoadError>(Tokenizer::LoadError::Kind::emptyVocab,
                                                 WhatIs("BERT vocab at " + file.string() + " is empty")));
    write("\xE8\xA1\n");
    EXPECT_THROW(Tokenizer::load(file), std::filesystem::filesystem_error);
}

TEST(MandarinBertTokenizer, EncodesCharactersBetweenClsAndSepThenPads) {
    const auto t = tokenizer();
    const auto characters = StringUtils::characters("银行a好");
    const auto encoded = t.encode(characters, 8);
    EXPECT_THAT(encoded.inputIds, ElementsAre(2, 6, 4, 1, 8, 3, 0, 0));
    EXPECT_THAT(encoded.attentionMask, ElementsAre(1, 1, 1, 1, 1, 1, 0, 0));
    EXPECT_THAT(encoded.tokenTypeIds, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(encoded.tokenPositionForChar, ElementsAre(1, 2, 3, 4));

    const auto cut = t.encode(characters, 4);  // room for two characters
    EXPECT_THAT(cut.inputIds, ElementsAre(2, 6, 4, 3));
    EXPECT_THAT(cut.tokenPositionForChar, ElementsAre(1, 2));
    const auto bare = t.encode(characters, 2);
    EXPECT_THAT(bare.inputIds, ElementsAre(2, 3));
    EXPECT_TRUE(bare.tokenPositionForChar.empty());
}

class MandarinG2pwModelTest : public testing::Test {
protected:
    MandarinG2pwModel inProcess(std::size_t maxLength = 16,
                                coreml::MLMultiArrayDataType type = coreml::MLMultiArrayDataType::float32) {
        return {TinyG2pwModel::inProcess(scores(), calls_, type), tokenizer(), MandarinPolyphoneCatalog(catalogText),
                maxLength};
    }

    std::atomic<int> calls_{0};
    testsupport::TemporaryDirectory folder_;
};

TEST_F(MandarinG2pwModelTest, ChoosesTheBestCandidateOfEachTarget) {
    const auto model = inProcess();
    const auto characters = StringUtils::characters("银行长了好");
    // 行: the higher score; 长: a tie goes to the candidate listed first (ㄔㄤˊ); 了: NaN never
    // wins; 好 is no polyphone; targets outside the sentence are skipped.
    const std::vector<std::ptrdiff_t> targets{1, 2, 3, 4, -1, 5};
    EXPECT_THAT(model.disambiguate(characters, targets),
                ElementsAre(Pair(1, "ㄏㄤˊ"), Pair(2, "ㄔㄤˊ"), Pair(3, "ㄌㄧㄠˇ")));
    EXPECT_EQ(calls_, 3);

    EXPECT_TRUE(model.disambiguate(characters, {}).empty());
    EXPECT_EQ(calls_, 3);  // no targets, no model call
}

TEST_F(MandarinG2pwModelTest, ScoresOfEveryElementTypeChooseAlike) {
    const auto characters = StringUtils::characters("银行长了");
    const std::vector<std::ptrdiff_t> targets{1, 2, 3};
    const auto expected = inProcess().disambiguate(characters, targets);
    for (const auto type : {coreml::MLMultiArrayDataType::float16, coreml::MLMultiArrayDataType::float64}) {
        EXPECT_EQ(inProcess(16, type).disambiguate(characters, targets), expected);
    }
    for (const auto logits : {TinyG2pwModel::Logits::float32, TinyG2pwModel::Logits::float16}) {
        const auto bundle = TinyG2pwModel::writeBundle(folder_.path() / std::to_string(static_cast<int>(logits)),
                                                       scores(), logits);
        const MandarinG2pwModel model(coreml::MLModel::load(bundle), tokenizer(), MandarinPolyphoneCatalog(catalogText), 16);
        EXPECT_EQ(model.disambiguate(characters, targets), expected);
    }
}

TEST_F(MandarinG2pwModelTest, TargetsCutOffByTheLengthGetNothing) {
    // 510 characters fit a length of 512; the polyphones from index 510 on are cut off.
    std::vector<std::string> characters(509, "好");
    characters.insert(characters.end(), {"行", "行", "长"});
    const auto model = inProcess(512);
    EXPECT_THAT(model.disambiguate(characters, std::vector<std::ptrdiff_t>{509, 510, 511}),
                ElementsAre(Pair(509, "ㄏㄤˊ")));
    EXPECT_EQ(calls_, 1);
}

TEST_F(MandarinG2pwModelTest, ShortScoresLeaveTheFirstCandidate) {
    std::vector<std::vector<float>> short_(9, std::vector<float>{0.1f, 0.2f, 0.3f});  // labels 0…2 only
    const MandarinG2pwModel model(TinyG2pwModel::inProcess(short_, calls_), tokenizer(),
                                  MandarinPolyphoneCatalog(catalogText), 16);
    // 行 has candidates 3 and 2: only 2 has a score. 长 has 5 and 4: neither, so the first (5).
    EXPECT_THAT(model.disambiguate(StringUtils::characters("行长"), std::vector<std::ptrdiff_t>{0, 1}),
                ElementsAre(Pair(0, "ㄏㄤˊ"), Pair(1, "ㄔㄤˊ")));
}

TEST_F(MandarinG2pwModelTest, AModelWithoutLogitsFailsAndStaysUsable) {
    const auto bundle = TinyG2pwModel::writeBundle(folder_.path(), scores(), TinyG2pwModel::Logits::missing);
    const MandarinG2pwModel model(coreml::MLModel::load(bundle), tokenizer(), MandarinPolyphoneCatalog(catalogText), 16);
    const auto characters = StringUtils::characters("银行");
    EXPECT_THAT([&] { model.disambiguate(characters, std::vector<std::ptrdiff_t>{1}); },
                ThrowsKind<MandarinG2pwModel::InferenceError>(MandarinG2pwModel::InferenceError::Kind::missingOutput,
                                                              WhatIs("g2pW model output 'logits' is missing")));
    EXPECT_TRUE(model.disambiguate(characters, std::vector<std::ptrdiff_t>{0}).empty());  // 银 is no polyphone

    EXPECT_THAT([] { MandarinG2pwModel::makeInt32Array(std::vector<std::int32_t>{1, 2, 3}, {1, 512}); },
                ThrowsKind<MandarinG2pwModel::InferenceError>(
                    MandarinG2pwModel::InferenceError::Kind::shapeMismatch,
                    WhatIs("g2pW shape mismatch: expected 512 elements for shape [1, 512], got 3")));
}

}  // namespace
}  // namespace sonwright
