/*
 * Walks protobuf-encoded bytes in place, turning each tag into a current field and wire type and
 * then decoding that field's payload on request. The cursor at_ moves forward only, through
 * readVarint and take, which check the bounds before reading. After next returns true, the caller
 * has to consume the payload with one typed read, append call or skip, because next takes whatever
 * byte follows as a tag. Nested messages get readers of their own over a subrange, and the parent
 * already stands past them.
 */
#include "coreml/package/ProtobufReader.hpp"

#include <bit>
#include <cstring>

#include "coreml/MLModelError.hpp"

namespace coreml {
namespace {

const char* wireTypeName(ProtobufReader::WireType type) {
    switch (type) {
        case ProtobufReader::WireType::varint: return "varint";
        case ProtobufReader::WireType::fixed64: return "64-bit";
        case ProtobufReader::WireType::lengthDelimited: return "length-delimited";
        case ProtobufReader::WireType::fixed32: return "32-bit";
    }
    return "unknown";
}

template <typename T>
T readLittle(const std::byte* p) {
    // The payload can start at any byte offset, so it is copied out; reading through a cast
    // pointer could be misaligned.
    T value;
    std::memcpy(&value, p, sizeof(T));
    static_assert(std::endian::native == std::endian::little, "the model formats are little-endian");
    return value;
}

}  // namespace

ProtobufReader::ProtobufReader(std::span<const std::byte> bytes, std::string source)
    : ProtobufReader(bytes, std::move(source), 0) {}

ProtobufReader::ProtobufReader(std::span<const std::byte> bytes, std::string source, std::size_t base)
    : bytes_(bytes), source_(std::move(source)), base_(base) {}

void ProtobufReader::fail(const std::string& what) const {
    throw MLModelError(MLModelError::Kind::malformedBundle,
                       "'" + source_ + "' is not a valid model specification: " + what + " at byte " +
                           std::to_string(position()));
}

// Seven payload bits per byte, lowest group first, the high bit meaning that more follow: 0xAC
// 0x02 gives 0x2C + (2 << 7) = 300.
std::uint64_t ProtobufReader::readVarint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at_ >= bytes_.size()) fail("truncated varint");
        const auto byte = static_cast<std::uint8_t>(bytes_[at_++]);
        value |= static_cast<std::uint64_t>(byte & 0x7Fu) << shift;
        if ((byte & 0x80u) == 0) return value;
    }
    fail("varint longer than ten bytes");
}

std::span<const std::byte> ProtobufReader::take(std::size_t count) {
    // Compared with the bytes left, since at_ + count could wrap for a huge count; at_ never
    // exceeds the size, so the subtraction cannot.
    if (count > bytes_.size() - at_) fail("field runs past the end of its message");
    const auto result = bytes_.subspan(at_, count);
    at_ += count;
    return result;
}

bool ProtobufReader::next() {
    if (at_ >= bytes_.size()) return false;
    const std::uint64_t tag = readVarint();
    // The low three bits are the wire type, the rest the field number: tag 0x1A (26) is field 3,
    // length-delimited.
    const auto type = static_cast<std::uint32_t>(tag & 7u);
    const std::uint64_t number = tag >> 3;
    if (number == 0 || number > 0x1FFFFFFFu) fail("field number " + std::to_string(number));
    // Refusing 3, 4, 6 and 7 keeps the cast below within the enum, so the switch in skip has a
    // case for whatever arrives.
    if (type != 0 && type != 1 && type != 2 && type != 5) fail("unsupported wire type " + std::to_string(type));
    field_ = static_cast<std::uint32_t>(number);
    wireType_ = static_cast<WireType>(type);
    return true;
}

void ProtobufReader::expect(WireType type) {
    if (wireType_ != type) {
        fail(std::string("field ") + std::to_string(field_) + " is " + wireTypeName(wireType_) + ", expected " +
             wireTypeName(type));
    }
}

std::uint64_t ProtobufReader::varint() {
    expect(WireType::varint);
    return readVarint();
}

std::uint32_t ProtobufReader::fixed32() {
    expect(WireType::fixed32);
    return readLittle<std::uint32_t>(take(4).data());
}

std::uint64_t ProtobufReader::fixed64() {
    expect(WireType::fixed64);
    return readLittle<std::uint64_t>(take(8).data());
}

float ProtobufReader::float32() { return std::bit_cast<float>(fixed32()); }

double ProtobufReader::float64() { return std::bit_cast<double>(fixed64()); }

std::span<const std::byte> ProtobufReader::bytes() {
    expect(WireType::lengthDelimited);
    const std::uint64_t length = readVarint();
    // Compared at 64 bits, before the narrowing cast, and with the field number that take cannot
    // report.
    if (length > bytes_.size() - at_) fail("field " + std::to_string(field_) + " runs past the end of its message");
    return take(static_cast<std::size_t>(length));
}

std::string ProtobufReader::string() {
    const auto data = bytes();
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

ProtobufReader ProtobufReader::message() {
    expect(WireType::lengthDelimited);
    const std::uint64_t length = readVarint();
    const std::size_t start = at_;
    if (length > bytes_.size() - at_) fail("field " + std::to_string(field_) + " runs past the end of its message");
    take(static_cast<std::size_t>(length));
    // The new base adds the payload's start, so errors inside report offsets in the outermost
    // message: for a payload at byte 2, a nested cursor of 3 reports byte 5.
    return ProtobufReader(bytes_.subspan(start, static_cast<std::size_t>(length)), source_, base_ + start);
}

void ProtobufReader::skip() {
    switch (wireType_) {
        case WireType::varint: readVarint(); return;
        case WireType::fixed64: take(8); return;
        case WireType::fixed32: take(4); return;
        case WireType::lengthDelimited: bytes(); return;
    }
}

void ProtobufReader::appendVarints(std::vector<std::uint64_t>& out) {
    // varint still checks the type, so a fixed-width field fails here.
    if (wireType_ != WireType::lengthDelimited) {
        out.push_back(varint());
        return;
    }
    ProtobufReader packed = message();
    while (packed.at_ < packed.bytes_.size()) out.push_back(packed.readVarint());
}

void ProtobufReader::appendFloats(std::vector<float>& out) {
    if (wireType_ != WireType::lengthDelimited) {
        out.push_back(float32());
        return;
    }
    const auto data = bytes();
    // Checked before the loop, so a partial last element throws with out unchanged.
    if (data.size() % 4 != 0) fail("packed floats of " + std::to_string(data.size()) + " bytes");
    for (std::size_t k = 0; k < data.size(); k += 4) out.push_back(std::bit_cast<float>(readLittle<std::uint32_t>(data.data() + k)));
}

void ProtobufReader::appendDoubles(std::vector<double>& out) {
    if (wireType_ != WireType::lengthDelimited) {
        out.push_back(float64());
        return;
    }
    const auto data = bytes();
    if (data.size() % 8 != 0) fail("packed doubles of " + std::to_string(data.size()) + " bytes");
    for (std::size_t k = 0; k < data.size(); k += 8) out.push_back(std::bit_cast<double>(readLittle<std::uint64_t>(data.data() + k)));
}

}  // namespace coreml
