// The catalog of polyphonic characters: parsing, label order, candidates and tone digits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Catalog = MandarinPolyphoneCatalog;
using Kind = Catalog::LoadError::Kind;

// Candidates are indices into the sorted label list, not texts. A new label can therefore shift
// the numbers of existing ones, and the expected indices below depend on the full set of lines.
TEST(MandarinPolyphoneCatalog, ParsesLinesIntoSortedLabelsAndCandidatesInFileOrder) {
    // CR LF ends, blank lines, comments, a tab separator, padding, a repeated line, and two
    // characters sharing the reading ㄏㄤˊ.
    const Catalog catalog(
        "# polyphones\r\n"
        "\r\n"
        "行 ㄒㄧㄥˊ\r\n"
        "  行\tㄏㄤˊ  \r\n"
        "行 ㄒㄧㄥˊ\r\n"
        "   # indented comment\n"
        "\u3000杭 ㄏㄤˊ\n"
        "得 ㄉㄜ˙\r"
        "得 ㄉㄜˊ\n"
        "和 ㄏㄜˊ ㄏㄨㄛˋ\n");

    // Characters keep the order of their first appearance, while labels are sorted.
    EXPECT_THAT(catalog.chars(), ElementsAre("行", "杭", "得", "和"));
    // Ascending by UTF-8 bytes: ㄉ (E3 84 89) < ㄏ (E3 84 8F) < ㄒ (E3 84 92); ˊ (CB 8A) < ˙ (CB 99).
    EXPECT_THAT(catalog.labels(), ElementsAre("ㄉㄜˊ", "ㄉㄜ˙", "ㄏㄜˊ ㄏㄨㄛˋ", "ㄏㄤˊ", "ㄒㄧㄥˊ"));
    // An assertion that stops the test, because the next line dereferences the pointer. An unknown
    // character gives a null pointer, not an empty list.
    ASSERT_NE(catalog.candidates("行"), nullptr);
    EXPECT_THAT(*catalog.candidates("行"), ElementsAre(4, 3));  // file order, the repeat dropped
    EXPECT_THAT(*catalog.candidates("杭"), ElementsAre(3));
    EXPECT_THAT(*catalog.candidates("得"), ElementsAre(1, 0));
    EXPECT_THAT(*catalog.candidates("和"), ElementsAre(2));  // three columns: one reading with its space
    EXPECT_EQ(catalog.candidates("中"), nullptr);
    // The index is the position in chars(): 得 comes after 行 and 杭, hence 2.
    EXPECT_EQ(catalog.charIndex("得"), 2u);
    EXPECT_EQ(catalog.charIndex("中"), std::nullopt);

    EXPECT_EQ(catalog.bopomofo(4), "ㄒㄧㄥˊ");
    EXPECT_EQ(catalog.bopomofoDigitForm(1), "ㄉㄜ5");
    // Five labels make 0 to 4 valid, so these are the nearest values on either side. The index is
    // signed, and a negative one must give nullopt too.
    for (const std::ptrdiff_t outside : {-1, 5}) {
        EXPECT_EQ(catalog.bopomofo(outside), std::nullopt);
        EXPECT_EQ(catalog.bopomofoDigitForm(outside), std::nullopt);
    }

    // Empty text is a valid catalog without entries, so even index 0 is out of range.
    const Catalog empty("");
    EXPECT_TRUE(empty.chars().empty());
    EXPECT_TRUE(empty.labels().empty());
    EXPECT_EQ(empty.bopomofo(0), std::nullopt);
}

TEST(MandarinPolyphoneCatalog, CharactersCompareByCanonicalEquivalence) {
    // The two spellings of é form one character that collects the readings of both lines. ˊ (CB
    // 8A) sorts before ˋ (CB 8B), giving the indices 0 and 1.
    const Catalog catalog("e\u0301 ㄝˊ\n\u00e9 ㄝˋ\n");
    EXPECT_THAT(catalog.chars(), ElementsAre("\u00e9"));
    ASSERT_NE(catalog.candidates("e\u0301"), nullptr);
    EXPECT_THAT(*catalog.candidates("\u00e9"), ElementsAre(0, 1));
}

TEST(MandarinPolyphoneCatalog, ToneMarksBecomeDigits) {
    const struct {
        const char* label;
        const char* digits;
    } cases[] = {
        {"ㄒㄧㄥˊ", "ㄒㄧㄥ2"}, {"ㄏㄠˇ", "ㄏㄠ3"}, {"ㄑㄩˋ", "ㄑㄩ4"}, {"ㄉㄜ˙", "ㄉㄜ5"}, {"ㄏㄤ", "ㄏㄤ1"}, {"", ""},
    };
    // A syllable without a mark is first tone and gets a 1 appended, but an empty label stays
    // empty.
    for (const auto& c : cases) EXPECT_EQ(Catalog::toneDigitForm(c.label), c.digits) << c.label;
}

// One bad line refuses the whole catalog, even after a good one. The message quotes that line when
// a column is missing, and just the first column when it holds more than one character.
TEST(MandarinPolyphoneCatalog, MalformedLinesNameTheLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"行 ㄒㄧㄥˊ\n行\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
        {"行行 ㄒㄧㄥˊ\n", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行行'"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT([&] { Catalog catalog(c.text); }, ThrowsKind<Catalog::LoadError>(Kind::malformed, WhatIs(c.message)));
    }
}

TEST(MandarinPolyphoneCatalog, LoadsTheFileAndRefusesOneThatIsNotUtf8) {
    testsupport::TemporaryDirectory folder;
    const auto file = folder.path() / "POLYPHONIC_CHARS.txt";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // load opens the file.
    std::ofstream(file, std::ios::binary) << "行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n";
    EXPECT_THAT(Catalog::load(file).labels(), ElementsAre("ㄏㄤˊ", "ㄒㄧㄥˊ"));

    // E8 A1 are the first two of the three bytes of 行, so the sequence breaks off at the space.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "\xE8\xA1 ㄒㄧㄥˊ\n";
    // Caught by hand because the path and the error code are both inspected; FAIL covers the case
    // where nothing is thrown.
    try {
        Catalog::load(file);
        FAIL() << "a catalog that is not UTF-8 loads";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.path1(), file);
        EXPECT_EQ(error.code(), std::errc::illegal_byte_sequence);
    }
    EXPECT_THROW(Catalog::load(folder.path() / "missing.txt"), std::system_error);
}

}  // namespace
}  // namespace sonwright
