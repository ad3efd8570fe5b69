/*
 * Pins how tokenizer.json is read and how text becomes token ids. The fixture writes a document
 * into a temporary folder, loads it from there, and the tests compare the ids from encode with
 * small hand-made vocabularies. Together they cover normalising the text, splitting it into
 * symbols, merging by rank and looking up ids with fallbacks. The rest covers files that must be
 * refused, and with which error.
 */
#include "sonwright/asr/parakeet/vocabulary/BpeTokenizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::BpeTokenizer;
using Ids = std::vector<std::int64_t>;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace {

// Every load overwrites the same tokenizer.json, so a test that needs two tokenizers writes and
// loads them one after the other.
class BpeTokenizerFile : public ::testing::Test {
protected:
    std::shared_ptr<const BpeTokenizer> loadJson(const nlohmann::json& document) { return loadText(document.dump()); }
    std::shared_ptr<const BpeTokenizer> loadText(const std::string& text) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before load opens it.
        std::ofstream(directory_.path() / "tokenizer.json", std::ios::binary) << text;
        return BpeTokenizer::load(directory_.path());
    }

    testsupport::TemporaryDirectory directory_;
};

// Nested braces become JSON by nlohmann's rule: a list made up of pairs that start with a string
// turns into an object, other lists into arrays. A vocab written as pairs is thus an object, and
// merges written as single strings an array.
nlohmann::json bpeModel(nlohmann::json vocab, nlohmann::json merges) {
    return {{"model", {{"type", "BPE"}, {"vocab", std::move(vocab)}, {"merges", std::move(merges)}}}};
}

}  // namespace

TEST_F(BpeTokenizerFile, ReadsVocabMergesAndAddedTokens) {
    auto document = bpeModel({{"<unk>", 0}, {"\u2581", 1}, {"a", 2}, {"b", 3}, {"ab", 4}},
                             {"a b", "  \u2581 ab", "nospace", "trailing ", "x  y"});
    // A repeated content keeps the later id, so "<pad>" ends up as 10. The entry whose content is
    // a number and the one without an id are skipped without failing the load.
    document["added_tokens"] = {{{"content", "<pad>"}, {"id", 9}},
                                {{"content", "<pad>"}, {"id", 10}},
                                {{"content", 5}, {"id", 11}},
                                {{"content", "<s>"}}};
    const auto tokenizer = loadJson(document);
    EXPECT_EQ(tokenizer->vocab().size(), 5U);
    // Leading spaces are skipped and the next space splits the pair, so "x  y" gives "x" and " y"
    // with the second space kept. "nospace" and "trailing " have no second half and are dropped.
    // The halves need not be in the vocab, as "x" shows.
    const std::vector<BpeTokenizer::Merge> merges{{"a", "b"}, {"\u2581", "ab"}, {"x", " y"}};
    EXPECT_EQ(tokenizer->merges(), merges);
    EXPECT_EQ(tokenizer->addedTokens(), (BpeTokenizer::Vocab{{"<pad>", 10}}));
}

TEST_F(BpeTokenizerFile, MergesApplyByPriorityLeftToRightWithoutOverlap) {
    const auto tokenizer = loadJson(bpeModel(
        {{"<unk>", 0}, {"\u2581", 1}, {"a", 2}, {"aa", 3}, {"b", 4}, {"\u2581aa", 5}, {"ab", 6}},
        {"a a", "\u2581 aa", "a b"}));
    // a, a, a with "a a": aa and a.
    EXPECT_EQ(tokenizer->encode("aaa", false, false), (Ids{3, 2}));
    // The last flag prepends the mark. The symbols mark, a, a, a first become mark, aa, a by the
    // top-ranked merge, then the second rule joins mark and aa into id 5, leaving a as 2.
    EXPECT_EQ(tokenizer->encode("aaa", false, true), (Ids{5, 2}));
    // "a a" outranks "a b", so a a b gives aa, b.
    EXPECT_EQ(tokenizer->encode("aab", false, false), (Ids{3, 4}));
    EXPECT_EQ(tokenizer->encode("AAB", true, false), tokenizer->encode("aab", false, false));
}

