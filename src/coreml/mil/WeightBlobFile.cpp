/*
 * Hands out bounds-checked views of the blobs in a weight file and offers ways to read them.
 * open() maps a file and fromBytes() wraps memory the caller owns; both go through the private
 * constructor, which checks the header length and version. An offset, for example one from
 * recordOffsets(), goes to record(), whose span can be read directly or with copyOut() and later
 * released with dropPages(). unpackBits() stands apart and widens packed elements of up to 8 bits.
 * Spans from an opened file point into its mapping, so they must not outlive the WeightBlobFile.
 */
#include "coreml/mil/WeightBlobFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coreml/mil/MilError.hpp"

namespace coreml {
namespace {

// record() accepts offsets of any alignment, so a field may sit at an address unsuitable for a
// direct load of T; copying its bytes avoids that.
template <typename T>
T readLittle(const std::byte* p) {
    T value{};
    std::memcpy(&value, p, sizeof(T));  // the format and every supported host are little-endian
    return value;
}

constexpr std::uint64_t headerSize = 64;
constexpr std::uint64_t recordSize = 64;

}  // namespace

// The length test must come first, since the two reads after it touch the first 8 bytes. When this
// throws, the destructor does not run, so the caller still owns the mapping and the descriptor.
WeightBlobFile::WeightBlobFile(std::span<const std::byte> bytes, std::string name, void* mapping,
                               std::size_t mappingSize, int descriptor)
    : bytes_(bytes), name_(std::move(name)), mapping_(mapping), mappingSize_(mappingSize), descriptor_(descriptor) {
    if (bytes_.size() < headerSize) fail("file of " + std::to_string(bytes_.size()) + " bytes is shorter than its header");
    count_ = readLittle<std::uint32_t>(bytes_.data());
    const auto version = readLittle<std::uint32_t>(bytes_.data() + 4);
    if (version != 2) fail("storage version " + std::to_string(version) + " is not 2");
}

// fromBytes() passes a null mapping and descriptor -1, so the caller's memory is left alone.
WeightBlobFile::~WeightBlobFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::shared_ptr<const WeightBlobFile> WeightBlobFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw MilError(MilError::Kind::malformedBundle,
                       "weight file '" + path.string() + "' cannot be opened: " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw MilError(MilError::Kind::malformedBundle, "weight file '" + path.string() + "' is not a regular file");
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapping = nullptr;
    // mmap refuses a length of zero. An empty file keeps the null mapping and is then rejected by
    // the constructor as shorter than its header.
    if (size > 0) {
        mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping == MAP_FAILED) {
            ::close(fd);
            throw MilError(MilError::Kind::malformedBundle, "weight file '" + path.string() + "' cannot be mapped");
        }
    }
    std::span<const std::byte> bytes(static_cast<const std::byte*>(mapping), size);
    try {
        return std::shared_ptr<const WeightBlobFile>(new WeightBlobFile(bytes, path.string(), mapping, size, fd));
    } catch (...) {
        // A throwing constructor leaves no object whose destructor could release these.
        if (mapping != nullptr) ::munmap(mapping, size);
        ::close(fd);
        throw;
    }
}

std::shared_ptr<const WeightBlobFile> WeightBlobFile::fromBytes(std::span<const std::byte> bytes, std::string name) {
    return std::shared_ptr<const WeightBlobFile>(new WeightBlobFile(bytes, std::move(name), nullptr, 0, -1));
}

void WeightBlobFile::fail(const std::string& what) const {
    throw MilError(MilError::Kind::malformedBundle, "weight file '" + name_ + "': " + what);
}

BlobRecord WeightBlobFile::record(std::uint64_t offset) const {
    const std::string at = " (record at offset " + std::to_string(offset) + ")";
    // Subtracting instead of computing offset + recordSize keeps a huge offset from wrapping past
    // the test, and the middle condition keeps the subtraction itself from wrapping. In a 200-byte
    // file, offset 136 is the last one accepted.
    if (offset < headerSize || offset > bytes_.size() || bytes_.size() - offset < recordSize)
        fail("record offset lies outside the file" + at);
    const std::byte* r = bytes_.data() + offset;
    if (readLittle<std::uint32_t>(r) != sentinel) fail("bad sentinel" + at);
    const auto code = readLittle<std::uint32_t>(r + 4);
    const auto size = readLittle<std::uint64_t>(r + 8);
    const auto dataOffset = readLittle<std::uint64_t>(r + 16);
    const auto padding = readLittle<std::uint64_t>(r + 24);
    const auto type = elementTypeFromBlobCode(code);
    if (!type) {
        // Codes 16 and 17 are recognised but have no element type here, so they are reported as
        // unsupported; other unmapped codes mean a malformed file.
        throw MilError(code == 16 || code == 17 ? MilError::Kind::unsupportedOperation : MilError::Kind::malformedBundle,
                       "weight file '" + name_ + "': data type code " + std::to_string(code) +
                           (code == 16 || code == 17 ? " (8-bit float) is not supported" : " is unknown") + at);
    }
    if (dataOffset > bytes_.size() || size > bytes_.size() - dataOffset) fail("data runs past the end of the file" + at);
    // Tests whether two half-open ranges meet. For a record at 64, data may start at 128 but not
    // at 100. Data lying wholly before the record, such as bytes 0 to 64, passes here and is
    // refused only by the walk in recordOffsets().
    if (dataOffset < offset + recordSize && dataOffset + size > offset) fail("data overlaps its record" + at);
    BlobRecord result;
    result.type = *type;
    result.data = bytes_.subspan(static_cast<std::size_t>(dataOffset), static_cast<std::size_t>(size));
    result.paddingBits = padding;
    const int bits = bitWidth(*type);
    if (bits % 8 == 0) {
        if (padding != 0) fail("padding bits on a whole-byte type" + at);
        if (size % static_cast<std::uint64_t>(bits / 8) != 0) fail("size is not a whole number of elements" + at);
        result.elementCount = size / static_cast<std::uint64_t>(bits / 8);
    } else {
        // Padding fills the unused end of the last byte, so it stays below 8. Three bytes of a
        // 4-bit type with 4 padding bits hold (24 - 4) / 4 = 5 elements.
        if (padding >= 8 || padding > size * 8) fail("padding of " + std::to_string(padding) + " bits" + at);
        const std::uint64_t usedBits = size * 8 - padding;
        if (usedBits % static_cast<std::uint64_t>(bits) != 0) fail("bit length is not a whole number of elements" + at);
        result.elementCount = usedBits / static_cast<std::uint64_t>(bits);
    }
    return result;
}

