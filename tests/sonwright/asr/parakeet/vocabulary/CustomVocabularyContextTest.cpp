/*
 * Exercises the loaders of custom vocabulary files: JSON, plain text lines, the entry point that
 * picks between them, and the one that also adds CTC token ids. The first character that is not
 * blank decides the format, and a file taken for JSON is never retried as text. Both readers fill
 * the same context, whose thresholds keep their defaults unless JSON sets them. Each test writes
 * its own file into a temporary folder.
 */
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyContext.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>

#include "support/HostileJson.hpp"
#include "support/TinyCtcBundles.hpp"
#include "sonwright/asr/parakeet/vocabulary/CtcTokenizer.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

using sonwright::CustomVocabularyContext;
using sonwright::CustomVocabularyTerm;
using Strings = std::vector<std::string>;

namespace {

class CustomVocabularyFile : public ::testing::Test {
protected:
    // The counter gives every call a new name, so files of one test do not overwrite each other.
    // The name has no extension, so the format can be told from the contents alone.
    std::filesystem::path write(const std::string& contents) {
        const auto path = directory_.path() / ("vocabulary" + std::to_string(++count_));
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    testsupport::TemporaryDirectory directory_;
    int count_ = 0;
};

void expectDefaults(const CustomVocabularyContext& context) {
    EXPECT_FLOAT_EQ(context.alpha, 0.5F);
    EXPECT_FLOAT_EQ(context.minCtcScore, -12.0F);
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.52F);
    EXPECT_FLOAT_EQ(context.minCombinedConfidence, 0.54F);
    EXPECT_EQ(context.minTermLength, 3);
}

}  // namespace

// An unknown key is ignored, and a null setting counts as absent, so alpha keeps its default 0.5.
TEST_F(CustomVocabularyFile, ReadsTheJsonExample) {
    const auto context = CustomVocabularyContext::loadVocabularyFile(write(
        R"({"minSimilarity": 0.6, "extra": true, "alpha": null,
            "terms": [{"text": "Kestrel", "aliases": ["kestral", "kes trel"], "weight": 5}]})"));
    ASSERT_EQ(context.terms.size(), 1U);
    const auto& term = context.terms[0];
    EXPECT_EQ(term.text(), "Kestrel");
    EXPECT_EQ(term.textLowercased(), "kestrel");
    EXPECT_EQ(term.aliases(), (Strings{"kestral", "kes trel"}));
    EXPECT_EQ(term.weight(), 5.0F);
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.6F);
    EXPECT_FLOAT_EQ(context.alpha, 0.5F);
    // The settings are stored as float and widened to double when written, which is why 0.6 comes
    // out as 0.6000000238418579. Keys follow a fixed order, and the unknown "extra" is not written
    // back.
    EXPECT_EQ(context.toJson().dump(),
              R"({"alpha":0.5,"terms":[{"text":"Kestrel","weight":5.0,"aliases":["kestral","kes trel"]}],)"
              R"("minCtcScore":-12.0,"minSimilarity":0.6000000238418579,"minCombinedConfidence":0.5400000214576721,)"
              R"("minTermLength":3})");
}

