/*
 * Checks the reader for weight files: the packing of small integer types, the walk over all
 * records, and the errors for damaged or missing files. A BundleWriter produces the bytes and
 * knows each record's offset, so the tests read back known values or change single bytes first.
 * The reader is opened either over bytes in memory or from a path, and the last test expects the
 * same data from both.
 */
#include "coreml/mil/WeightBlobFile.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "coreml/mil/MilError.hpp"
#include "support/BundleWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using coreml::ElementType;
using coreml::MilError;
using coreml::WeightBlobFile;
using testing::AllOf;
using testing::HasSubstr;
using testing::ThrowsMessage;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// Returns a view without copying, so the vector must outlive the span and whatever still reads
// through it.
std::span<const std::byte> bytesOf(const std::vector<std::uint8_t>& v) {
    return std::as_bytes(std::span(v.data(), v.size()));
}

TEST(WeightBlobFile, ReadsRecordsOfEveryTypeAndWalksTheFile) {
    testsupport::BundleWriter writer;
    writer.addWeight("a", "fp16", {3}, {1, -2, 0.5});
    writer.addWeight("b", "int4", {3}, {1, -2, 7});
    writer.addWeight("c", "uint3", {3}, {5, 3, 7});
    writer.addWeight("d", "uint1", {5}, {0, 0, 1, 1, 0});
    writer.addWeight("e", "uint6", {4}, {63, 1, 32, 17});
    writer.addWeight("f", "fp32", {2}, {1.5, -4});
    const auto file = WeightBlobFile::fromBytes(bytesOf(writer.weightBytes()), "weight.bin");
    EXPECT_EQ(file->count(), 6u);
    const auto offsets = file->recordOffsets();
    ASSERT_EQ(offsets.size(), 6u);
    EXPECT_EQ(offsets[0], 64u);
    const auto b = file->record(writer.recordOffset("b"));
    EXPECT_EQ(b.type, ElementType::int4);
    ASSERT_EQ(b.data.size(), 2u);
    // The first element takes the low bits: 1 fills the low half of the byte, and -2, which is E
    // in four bits, the high half.
    EXPECT_EQ(static_cast<int>(b.data[0]), 0xE1);  // int4 [1, -2, 7] → E1 07, padding 4
    EXPECT_EQ(static_cast<int>(b.data[1]), 0x07);
    EXPECT_EQ(b.paddingBits, 4u);
    EXPECT_EQ(b.elementCount, 3u);
    const auto c = file->record(writer.recordOffset("c"));
    // 5 + (3 << 3) + (7 << 6) = 0x1DD. The 9 bits need two bytes, which leaves 7 of 16 unused.
    EXPECT_EQ(static_cast<int>(c.data[0]), 0xDD);  // uint3 [5, 3, 7] → DD 01, padding 7
    EXPECT_EQ(static_cast<int>(c.data[1]), 0x01);
    EXPECT_EQ(c.paddingBits, 7u);
    const auto d = file->record(writer.recordOffset("d"));
    // The ones at positions 2 and 3 give 4 + 8 = 0x0C.
    EXPECT_EQ(static_cast<int>(d.data[0]), 0x0C);
    EXPECT_EQ(d.elementCount, 5u);
    std::int32_t unpacked[4];
    const auto e = file->record(writer.recordOffset("e"));
    // Four 6-bit values fill three bytes, so elements cross byte boundaries here.
    coreml::unpackBits(e.data, 6, false, unpacked);
    EXPECT_EQ(std::vector<std::int32_t>(unpacked, unpacked + 4), (std::vector<std::int32_t>{63, 1, 32, 17}));
    std::int32_t signedValues[3];
    // The third argument asks for sign extension; without it the stored E would come out as 14
    // instead of -2. The array has room for three values, so the padding is not unpacked.
    coreml::unpackBits(b.data, 4, true, signedValues);
    EXPECT_EQ(std::vector<std::int32_t>(signedValues, signedValues + 3), (std::vector<std::int32_t>{1, -2, 7}));
    for (std::uint64_t offset : offsets) EXPECT_EQ(offset % 64, 0u);
}

