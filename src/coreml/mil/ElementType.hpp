#pragma once
// Element types of program values, with their text spellings and weight blob codes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace coreml {

enum class ElementType : std::uint8_t {
    fp16, fp32, fp64, bf16,
    int4, int8, int16, int32, int64,
    uint1, uint2, uint3, uint4, uint6, uint8, uint16, uint32, uint64,
    boolean, string,
};

// "fp16", "int32", "bool", … as written in program text.
std::optional<ElementType> elementTypeFromName(std::string_view name);
std::string_view elementTypeName(ElementType type);

// The weight blob data type code, when the type can be stored in a blob.
std::optional<std::uint32_t> blobCodeOf(ElementType type);
std::optional<ElementType> elementTypeFromBlobCode(std::uint32_t code);

// Bits one element occupies in packed storage (0 for strings).
int bitWidth(ElementType type);

bool isFloatType(ElementType type);
bool isSignedIntegerType(ElementType type);
bool isIntegerType(ElementType type);

}  // namespace coreml