// Term similarities are clamped into 0 to 1, so 1.7 becomes 1 and -0.2 becomes 0. Integer fields
// accept a number such as 2.0 or 4.0 because it has no fraction. The leading space survives here,
// whereas the text reader trims its terms.
TEST_F(CustomVocabularyFile, JsonClampsTermSimilarityAndKeepsLeadingSpace) {
    const auto context = CustomVocabularyContext::load(write(
        R"({"terms": [{"text": " a", "minSimilarity": 1.7}, {"text": "b", "minSimilarity": -0.2},
                      {"text": "c", "tokenIds": [1, 2.0], "aliases": ["\t"]}], "minTermLength": 4.0})"));
    ASSERT_EQ(context.terms.size(), 3U);
    EXPECT_EQ(context.terms[0].text(), " a");
    EXPECT_EQ(context.terms[0].minSimilarity(), 1.0F);
    EXPECT_EQ(context.terms[1].minSimilarity(), 0.0F);
    EXPECT_EQ(context.terms[2].tokenIds(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_FALSE(context.terms[2].aliases().has_value()) << "aliases that sanitise to nothing leave none";
    EXPECT_EQ(context.minTermLength, 4);
}

// Control characters are removed, not replaced by a space, so "foo" and "bar" join into one word.
// A term left empty is dropped with a second log line, and the load goes on. The log quotes the
// text as it was before cleaning.
TEST_F(CustomVocabularyFile, JsonTermOfOnlyATabIsLoggedAndDropped) {
    testsupport::LogCapture log;
    const auto context = CustomVocabularyContext::load(write(R"({"terms": [{"text": "\t"}, {"text": "foo\tbar"}]})"));
    ASSERT_EQ(context.terms.size(), 1U);
    EXPECT_EQ(context.terms[0].text(), "foobar");
    EXPECT_TRUE(log.contains("Term '\t': contains control characters", "CustomVocabulary"));
    EXPECT_TRUE(log.contains("Term '\t' is empty after sanitization, skipping", "CustomVocabulary"));
    EXPECT_TRUE(log.contains("Term 'foo\tbar': contains control characters", "CustomVocabulary"));
}

// One bad term spoils the whole file, even next to a good one. The first case shows that spaces
// before the brace still select JSON, so its syntax error is thrown and the line is not read as a
// term. Numbers with a fraction, such as 1.5 for an id or 2.5 for a length, are refused rather
// than rounded.
TEST_F(CustomVocabularyFile, MalformedJsonFailsWholeAndIsNotRetriedAsText) {
    const std::string cases[] = {
        "  {not json",
        R"({"alpha": 1})",
        R"({"terms": [{"weight": 1}]})",
        R"({"terms": [{"text": "ok"}, {"text": 5}]})",
        R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})",
        R"({"terms": [], "minTermLength": 2.5})",
        R"({"terms": [{"text": "a", "weight": "heavy"}]})",
    };
    for (const auto& contents : cases) {
        EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(write(contents)), nlohmann::json::exception) << contents;
    }
}

// The byte order mark stands before the brace, so the file does not count as JSON. The text reader
// drops the mark and takes the three lines as terms, splitting the middle one at its colon into a
// term and the alias "[]".
TEST_F(CustomVocabularyFile, ByteOrderMarkSendsJsonToTheTextReader) {
    const auto context = CustomVocabularyContext::loadVocabularyFile(write("\xEF\xBB\xBF{\n\"terms\": []\n}\n"));
    ASSERT_EQ(context.terms.size(), 3U);
    EXPECT_EQ(context.terms[0].text(), "{");
    EXPECT_EQ(context.terms[1].text(), "\"terms\"");
    EXPECT_EQ(context.terms[1].aliases(), (Strings{"[]"}));
    EXPECT_EQ(context.terms[2].text(), "}");
    expectDefaults(context);
}

TEST_F(CustomVocabularyFile, BlankFilesGiveNoTermsAndDefaults) {
    for (const std::string contents : {"", " \t\r\n \n"}) {
        const auto context = CustomVocabularyContext::loadVocabularyFile(write(contents));
        EXPECT_TRUE(context.terms.empty());
        expectDefaults(context);
    }
}

TEST_F(CustomVocabularyFile, TextLinesGiveTermsAliasesAndComments) {
    // Vertical tab, form feed and U+2028 end a line just as CR LF and LF do, so this string holds
    // more lines than its \n characters suggest. No-break spaces are trimmed from the ends like
    // ordinary ones.
    const auto context = CustomVocabularyContext::loadVocabularyFile(write(
        "Term:\r\n:skipped\r\na:b:c\n  # comment\nx, y\vKestrel : kestral ,, kes trel \u2028Pi\u00f1a#1\x0c"
        "\u00a0 spaced \u00a0\n"));
    // A line is split at its first colon, so "a:b:c" has the one alias "b:c". Commas separate
    // aliases but not terms, which keeps "x, y" whole, and the blank alias between two commas is
    // dropped. A line with nothing before the colon gives no term, and nothing after it means no
    // alias list at all. A # starts a comment at the beginning of a line but not inside a term.
    const std::vector<std::pair<std::string, std::optional<Strings>>> expected{
        {"Term", std::nullopt}, {"a", Strings{"b:c"}},    {"x, y", std::nullopt}, {"Kestrel", Strings{"kestral", "kes trel"}},
        {"Pi\u00f1a#1", std::nullopt}, {"spaced", std::nullopt}};
    ASSERT_EQ(context.terms.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(context.terms[i].text(), expected[i].first) << i;
        EXPECT_EQ(context.terms[i].aliases(), expected[i].second) << i;
        // A text line has no place for a weight, so these terms get 10.
        EXPECT_EQ(context.terms[i].weight(), 10.0F) << i;
        EXPECT_FALSE(context.terms[i].ctcTokenIds().has_value());
    }
}