TEST(WeightBlobFile, RejectsDamagedFilesNamingTheCause) {
    testsupport::BundleWriter writer;
    writer.addWeight("a", "fp32", {16}, std::vector<double>(16, 1.0));
    const std::uint64_t at = writer.recordOffset("a");
    // Works on a fresh copy each time, so the damage of one case does not reach the next.
    const auto corrupt = [&](auto&& change) {
        std::vector<std::uint8_t> bytes = writer.weightBytes();
        change(bytes);
        return bytes;
    };
    // The changes show the record layout: sentinel at byte 0, type code at 4, size at 8. A size of
    // 63 is not a multiple of the 4 bytes of an fp32. With all size bytes at 0xFF, adding the
    // offset would overflow 64 bits, yet the error must still be "past the end".
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t offset;
        const char* message;
    } cases[] = {
        {"bad sentinel", corrupt([&](auto& b) { b[at] = 0; }), at, "sentinel"},
        {"truncated data", corrupt([&](auto& b) { b.resize(b.size() - 8); }), at, "past the end"},
        {"record past the end", writer.weightBytes(), 4096, "outside the file"},
        {"record inside the header", writer.weightBytes(), 0, "outside the file"},
        {"unknown type code", corrupt([&](auto& b) { b[at + 4] = 99; }), at, "type code 99"},
        {"partial element", corrupt([&](auto& b) { b[at + 8] = 63; }), at, "whole number"},
        {"huge size", corrupt([&](auto& b) { std::memset(&b[at + 8], 0xFF, 8); }), at, "past the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(
            [&] {
                const auto file = WeightBlobFile::fromBytes(bytesOf(c.bytes), "weight.bin");
                file->record(c.offset);
            },
            ThrowsKind<MilError>(MilError::Kind::malformedBundle,
                                 WhatIs(AllOf(HasSubstr(c.message), HasSubstr("weight.bin")))));
    }
    // Offset 0 plus size 64 ends the data no later than the record itself starts, so a walk that
    // continued from there would not move forward.
    std::vector<std::uint8_t> backwards = writer.weightBytes();
    std::memset(&backwards[at + 16], 0, 8);  // data "at offset 0", before its own record
    backwards[at + 8] = 64;
    std::memset(&backwards[at + 9], 0, 7);
    EXPECT_THAT([&] { WeightBlobFile::fromBytes(bytesOf(backwards), "weight.bin")->recordOffsets(); },
                ThrowsMessage<MilError>(HasSubstr("does not advance")));
    std::vector<std::uint8_t> version1 = writer.weightBytes();
    version1[4] = 1;
    EXPECT_THROW(WeightBlobFile::fromBytes(bytesOf(version1), "weight.bin"), MilError);
    // Ten bytes are fewer than the 64 that come before the first record.
    EXPECT_THROW(WeightBlobFile::fromBytes(bytesOf(std::vector<std::uint8_t>(10)), "weight.bin"), MilError);
}

TEST(WeightBlobFile, MapsARealFileAndReportsAMissingOne) {
    testsupport::TemporaryDirectory dir;
    testsupport::BundleWriter writer;
    writer.addWeight("a", "int8", {4}, {-1, 2, -3, 4});
    const auto path = dir / "weight.bin";
    dir.writeFile("weight.bin", std::string(writer.weightBytes().begin(), writer.weightBytes().end()));
    const auto file = WeightBlobFile::open(path);
    const auto record = file->record(64);
    EXPECT_EQ(static_cast<std::int8_t>(record.data[2]), -3);
    // Bytes copied out of the file equal those of the mapping, for an opened file and for one
    // over bytes in memory alike.
    const auto inMemory = WeightBlobFile::fromBytes(bytesOf(writer.weightBytes()), "weight.bin");
    for (const auto& source : {file, inMemory}) {
        // Starts at the second element, so a copy that ignored the start of the span would return
        // -1 first.
        const auto data = source->record(64).data.subspan(1, 3);
        std::byte copied[3] = {};
        source->copyOut(data, copied);
        EXPECT_EQ(static_cast<std::int8_t>(copied[0]), 2);
        EXPECT_EQ(static_cast<std::int8_t>(copied[1]), -3);
        EXPECT_EQ(static_cast<std::int8_t>(copied[2]), 4);
    }
    // A file that cannot be found is reported with the same kind of error as a damaged one, and
    // the message must name it.
    EXPECT_THAT([&] { WeightBlobFile::open(dir / "missing.bin"); },
                ThrowsKind<MilError>(MilError::Kind::malformedBundle, WhatIs(HasSubstr("missing.bin"))));
}

}  // namespace
