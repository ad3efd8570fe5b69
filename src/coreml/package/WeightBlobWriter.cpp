/*
 * Streams blobs to a file, tracking the written length in size_ so that record offsets come from
 * arithmetic, not from asking the stream. The constructor writes a header whose count is zero, add
 * appends records, and finish must come last to fill in the count and close the file; destroying
 * the writer does not fill it in.
 */
#include "coreml/package/WeightBlobWriter.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <system_error>

namespace coreml {
namespace {

template <typename T>
void putLittle(std::byte* at, T value) {
    static_assert(std::endian::native == std::endian::little, "the model formats are little-endian");
    std::memcpy(at, &value, sizeof(T));
}

}  // namespace

WeightBlobWriter::WeightBlobWriter(std::filesystem::path path) : path_(std::move(path)) {
    out_.open(path_, std::ios::binary | std::ios::trunc);
    if (!out_) fail("cannot create weight file");
    std::array<std::byte, alignment> header{};
    putLittle<std::uint32_t>(header.data() + 4, version);
    write(header.data(), header.size());
}

void WeightBlobWriter::fail(const char* what) const {
    throw std::filesystem::filesystem_error(what, path_, std::make_error_code(std::errc::io_error));
}

void WeightBlobWriter::write(const void* data, std::size_t size) {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out_) fail("cannot write weight file");
    size_ += size;
}

std::uint64_t WeightBlobWriter::add(std::uint32_t typeCode, std::span<const std::byte> data, std::uint64_t paddingBits) {
    static constexpr std::array<std::byte, alignment> zeros{};
    // Rounds up to a multiple of 64: after a 10-byte blob at 128 the size is 138, so the next
    // record starts at 192, after 54 zero bytes.
    const std::uint64_t record = (size_ + alignment - 1) / alignment * alignment;
    write(zeros.data(), static_cast<std::size_t>(record - size_));
    std::array<std::byte, alignment> metadata{};
    putLittle<std::uint32_t>(metadata.data(), 0xDEADBEEFu);
    putLittle<std::uint32_t>(metadata.data() + 4, typeCode);
    putLittle<std::uint64_t>(metadata.data() + 8, data.size());
    putLittle<std::uint64_t>(metadata.data() + 16, record + alignment);
    putLittle<std::uint64_t>(metadata.data() + 24, paddingBits);
    write(metadata.data(), metadata.size());
    write(data.data(), data.size());
    ++count_;
    return record;
}

void WeightBlobWriter::finish() {
    std::array<std::byte, 4> count{};
    putLittle<std::uint32_t>(count.data(), count_);
    // Overwrites the first four bytes only; the version at byte 4 stays as the constructor wrote
    // it.
    out_.seekp(0);
    write(count.data(), count.size());
    out_.close();
    // Closing flushes buffered data, so a full disk may show up only here.
    if (out_.fail()) fail("cannot close weight file");
}

}  // namespace coreml