// Invalid bytes on the second line fail the whole file although the first line is good. The
// exception type is the same as for a missing file.
TEST_F(CustomVocabularyFile, TextReaderRejectsInvalidUtf8AndMissingFiles) {
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(write("ok\n\xff\xfe\n")), std::filesystem::filesystem_error);
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(directory_.path() / "absent"),
                 std::filesystem::filesystem_error);
}

// XDG_DATA_HOME points the default model folder into the temporary directory, so the bundles and
// tokenizer.json must be written to exactly this path before the load.
TEST_F(CustomVocabularyFile, LoadWithCtcTokensEncodesTermsAndDropsFileIds) {
    testsupport::ScopedEnvironment environment{{"XDG_DATA_HOME", directory_.path().string()}};
    const auto folder = directory_.path() / "Sonwright" / "Models" / "parakeet-ctc-110m-coreml";
    testsupport::TinyCtcBundles::write(folder);
    std::ofstream(folder / "tokenizer.json") << R"({"model": {"type": "BPE", "vocab": {"<unk>": 0, "\u2581": 1,
        "a": 2, "b": 3, "\u2581a": 4}, "merges": ["\u2581 a"]}})";
    const auto file = write(R"({"terms": [{"text": "AB", "tokenIds": [7, 8], "ctcTokenIds": [9], "weight": 2}]})");
    const auto [context, models] = CustomVocabularyContext::loadWithCtcTokens(file.string(), sonwright::CtcModelVariant::ctc110m,
                                                   sonwright::CtcModelHub::local());
    ASSERT_EQ(context.terms.size(), 1U);
    // Ids given in the file are not trusted to fit the tokenizer: tokenIds are cleared, and
    // ctcTokenIds 9 is replaced by the ids of "AB". Lower-cased and with the mark in front, that
    // is mark, a, b, and the merge makes it 4, 3. The weight from the file is kept.
    EXPECT_FALSE(context.terms[0].tokenIds().has_value());
    EXPECT_EQ(context.terms[0].ctcTokenIds(), (std::vector<std::int64_t>{4, 3}));
    EXPECT_EQ(context.terms[0].weight(), 2.0F);
    EXPECT_TRUE(models.melSpectrogram && models.encoder);
    // This vocabulary comes with the model bundles and is separate from the five entries in
    // tokenizer.json.
    EXPECT_EQ(models.vocabulary.size(), 2U);
}

// The bundles alone bring no tokenizer.json. The tokenizer's own error reaches the caller without
// being wrapped, and no context without ids is returned instead.
TEST_F(CustomVocabularyFile, LoadWithCtcTokensPassesOnAMissingTokenizer) {
    testsupport::ScopedEnvironment environment{{"XDG_DATA_HOME", directory_.path().string()}};
    testsupport::TinyCtcBundles::write(directory_.path() / "Sonwright" / "Models" / "parakeet-ctc-110m-coreml");
    const auto file = write("Kestrel\n");
    EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens(file.string(), sonwright::CtcModelVariant::ctc110m,
                                                   sonwright::CtcModelHub::local()),
                 sonwright::CtcTokenizer::Error);
}

// The JSON reader is called directly, since loadVocabularyFile would read a variant that does not
// start with a brace as text lines. The original holds one term, so a variant that loads may not
// give more.
TEST_F(CustomVocabularyFile, HostileJsonFilesAreRefusedOrReadToABoundedContext) {
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(R"({"alpha": 0.5, "minCtcScore": -12, "minTermLength": 3,
                                  "terms": [{"text": "Kestrel", "aliases": ["kestral"], "weight": 2.5}]})"),
        [&](const std::string& contents) {
            EXPECT_LE(CustomVocabularyContext::load(write(contents)).terms.size(), 1U);
        },
        testsupport::errorOf<nlohmann::json::exception>());
}
