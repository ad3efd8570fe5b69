#pragma once
// A reader of the protobuf wire format, enough for the messages of a model package.
//
//     ProtobufReader message(bytes, "model.mlmodel");
//     while (message.next()) {
//         switch (message.field()) {
//             case 1: version = message.varint(); break;
//             case 2: description = message.message(); break;
//             default: message.skip();
//         }
//     }
//
// Every read is bounds-checked; truncated or malformed input throws MLModelError
// malformedBundle naming the source and the byte offset. A reader is a cheap view over bytes
// the caller keeps alive; nested readers share the source name. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace coreml {

class ProtobufReader {
public:
    enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

    ProtobufReader(std::span<const std::byte> bytes, std::string source);

    // Reads the next tag; false at the end of the message.
    bool next();
    std::uint32_t field() const { return field_; }
    WireType wireType() const { return wireType_; }

    // The payload of the current field, which must have the matching wire type.
    std::uint64_t varint();
    std::int64_t int64() { return static_cast<std::int64_t>(varint()); }
    bool boolean() { return varint() != 0; }
    std::uint32_t fixed32();
    std::uint64_t fixed64();
    float float32();
    double float64();
    std::span<const std::byte> bytes();
    std::string string();
    ProtobufReader message();
    void skip();

    // Repeated scalars in either the packed or the one-field-per-element form: appends the
    // current field's elements.
    void appendVarints(std::vector<std::uint64_t>& out);
    void appendFloats(std::vector<float>& out);
    void appendDoubles(std::vector<double>& out);

    // Where the reader stands inside the outermost message, for messages.
    std::size_t position() const { return base_ + at_; }
    const std::string& source() const { return source_; }

    [[noreturn]] void fail(const std::string& what) const;

private:
    ProtobufReader(std::span<const std::byte> bytes, std::string source, std::size_t base);
    std::uint64_t readVarint();
    void expect(WireType type);
    std::span<const std::byte> take(std::size_t count);

    std::span<const std::byte> bytes_;
    std::string source_;
    std::size_t base_ = 0;
    std::size_t at_ = 0;
    std::uint32_t field_ = 0;
    WireType wireType_ = WireType::varint;
};

}  // namespace coreml
