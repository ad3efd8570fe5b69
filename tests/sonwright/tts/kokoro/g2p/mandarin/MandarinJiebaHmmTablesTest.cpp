/*
 * Exercises the conversion between three binary images and tables of doubles in both directions,
 * together with the refusal of malformed images and loading from a folder. Small helpers build the
 * images from little-endian four-byte units, so a test states its input in the layout that the
 * parser reads. Bad sizes and bad code points surface as a LoadError whose kind, message or
 * location is matched, while a missing file surfaces as std::system_error. Encoding is checked
 * against hand-built bytes and by parsing its output again.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinJiebaHmmTables.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyMandarinAssets.hpp"

namespace sonwright {
namespace {

using testsupport::asBytes;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Row = MandarinJiebaHmmTables::Row;
using LoadError = MandarinJiebaHmmTables::LoadError;

std::string u32(std::uint32_t value) { return testsupport::littleEndianBytes(value, 4); }

// Copies the bit pattern and not the numeric value: converting -0.5f to an integer would lose it,
// and infinity has no integer value at all.
std::string f32(float value) { return u32(std::bit_cast<std::uint32_t>(value)); }

// Gives 20 bytes: a four-byte code point, then four floats in the order of Row's elements. The
// code point is not checked here, which lets the tests build records for surrogates and for values
// above U+10FFFF.
std::string emitRecord(std::uint32_t codePoint, float begin, float middle = 0, float end = 0, float single = 0) {
    return u32(codePoint) + f32(begin) + f32(middle) + f32(end) + f32(single);
}

// Images of exactly the accepted size, four floats for start and four by four for trans, used
// where a test is about another table.
const std::string zeros16(16, '\0');
const std::string zeros64(64, '\0');

TEST(MandarinJiebaHmmTables, ParsesTheThreeImagesWideningFloats) {
    // These fractions are exact in binary, so the widened doubles can be compared with plain
    // literals; a value such as 0.1f would not equal 0.1.
    std::string start = f32(-0.5f) + f32(-std::numeric_limits<float>::infinity()) + f32(-1.25f) + f32(-2.0f);
    std::string trans;
    // Element i holds -i, which shows the row-major order: row 2, column 3 is element 2 * 4 + 3 =
    // 11, hence -11.
    for (int i = 0; i < 16; ++i) trans += f32(static_cast<float>(-i));
    // U+10FFFF is the highest code point there is, so this record pins the accepted upper bound.
    const std::string emit = emitRecord(U'天', -1.5f, -2.5f, -3.5f, -4.5f) + emitRecord(0x10FFFF, 1);
    const MandarinJiebaHmmTables tables(asBytes(start), asBytes(trans), asBytes(emit));
    EXPECT_EQ(tables.start()[0], -0.5);
    EXPECT_EQ(tables.start()[1], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(tables.trans()[2][3], -11.0);
    EXPECT_EQ(tables.emit().at("天"), (Row{-1.5, -2.5, -3.5, -4.5}));
    EXPECT_EQ(tables.emit().at("\U0010FFFF")[0], 1.0);

    // Zero bytes are a whole number of emit records, so an empty emit image is valid, unlike an
    // empty start image.
    const MandarinJiebaHmmTables empty(asBytes(zeros16), asBytes(zeros64), {});
    EXPECT_TRUE(empty.emit().empty());
}

TEST(MandarinJiebaHmmTables, RefusesWrongSizesAndCodePointsThatAreNoScalars) {
    const auto wrongSize = [](const char* name, std::size_t expected, std::size_t actual) {
        return ThrowsKind<LoadError>(
            LoadError::Kind::wrongSize, ErrorProperty(&LoadError::expected, expected), ErrorProperty(&LoadError::actual, actual),
            WhatIs(testing::StrEq("Jieba HMM table " + std::string(name) + " has size " + std::to_string(actual) +
                                  " bytes, expected " + std::to_string(expected))));
    };
    // A code point that is no scalar value is reported with this same kind; the message text is
    // what tells the two causes apart.
    const auto truncated = [](const std::string& text) {
        return ThrowsKind<LoadError>(LoadError::Kind::truncated,
                                     WhatIs(testing::StrEq("Jieba HMM table " + text + " is truncated")));
    };
    // The strings are captured by value because the matcher runs the returned callable after parse
    // has returned and its parameters are gone.
    const auto parse = [](std::string start, std::string trans, std::string emit) {
        return [=] { MandarinJiebaHmmTables(asBytes(start), asBytes(trans), asBytes(emit)); };
    };
    EXPECT_THAT(parse(std::string(15, '\0'), zeros64, ""), wrongSize("start", 16, 15));
    EXPECT_THAT(parse(std::string(17, '\0'), zeros64, ""), wrongSize("start", 16, 17));
    EXPECT_THAT(parse(zeros16, std::string(60, '\0'), ""), wrongSize("trans", 64, 60));
    // The start image is checked first.
    EXPECT_THAT(parse("", "", "x"), wrongSize("start", 16, 0));
    // One full record of 20 bytes plus one stray byte.
    EXPECT_THAT(parse(zeros16, zeros64, std::string(21, '\0')), truncated("emit (size not a multiple of 20)"));
    // A valid first record does not rescue the table. U+D800 and U+DFFF are the two ends of the
    // surrogate range, and 0x110000 is the first value past the last code point.
    EXPECT_THAT(parse(zeros16, zeros64, emitRecord(U'a', 0) + emitRecord(0xD800, 0)), truncated("emit codepoint U+D800"));
    EXPECT_THAT(parse(zeros16, zeros64, emitRecord(0xDFFF, 0)), truncated("emit codepoint U+DFFF"));
    EXPECT_THAT(parse(zeros16, zeros64, emitRecord(0x110000, 0)), truncated("emit codepoint U+110000"));
    EXPECT_THAT(parse(zeros16, zeros64, emitRecord(0xFFFFFFFF, 0)), truncated("emit codepoint U+FFFFFFFF"));
}

TEST(MandarinJiebaHmmTables, EncodedImagesAreSortedDeduplicatedAndReadBack) {
    // Four records hold three distinct characters, so 3 * 20 = 60 bytes are written back, ordered
    // a (U+0061), 今 (U+4ECA), 气 (U+6C14).
    const std::string emit = emitRecord(U'气', 1) + emitRecord(U'a', 2) + emitRecord(U'气', 3) + emitRecord(U'今', 4);
    const MandarinJiebaHmmTables parsed(asBytes(zeros16), asBytes(zeros64), asBytes(emit));
    EXPECT_EQ(parsed.emit().at("气")[0], 3.0);  // the later record wins

    const auto images = parsed.encoded();
    EXPECT_EQ(images.start.size(), 16u);
    EXPECT_EQ(images.trans.size(), 64u);
    ASSERT_EQ(images.emit.size(), 60u);
    const std::string written(reinterpret_cast<const char*>(images.emit.data()), images.emit.size());
    EXPECT_EQ(written, emitRecord(U'a', 2) + emitRecord(U'今', 4) + emitRecord(U'气', 3));

    // Values are narrowed to floats; parsing the images gives the same tables back.
    const MandarinJiebaHmmTables made(Row{0.1, -std::numeric_limits<double>::infinity(), 0, -3.14e38},
                                      {{Row{1, 2, 3, 4}, Row{5, 6, 7, 8}, Row{9, 10, 11, 12}, Row{13, 14, 15, 16}}},
                                      {{"今", Row{-1, -2, -3, -4}}});
    const auto again = made.encoded();
    const MandarinJiebaHmmTables reread(again.start, again.trans, again.emit);
    // The double 0.1 does not survive the narrowing, so the expected value takes the same detour
    // through float. -3.14e38 is still within float range and stays finite.
    EXPECT_EQ(reread.start()[0], static_cast<double>(0.1f));
    EXPECT_EQ(reread.start()[1], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(reread.start()[3], static_cast<double>(-3.14e38f));
    // Small whole numbers are exact as floats, so these tables can be compared whole.
    EXPECT_EQ(reread.trans(), made.trans());
    EXPECT_EQ(reread.emit(), made.emit());
}

TEST(MandarinJiebaHmmTables, LoadReadsTheThreeFilesOfAFolder) {
    testsupport::TemporaryDirectory dir;
    testsupport::TinyMandarinAssets::write(dir.path());
    const auto tables = MandarinJiebaHmmTables::load(dir.path());
    EXPECT_EQ(tables.emit(), testsupport::TinyMandarinAssets::hmmTables().emit());

    // A broken table names its file; the files stay as they were.
    const std::string shortTrans(60, '\0');
    dir.writeFile("jieba_hmm_trans.bin", shortTrans);
    EXPECT_THAT([&] { MandarinJiebaHmmTables::load(dir.path()); },
                ThrowsKind<LoadError>(LoadError::Kind::wrongSize,
                                      ErrorProperty(&LoadError::location, dir / "jieba_hmm_trans.bin")));
    // The emit image is broken and trans gets its full size back, which leaves emit as the table
    // at fault.
    dir.writeFile("jieba_hmm_emit.bin", std::string(21, '\0'));
    dir.writeFile("jieba_hmm_trans.bin", zeros64);
    EXPECT_THAT([&] { MandarinJiebaHmmTables::load(dir.path()); },
                ThrowsKind<LoadError>(LoadError::Kind::truncated,
                                      ErrorProperty(&LoadError::location, dir / "jieba_hmm_emit.bin")));
    EXPECT_EQ(testsupport::readFile(dir / "jieba_hmm_emit.bin"), std::string(21, '\0'));

    std::filesystem::remove(dir / "jieba_hmm_trans.bin");
    EXPECT_THROW(MandarinJiebaHmmTables::load(dir.path()), std::system_error);
}

}  // namespace
}  // namespace sonwright
