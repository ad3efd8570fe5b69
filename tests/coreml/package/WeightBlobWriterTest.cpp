/*
 * Weight records are written with WeightBlobWriter and read back through WeightBlobFile, so the
 * two must agree on layout, type codes and padding. add() returns the offset by which record()
 * later finds the data, and finish() is called before the file is opened for reading.
 */
#include "coreml/package/WeightBlobWriter.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "coreml/mil/WeightBlobFile.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using coreml::ElementType;
using coreml::WeightBlobFile;
using coreml::WeightBlobWriter;

std::span<const std::byte> bytesOf(const void* data, std::size_t size) {
    return {static_cast<const std::byte*>(data), size};
}

TEST(WeightBlobWriter, WritesAlignedRecordsTheBlobReaderReadsBack) {
    testsupport::TemporaryDirectory dir;
    const auto path = dir / "weight.bin";
    const float floats[] = {1.5f, -2.0f, 0.25f};                  // 12 bytes: the next record needs padding
    const std::uint16_t halves[] = {0x3C00, 0xC100, 0x0000, 0x7C00};  // 8 bytes
    // Elements are packed from the low bits up: 0xE1 holds 1 and then 0xE, which is -2 in four
    // signed bits, and 0x07 holds 7 with its upper half unused.
    const std::uint8_t int4[] = {0xE1, 0x07};                    // [1, -2, 7], 4 bits of padding
    WeightBlobWriter writer(path);
    const auto first = writer.add(2, bytesOf(floats, sizeof floats));
    const auto second = writer.add(1, bytesOf(halves, sizeof halves));
    // The last argument is the number of unused bits, from which the count follows: (16 - 4) / 4 =
    // 3 elements.
    const auto third = writer.add(8, bytesOf(int4, sizeof int4), 4);
    writer.finish();
    // The 64-byte header puts the first record at 64. The later ones start 128 bytes apart,
    // although their data is only 12 and 8 bytes long, because of the alignment.
    EXPECT_EQ(first, 64u);
    EXPECT_EQ(second, 192u);
    EXPECT_EQ(third, 320u);

    const auto file = WeightBlobFile::open(path);
    EXPECT_EQ(file->count(), 3u);
    EXPECT_EQ(file->recordOffsets(), (std::vector<std::uint64_t>{64, 192, 320}));
    const auto a = file->record(first);
    EXPECT_EQ(a.type, ElementType::fp32);
    ASSERT_EQ(a.data.size(), sizeof floats);
    EXPECT_EQ(std::memcmp(a.data.data(), floats, sizeof floats), 0);
    // Tests the address in memory, not just the offset in the file.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data.data()) % 64, 0u) << "data is 64-byte aligned";
    const auto b = file->record(second);
    EXPECT_EQ(b.type, ElementType::fp16);
    EXPECT_EQ(b.elementCount, 4u);
    const auto c = file->record(third);
    EXPECT_EQ(c.type, ElementType::int4);
    EXPECT_EQ(c.paddingBits, 4u);
    EXPECT_EQ(c.elementCount, 3u);
    std::vector<std::int32_t> unpacked(3);
    coreml::unpackBits(c.data, 4, true, unpacked);
    EXPECT_EQ(unpacked, (std::vector<std::int32_t>{1, -2, 7}));
}

TEST(WeightBlobWriter, AnEmptyFileHoldsOnlyTheHeader) {
    testsupport::TemporaryDirectory dir;
    WeightBlobWriter writer(dir / "weight.bin");
    writer.finish();
    EXPECT_EQ(std::filesystem::file_size(dir / "weight.bin"), 64u);
    EXPECT_EQ(WeightBlobFile::open(dir / "weight.bin")->count(), 0u);
}

// The constructor itself must throw, without creating the missing folder, so no add() or finish()
// is needed to see the error.
TEST(WeightBlobWriter, AFolderThatCannotHoldTheFileFailsAsAFileSystemError) {
    testsupport::TemporaryDirectory dir;
    EXPECT_THROW(WeightBlobWriter(dir / "absent" / "weight.bin"), std::filesystem::filesystem_error);
}

}  // namespace