void WeightBlobFile::dropPages(std::span<const std::byte> data) const {
    if (mapping_ == nullptr || data.empty()) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down, so a page shared with neighbouring data is kept. With
    // 4096-byte pages, data at file bytes 5000 to 13000 releases only 8192 to 12288, and data that
    // covers no whole page releases nothing.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data.data()) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data.data()) + data.size()) / page * page;
    const auto first = reinterpret_cast<std::uintptr_t>(mapping_);
    if (end <= begin || begin < first || end > first + mappingSize_) return;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void WeightBlobFile::copyOut(std::span<const std::byte> data, std::byte* to) const {
    std::size_t done = 0;
    if (descriptor_ >= 0 && data.data() >= bytes_.data() && data.data() + data.size() <= bytes_.data() + bytes_.size()) {
        const auto offset = static_cast<off_t>(data.data() - bytes_.data());
        // pread may return less than asked, hence the loop. It takes an explicit offset and leaves
        // the descriptor's position alone, so concurrent copies do not disturb each other.
        while (done < data.size()) {
            const ssize_t got = ::pread(descriptor_, to + done, data.size() - done, offset + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // the rest through the mapping
            done += static_cast<std::size_t>(got);
        }
    }
    // Also does the whole copy when there is no descriptor or `data` lies outside this file's
    // bytes.
    if (done < data.size()) std::memcpy(to + done, data.data() + done, data.size() - done);
}

std::vector<std::uint64_t> WeightBlobFile::recordOffsets() const {
    std::vector<std::uint64_t> offsets;
    std::uint64_t offset = headerSize;
    // count_ comes unchecked from the header. If it is too high, record() throws once the walk
    // reaches an offset without a valid record.
    for (std::uint32_t k = 0; k < count_; ++k) {
        const BlobRecord blob = record(offset);
        offsets.push_back(offset);
        const auto end = static_cast<std::uint64_t>(blob.data.data() - bytes_.data()) + blob.data.size();
        // The next record starts at the first multiple of 64 at or after the data's end: data
        // ending at 130 puts it at 192.
        const std::uint64_t next = (end + 63) / 64 * 64;
        // Data placed before its record would make the walk go round in circles.
        if (next <= offset) fail("record at offset " + std::to_string(offset) + " does not advance through the file");
        offset = next;
    }
    return offsets;
}

// Element i starts at bit i * bits, counted from the lowest bit of the first byte. `out` decides
// how many elements are read; bits left over in `packed` are ignored.
void unpackBits(std::span<const std::byte> packed, int bits, bool isSigned, std::span<std::int32_t> out) {
    const std::uint64_t totalBits = static_cast<std::uint64_t>(packed.size()) * 8;
    const std::uint32_t mask = (1u << bits) - 1u;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint64_t bit = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits);
        if (bit + static_cast<std::uint64_t>(bits) > totalBits) {
            throw MilError(MilError::Kind::malformedBundle, "packed data holds fewer elements than its shape");
        }
        const std::size_t byte = static_cast<std::size_t>(bit / 8);
        const unsigned shift = static_cast<unsigned>(bit % 8);
        std::uint32_t word = static_cast<std::uint32_t>(packed[byte]);
        // An element of at most 8 bits touches at most two bytes. With 3-bit elements, number 2
        // starts at bit 6 and takes two bits from byte 0 and one from byte 1. The guard avoids
        // reading past the end when the element lies in the last byte.
        if (byte + 1 < packed.size()) word |= static_cast<std::uint32_t>(packed[byte + 1]) << 8;
        std::uint32_t value = (word >> shift) & mask;
        // Fills the bits above the element with ones when its top bit is set: the 4-bit value 14
        // becomes -2.
        if (isSigned && (value & (1u << (bits - 1))) != 0) value |= ~mask;
        out[i] = static_cast<std::int32_t>(value);
    }
}

}  // namespace coreml