// With no text, the prepended mark is the only symbol, and without it the result is an empty list.
TEST_F(BpeTokenizerFile, EmptyTextGivesTheMarkOnlyWhenPrepended) {
    const auto tokenizer = loadJson(bpeModel({{"\u2581", 7}, {"<unk>", 1}}, nlohmann::json::array()));
    EXPECT_EQ(tokenizer->encode("", false, true), (Ids{7}));
    EXPECT_EQ(tokenizer->encode("", false, false), Ids{});
    const auto withoutMark = loadJson(bpeModel({{"x", 7}}, nlohmann::json::array()));
    // Neither the mark nor "<unk>" is in this vocab, so the last fallback is the fixed id 0,
    // although no entry has that id.
    EXPECT_EQ(withoutMark->encode("", false, true), (Ids{0}));
}

TEST_F(BpeTokenizerFile, SpacesBecomeMarksAndOtherWhiteSpaceStays) {
    const auto tokenizer = loadJson(bpeModel({{"<unk>", 0}, {"\u2581", 1}, {"\u2581\u2581", 2}, {"a", 3}, {"\t", 4}},
                                             {"\u2581 \u2581"}));
    // Both spaces turn into marks, and the merge joins them into the double mark, id 2. Runs of
    // spaces are therefore not collapsed.
    EXPECT_EQ(tokenizer->encode("a  a", false, false), (Ids{3, 2, 3}));
    // A tab is not turned into a mark: it is looked up as its own symbol, id 4.
    EXPECT_EQ(tokenizer->encode("a\ta", false, false), (Ids{3, 4, 3}));
    EXPECT_EQ(tokenizer->encode("a\u00a0a", false, false), (Ids{3, 1, 3}))
        << "NFKC turns a no-break space into a space";
}

// Normalising comes before merging: the ligature is first split into f and i, which the merge then
// joins to id 4.
TEST_F(BpeTokenizerFile, CompatibilityFormsEncodeLikeTheirLowerCasedNfkc) {
    const auto tokenizer = loadJson(bpeModel({{"<unk>", 0}, {"f", 1}, {"i", 2}, {"a", 3}, {"fi", 4}}, {"f i"}));
    EXPECT_EQ(tokenizer->encode("\ufb01", false, false), (Ids{4}));  // the fi ligature
    EXPECT_EQ(tokenizer->encode("\uff21", false, false), (Ids{3}));  // full-width A
    // The first flag is false here and upper case still matches the lower-case vocab, so folding
    // does not depend on that flag.
    EXPECT_EQ(tokenizer->encode("FI", false, false), (Ids{4}));
}

// Text is split by grapheme cluster, not by code point. The thumb with a skin tone is two code
// points and the family five, yet both give one id.
TEST_F(BpeTokenizerFile, CombiningMarksAndEmojiAreSingleSymbols) {
    // Decomposed é in the vocab matches the precomposed letter of the text.
    const auto tokenizer = loadJson(bpeModel(
        {{"<unk>", 0}, {"e\u0301", 1}, {"\U0001F44D\U0001F3FD", 2}, {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 3},
         {"c", 4}, {"ca", 5}, {"a", 6}},
        {"c a"}));
    EXPECT_EQ(tokenizer->encode("\u00e9", false, false), (Ids{1}));
    EXPECT_EQ(tokenizer->encode("\U0001F44D\U0001F3FD", false, false), (Ids{2}));
    EXPECT_EQ(tokenizer->encode("\U0001F468\u200D\U0001F469\u200D\U0001F467", false, false), (Ids{3}));
    // A mark on a letter keeps the cluster whole: "c", "a" + U+0308 does not merge as "c a".
    EXPECT_EQ(tokenizer->encode("ca\u0308", false, false), (Ids{4, 0}));
}

