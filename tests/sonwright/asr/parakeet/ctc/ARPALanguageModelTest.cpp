/*
 * Feeds small ARPA files to the language model loader and checks the stored unigrams and bigrams,
 * the scores and the handling of damaged input. The fixture writes the text to a temporary file,
 * load parses it line by line, and the tests look into the resulting maps. Log10 values in the
 * file become natural logarithms in memory. Bad lines cost only themselves, whereas a file that
 * cannot be opened raises ARPAError.
 */
#include "sonwright/asr/parakeet/ctc/ARPALanguageModel.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::ARPAError;
using sonwright::ARPALanguageModel;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace {

class ARPALanguageModelFile : public ::testing::Test {
protected:
    // Binary mode keeps carriage returns and invalid bytes exactly as the test spells them. The
    // path is reused, so a later write in the same test replaces the earlier file.
    std::filesystem::path write(const std::string& contents) {
        const auto path = directory_.path() / "lm.arpa";
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    testsupport::TemporaryDirectory directory_;
};

const std::string example =
    "\\data\\\nngram 1=2\n\\1-grams:\n-1.0\thello\t-0.5\n-2.0\tworld\n\\2-grams:\n-0.3\thello\tworld\n\\end\\\n";

}  // namespace

TEST_F(ARPALanguageModelFile, ReadsTheExampleAndScoresWithBackoff) {
    const auto model = ARPALanguageModel::load(write(example));
    ASSERT_EQ(model.unigrams.size(), 2U);
    // Values are multiplied by ln 10, about 2.3026: -1.0 gives -2.3026 and the backoff -0.5 gives
    // -1.1513. A missing backoff is stored as 0.
    EXPECT_NEAR(model.unigrams.at("hello").logProb, -2.3026F, 1e-4F);
    EXPECT_NEAR(model.unigrams.at("hello").backoff, -1.1513F, 1e-4F);
    EXPECT_NEAR(model.unigrams.at("world").logProb, -4.6052F, 1e-4F);
    EXPECT_EQ(model.unigrams.at("world").backoff, 0.0F);
    EXPECT_NEAR(model.bigrams.at("hello").at("world").logProb, -0.6908F, 1e-4F);

    EXPECT_NEAR(model.score("world", "hello"), -0.6908F, 1e-4F);
    // There is no bigram from "world" to "hello", so the score is the backoff of "world", 0, plus
    // the unigram -2.3026.
    EXPECT_NEAR(model.score("hello", "world"), -2.3026F, 1e-4F);
    EXPECT_FLOAT_EQ(model.score("zebra"), -23.026F);
    // An unknown word scores -23.026; after "hello" its backoff is added: -1.1513 - 23.026 =
    // -24.1773.
    EXPECT_NEAR(model.score("zebra", "hello"), -24.1773F, 1e-4F);
}

TEST_F(ARPALanguageModelFile, BigramFieldsMaySeparateByTabsOrSpaces) {
    // The first form mixes both separators: the word pair is one tab field that has to be split
    // again at the space.
    for (const std::string line : {"-0.3\ta b\t-0.1", "-0.3\ta\tb\t-0.1", "-0.3 a b -0.1"}) {
        const auto model = ARPALanguageModel::load(write("\\2-grams:\n" + line + "\n"));
        ASSERT_EQ(model.bigrams.count("a"), 1U) << line;
        const auto entry = model.bigrams.at("a").at("b");
        EXPECT_NEAR(entry.logProb, -0.3F * ARPALanguageModel::log10ToNat, 1e-6F);
        EXPECT_NEAR(entry.backoff, -0.1F * ARPALanguageModel::log10ToNat, 1e-6F);
    }
}

TEST_F(ARPALanguageModelFile, MalformedLinesAreLoggedAndSkipped) {
    testsupport::LogCapture log;
    // The line for "ok" is kept although its backoff cannot be parsed; the backoff falls back to
    // 0.
    const auto model = ARPALanguageModel::load(write("\\1-grams:\ngarbage\n-1.0\tok\tnotanumber\n"));
    EXPECT_TRUE(log.contains("Skipping malformed ARPA line: garbage", "ARPALanguageModel"));
    ASSERT_EQ(model.unigrams.size(), 1U);
    EXPECT_EQ(model.unigrams.at("ok").backoff, 0.0F);
}

TEST_F(ARPALanguageModelFile, CarriageReturnsHigherOrdersAndEndMarker) {
    // The carriage returns must be stripped before headers are compared, or no section would be
    // recognised. The 3-gram line must not land in the bigrams, and the section after the end
    // marker is ignored.
    const auto model = ARPALanguageModel::load(write(
        "\\data\\\r\n\\1-grams:\r\n-1.0\ta\r\n\\3-grams:\r\n-0.1\ta b c\r\n\\end\\\r\n\\1-grams:\r\n-1.0\tlate\r\n"));
    EXPECT_EQ(model.unigrams.size(), 1U);
    EXPECT_EQ(model.unigrams.count("a"), 1U);
    EXPECT_TRUE(model.bigrams.empty());
}

TEST_F(ARPALanguageModelFile, LastLineWithoutLineFeedIsRead) {
    const auto model = ARPALanguageModel::load(write("\\1-grams:\n-1.0\tfirst\n-2.0\tlast"));
    EXPECT_EQ(model.unigrams.count("last"), 1U);
}

TEST_F(ARPALanguageModelFile, LongFilesCrossChunkBoundaries) {
    std::string contents = "\\1-grams:\n";
    // The lines add up to about 179 kB, so a reader working in chunks has to join lines that are
    // cut at a chunk's end.
    for (int i = 0; i < 9000; ++i) contents += "-1.5\tword" + std::to_string(i) + "\t-0.25\n";
    const auto model = ARPALanguageModel::load(write(contents));
    EXPECT_EQ(model.unigrams.size(), 9000U);
    EXPECT_NEAR(model.unigrams.at("word8999").logProb, -1.5F * ARPALanguageModel::log10ToNat, 1e-5F);
}

TEST_F(ARPALanguageModelFile, InvalidUtf8LineIsSkippedWithAWarningAndReadingGoesOn) {
    testsupport::LogCapture log;
    // The bytes ff and fe cannot occur in valid UTF-8. The good lines on either side show that the
    // section stays active after the skip.
    const auto model = ARPALanguageModel::load(write("\\1-grams:\n-1.0\tbefore\n-1.0\tbad\xff\xfe\n-1.0\tafter\n"));
    EXPECT_TRUE(log.contains("not valid UTF-8", "ARPALanguageModel"));
    EXPECT_EQ(model.unigrams.count("before"), 1U);
    EXPECT_EQ(model.unigrams.count("after"), 1U);
    EXPECT_EQ(model.unigrams.size(), 2U);
}

TEST_F(ARPALanguageModelFile, MissingFileFailsWithCannotOpen) {
    const auto path = directory_.path() / "absent.arpa";
    EXPECT_THAT([&] { ARPALanguageModel::load(path); },
                ThrowsKind<ARPAError>(ARPAError::Kind::cannotOpen, WhatIs("Cannot open ARPA file: " + path.string())));
}
