#pragma once
// Writes a weight blob storage file ("weights/weight.bin", storage version 2) blob by blob,
// straight to disk, so that large models never sit in memory twice.
//
//     WeightBlobWriter writer(bundle / "weights" / "weight.bin");
//     const auto offset = writer.add(2, floatBytes);   // code 2 = fp32
//     writer.finish();
//
// Layout: a 64-byte header (blob count, version 2), then per blob a 64-byte metadata record
// (sentinel 0xDEADBEEF, type code, size, data offset, padding bits) followed by its data, each
// record on a 64-byte boundary. add() returns the record's offset: the number a BLOBFILE
// reference names. I/O failures throw std::filesystem::filesystem_error. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

namespace coreml {

class WeightBlobWriter {
public:
    static constexpr std::uint32_t version = 2;
    static constexpr std::uint64_t alignment = 64;

    // Creates (or truncates) the file at `path`.
    explicit WeightBlobWriter(std::filesystem::path path);

    // Appends one blob of blob type `typeCode`; `paddingBits` counts the unused high bits of
    // the last byte of sub-byte data (below 8). Returns the offset of its metadata record.
    std::uint64_t add(std::uint32_t typeCode, std::span<const std::byte> data, std::uint64_t paddingBits = 0);

    // Writes the blob count into the header and closes the file.
    void finish();

    std::uint32_t count() const { return count_; }

private:
    void write(const void* data, std::size_t size);
    [[noreturn]] void fail(const char* what) const;

    std::filesystem::path path_;
    std::ofstream out_;
    std::uint64_t size_ = 0;
    std::uint32_t count_ = 0;
};

}  // namespace coreml
