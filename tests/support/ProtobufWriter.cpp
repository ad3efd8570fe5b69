/*
 * Appends encoded fields to one string, data_, in call order. The field methods write a tag, then
 * the payload, and return the writer itself so that calls chain. Strings and packed lists go
 * through bytes(), which puts the payload's size before it.
 */
#include "support/ProtobufWriter.hpp"

#include <cstring>

namespace testsupport {

// Seven bits go out at a time, lowest first, with the high bit set while more follow: 300 becomes
// AC 02. Zero still yields one byte, because the last append stands outside the loop.
void ProtobufWriter::rawVarint(std::uint64_t value) {
    while (value >= 0x80) {
        data_ += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    data_ += static_cast<char>(value);
}

void ProtobufWriter::tag(std::uint32_t field, int wireType) {
    // Widened before the shift, so that a large field number keeps its top bits. Field 1 with wire
    // type 2 gives 0x0A.
    rawVarint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wireType));
}

ProtobufWriter& ProtobufWriter::varint(std::uint32_t field, std::uint64_t value) {
    tag(field, 0);
    rawVarint(value);
    return *this;
}

ProtobufWriter& ProtobufWriter::float32(std::uint32_t field, float value) {
    tag(field, 5);
    char raw[4];
    std::memcpy(raw, &value, 4);
    data_.append(raw, 4);
    return *this;
}

ProtobufWriter& ProtobufWriter::float64(std::uint32_t field, double value) {
    tag(field, 1);
    char raw[8];
    std::memcpy(raw, &value, 8);
    data_.append(raw, 8);
    return *this;
}

ProtobufWriter& ProtobufWriter::bytes(std::uint32_t field, std::string_view data) {
    tag(field, 2);
    rawVarint(data.size());
    data_.append(data);
    return *this;
}

ProtobufWriter& ProtobufWriter::packedVarints(std::uint32_t field, const std::vector<std::uint64_t>& values) {
    // The elements are encoded into a writer of their own first, since their total size must
    // precede them; they carry no tags. An empty list still writes the field, with length 0.
    ProtobufWriter body;
    for (std::uint64_t v : values) body.rawVarint(v);
    return bytes(field, body.data_);
}

ProtobufWriter& ProtobufWriter::packedFloats(std::uint32_t field, const std::vector<float>& values) {
    std::string body(values.size() * 4, '\0');
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(body.data(), values.data(), body.size());
    return bytes(field, body);
}

ProtobufWriter& ProtobufWriter::packedDoubles(std::uint32_t field, const std::vector<double>& values) {
    std::string body(values.size() * 8, '\0');
    if (!values.empty()) std::memcpy(body.data(), values.data(), body.size());
    return bytes(field, body);
}

}  // namespace testsupport
