#pragma once
// Reader of weight blob storage files ("weights/weight.bin", storage version 2).
//
// The file is memory-mapped once; record() checks the 64-byte metadata record at an offset
// (sentinel, data type code, data range inside the file, padding bits) before handing out a
// view of its bytes. Every failure is MilError::Kind::malformedBundle naming the file and the
// offset. Immutable after opening: safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "coreml/mil/ElementType.hpp"

namespace coreml {

struct BlobRecord {
    ElementType type = ElementType::uint8;
    std::span<const std::byte> data;
    std::uint64_t paddingBits = 0;
    std::uint64_t elementCount = 0;
};

class WeightBlobFile {
public:
    static constexpr std::uint32_t sentinel = 0xDEADBEEFu;

    static std::shared_ptr<const WeightBlobFile> open(const std::filesystem::path& path);
    // Over bytes the caller keeps alive (tests and fuzzing).
    static std::shared_ptr<const WeightBlobFile> fromBytes(std::span<const std::byte> bytes, std::string name);

    ~WeightBlobFile();
    WeightBlobFile(const WeightBlobFile&) = delete;
    WeightBlobFile& operator=(const WeightBlobFile&) = delete;

    std::uint32_t count() const { return count_; }
    const std::string& name() const { return name_; }

    // The blob whose metadata record starts at `offset`.
    BlobRecord record(std::uint64_t offset) const;

    // Gives the pages holding `data` (a record's bytes) back to the system once they are
    // decoded; they are read from the file again if touched later. Keeps a model's load from
    // holding its whole weight file in memory besides the decoded weights.
    void dropPages(std::span<const std::byte> data) const;

    // Copies `data` (bytes of a record) to `to`, read from the file rather than through the
    // mapping: reading a large weight once this way costs no page faults and leaves no pages
    // to give back. Safe from many threads at once.
    void copyOut(std::span<const std::byte> data, std::byte* to) const;

    // Offsets of every record, walking the file from the first; checks each on the way.
    std::vector<std::uint64_t> recordOffsets() const;

private:
    WeightBlobFile(std::span<const std::byte> bytes, std::string name, void* mapping, std::size_t mappingSize, int descriptor);
    [[noreturn]] void fail(const std::string& what) const;

    std::span<const std::byte> bytes_;
    std::string name_;
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    int descriptor_ = -1;  // the open file, while the mapping lasts
    std::uint32_t count_ = 0;
};

// Unpacks an LSB-first bit stream of `bits`-wide elements (1–8) into integers, sign-extending
// when `isSigned`.
void unpackBits(std::span<const std::byte> packed, int bits, bool isSigned, std::span<std::int32_t> out);

}  // namespace coreml
