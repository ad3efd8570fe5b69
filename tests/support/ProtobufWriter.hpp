#pragma once
// Writes protobuf wire format for test fixtures (model packages): varints, fixed-width
// numbers, length-delimited bytes and nested messages, packed repeated scalars.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class ProtobufWriter {
public:
    ProtobufWriter& varint(std::uint32_t field, std::uint64_t value);
    ProtobufWriter& int64(std::uint32_t field, std::int64_t value) { return varint(field, static_cast<std::uint64_t>(value)); }
    ProtobufWriter& float32(std::uint32_t field, float value);
    ProtobufWriter& float64(std::uint32_t field, double value);
    ProtobufWriter& bytes(std::uint32_t field, std::string_view data);
    ProtobufWriter& message(std::uint32_t field, const ProtobufWriter& nested) { return bytes(field, nested.data()); }
    ProtobufWriter& packedVarints(std::uint32_t field, const std::vector<std::uint64_t>& values);
    ProtobufWriter& packedFloats(std::uint32_t field, const std::vector<float>& values);
    ProtobufWriter& packedDoubles(std::uint32_t field, const std::vector<double>& values);
    // A bare tag of any wire type, and bytes as they are: for deliberately broken messages.
    ProtobufWriter& tagOnly(std::uint32_t field, int wireType) {
        tag(field, wireType);
        return *this;
    }
    ProtobufWriter& raw(std::string_view bytes) {
        data_.append(bytes);
        return *this;
    }

    const std::string& data() const { return data_; }

private:
    void tag(std::uint32_t field, int wireType);
    void rawVarint(std::uint64_t value);

    std::string data_;
};

// The bytes of `data` as the readers take them; valid while `data` lives.
inline std::span<const std::byte> bytesOf(std::string_view data) {
    return {reinterpret_cast<const std::byte*>(data.data()), data.size()};
}

}  // namespace testsupport