// An added token beats a vocab entry of the same text, so "a" is 50 and not 1. The unknown "z"
// takes the added "<unk>", 51, and without added tokens the one in the vocab, 2.
TEST_F(BpeTokenizerFile, AddedTokensWinAndUnknownFallsBackInOrder) {
    auto document = bpeModel({{"a", 1}, {"<unk>", 2}}, nlohmann::json::array());
    document["added_tokens"] = {{{"content", "a"}, {"id", 50}}, {{"content", "<unk>"}, {"id", 51}}};
    const auto tokenizer = loadJson(document);
    EXPECT_EQ(tokenizer->encode("az", false, false), (Ids{50, 51}));
    const auto vocabUnk = loadJson(bpeModel({{"a", 1}, {"<unk>", 2}}, nlohmann::json::array()));
    EXPECT_EQ(vocabUnk->encode("az", false, false), (Ids{1, 2}));
}

TEST_F(BpeTokenizerFile, MalformedFilesFailWithTheirCase) {
    using Kind = BpeTokenizer::Error::Kind;
    // Both wrong-type documents lack merges, and the second lacks vocab too, yet they report the
    // type, so it is checked before those fields. A long type name is cut to 48 characters and an
    // ellipsis, which keeps the message short. A field of the wrong kind counts as missing, as
    // with the id 1.5 or the type 3. The merges written as {{"a", "b"}} become an object under
    // nlohmann's brace rule, not an array, and are refused for that.
    const struct Case {
        nlohmann::json document;
        Kind kind;
        std::string description;
    } cases[] = {
        {{{"model", {{"type", "Unigram"}, {"vocab", nlohmann::json::object()}}}},
         Kind::unsupportedTokenizerType,
         "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
        {{{"model", {{"type", std::string(1'000'000, 'U')}}}},
         Kind::unsupportedTokenizerType,
         "Unsupported tokenizer type: " + std::string(48, 'U') + "…. Only 'BPE' is supported."},
        {bpeModel({{"a", 1}}, {{"a", "b"}}), Kind::missingField, "Missing required field: model.merges"},
        {bpeModel({{"a", 1.5}}, nlohmann::json::array()), Kind::missingField, "Missing required field: model.vocab"},
        {{{"other", 1}}, Kind::missingField, "Missing required field: model"},
        {{{"model", {{"type", 3}}}}, Kind::missingField, "Missing required field: model.type"},
        {nlohmann::json::array({1, 2}), Kind::invalidJSON, "Invalid JSON: Root is not a dictionary"},
    };
    // The failure text shows just the first 200 characters of the document, since one case is over
    // a million long.
    for (const Case& c : cases) {
        EXPECT_THAT([&] { loadJson(c.document); }, ThrowsKind<BpeTokenizer::Error>(c.kind, WhatIs(c.description)))
            << c.document.dump().substr(0, 200);
    }
}

// A lone string is valid JSON, but the loader still reports it as a parse_error. An array root
// differs: it gives the tokenizer's own invalidJSON.
TEST_F(BpeTokenizerFile, SyntaxErrorsAndScalarsAreParseErrors) {
    EXPECT_THROW(loadText("{\"model\": "), nlohmann::json::parse_error);
    EXPECT_THROW(loadText("\"just a string\""), nlohmann::json::parse_error);
}

// Nothing has been written to the folder yet, and the message gives the full path of the file, not
// just its folder.
TEST_F(BpeTokenizerFile, MissingFileNamesTheFile) {
    EXPECT_THAT([&] { BpeTokenizer::load(directory_.path()); },
                ThrowsKind<BpeTokenizer::Error>(
                    BpeTokenizer::Error::Kind::fileNotFound,
                    WhatIs("tokenizer.json not found at " + (directory_.path() / "tokenizer.json").string())));
}

// A changed document may either be refused or load. Refusal can come as the tokenizer's own Error
// or as nlohmann's exception, so both are accepted. If it loads, "ab ab" with the prepended mark
// is six symbols and merging can only lower that, so the limit of 12 leaves room to spare.
TEST_F(BpeTokenizerFile, HostileFilesAreRefusedOrReadToABoundedTokenizer) {
    testsupport::expectHostileJsonHandled(
        bpeModel({{"\u2581", 0}, {"a", 1}, {"b", 2}, {"\u2581a", 3}, {"<unk>", 4}}, {"\u2581 a", "a b"}),
        [&](const std::string& contents) { EXPECT_LE(loadText(contents)->encode("ab ab", true, true).size(), 12U); },
        testsupport::errorOf<BpeTokenizer::Error, nlohmann::json::exception>());
}
