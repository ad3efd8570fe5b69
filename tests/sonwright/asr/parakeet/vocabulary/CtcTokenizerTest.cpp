/*
 * Checks the CTC tokenizer that wraps the BPE tokenizer: encoding with and without the
 * word-boundary mark, how load failures are reported, and where the default model folder lies. The
 * tests write a tokenizer.json into a temporary folder and load from it.
 */
#include "sonwright/asr/parakeet/vocabulary/CtcTokenizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::CtcTokenizer;
using Ids = std::vector<std::int64_t>;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace {

class CtcTokenizerFolder : public ::testing::Test {
protected:
    void write(const nlohmann::json& document) {
        std::ofstream(directory_.path() / "tokenizer.json") << document.dump();
    }
    // Loading the tokenizer of the folder, as a call to assert on.
    auto load() const {
        // The lambda captures the fixture and loads when it is called, so a test must write its
        // file before the matcher runs it.
        return [this] { CtcTokenizer::load(directory_.path()); };
    }

    testsupport::TemporaryDirectory directory_;
};

// Just the type varies, so a refused document can be blamed on that alone.
nlohmann::json bpe(std::string type = "BPE") {
    return {{"model",
             {{"type", std::move(type)},
              {"vocab", {{"<unk>", 0}, {"\u2581", 1}, {"k", 2}, {"e", 3}, {"s", 4}, {"\u2581k", 5}, {"es", 6}}},
              {"merges", {"\u2581 k", "e s"}}}}};
}

}  // namespace

TEST_F(CtcTokenizerFolder, EncodesWithAndWithoutTheBoundaryMark) {
    write(bpe());
    const auto tokenizer = CtcTokenizer::load(directory_.path());
    EXPECT_EQ(tokenizer->encode("Kes"), (Ids{5, 6}));
    EXPECT_EQ(tokenizer->encodeWithoutBoundary("Kes"), (Ids{2, 6}));
    // The boundary form comes first. "Kes" is lower-cased to mark, k, e, s and merges to 5, 6,
    // while without the mark k stays alone and gives 2, 6.
    EXPECT_EQ(tokenizer->encodeVariants("Kes"), (std::vector<Ids>{{5, 6}, {2, 6}}));
    // For empty text the variant without a boundary is an empty id list, and it is returned, so
    // callers must cope with a variant of no ids.
    EXPECT_EQ(tokenizer->encodeVariants(""), (std::vector<Ids>{{1}, {}}));
}

TEST_F(CtcTokenizerFolder, EqualEncodingsAreReturnedOnce) {
    // Every symbol is unknown, so both encodings are the same <unk> ids.
    write({{"model", {{"type", "BPE"}, {"vocab", {{"<unk>", 0}}}, {"merges", {"\u2581 x"}}}}});
    const auto tokenizer = CtcTokenizer::load(directory_.path());
    // The merge matters here: it joins mark and x into one unknown symbol, so both forms are a
    // single 0. Without it the boundary form would be two unknown ids and the variants would
    // differ.
    EXPECT_EQ(tokenizer->encodeVariants("x"), (std::vector<Ids>{{0}}));
}

// A missing file has its own kind and is not wrapped as initializationFailed. The message names
// the folder, unlike the BPE tokenizer's, which gives the file path.
TEST_F(CtcTokenizerFolder, MissingTokenizerNamesTheFolder) {
    EXPECT_THAT(load(),
                ThrowsKind<CtcTokenizer::Error>(CtcTokenizer::Error::Kind::tokenizerNotFound,
                                                WhatIs("tokenizer.json not found at " + directory_.path().string())));
}

// Both a BPE error and a JSON syntax error come out as initializationFailed, so callers need to
// catch one error type. The BPE text is kept after the prefix.
TEST_F(CtcTokenizerFolder, BpeFailuresAreWrapped) {
    write(bpe("WordPiece"));
    EXPECT_THAT(
        load(),
        ThrowsKind<CtcTokenizer::Error>(
            CtcTokenizer::Error::Kind::initializationFailed,
            WhatIs(
                "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: WordPiece. Only 'BPE' is supported.")));
    std::ofstream(directory_.path() / "tokenizer.json") << "{not json";
    EXPECT_THAT(load(), ThrowsKind<CtcTokenizer::Error>(CtcTokenizer::Error::Kind::initializationFailed));
}

// The path is built from XDG_DATA_HOME and returned although nothing here has created the folder.
// The last two lines pin message texts by calling the error factories directly.
TEST_F(CtcTokenizerFolder, DefaultFolderIsTheSmallModelsUnderApplicationData) {
    testsupport::ScopedEnvironment environment{{"XDG_DATA_HOME", directory_.path().string()}};
    EXPECT_EQ(CtcTokenizer::getCtcModelDirectory(),
              directory_.path() / "Sonwright" / "Models" / "parakeet-ctc-110m-coreml");
    EXPECT_EQ(CtcTokenizer::Error::missingFile("vocab.json", "/m").what(), std::string("Missing required file 'vocab.json' in /m"));
    EXPECT_EQ(CtcTokenizer::Error::applicationSupportNotFound().what(), std::string("Application Support directory not found"));
}
