/*
 * Answers questions about element types from one constant table: their spelling, their packed
 * width and their code in weight blobs. Lookups from a type index the table directly, while
 * lookups from a name or a code scan it and give nullopt when nothing matches. The classification
 * functions at the end compare enumerators instead.
 */
#include "coreml/mil/ElementType.hpp"

#include <array>
#include <utility>

namespace coreml {
namespace {

struct Row {
    ElementType type;
    std::string_view name;
    int bits;
    std::uint32_t blobCode;  // 0: not storable in a blob
};

// The rows must stay in the order of the ElementType enumerators, because rowOf uses the
// enumerator's value as the index. Nonzero blob codes must be unique, or the scan would return the
// first match.
constexpr std::array<Row, 20> rows{{
    {ElementType::fp16, "fp16", 16, 1},   {ElementType::fp32, "fp32", 32, 2},
    {ElementType::fp64, "fp64", 64, 0},   {ElementType::bf16, "bf16", 16, 5},
    {ElementType::int4, "int4", 4, 8},    {ElementType::int8, "int8", 8, 4},
    {ElementType::int16, "int16", 16, 6}, {ElementType::int32, "int32", 32, 14},
    {ElementType::int64, "int64", 64, 0}, {ElementType::uint1, "uint1", 1, 9},
    {ElementType::uint2, "uint2", 2, 10}, {ElementType::uint3, "uint3", 3, 12},
    {ElementType::uint4, "uint4", 4, 11}, {ElementType::uint6, "uint6", 6, 13},
    {ElementType::uint8, "uint8", 8, 3},  {ElementType::uint16, "uint16", 16, 7},
    {ElementType::uint32, "uint32", 32, 15}, {ElementType::uint64, "uint64", 64, 0},
    {ElementType::boolean, "bool", 8, 0}, {ElementType::string, "string", 0, 0},
}};

const Row& rowOf(ElementType type) { return rows[static_cast<std::size_t>(type)]; }

}  // namespace

std::optional<ElementType> elementTypeFromName(std::string_view name) {
    for (const Row& row : rows) {
        if (row.name == name) return row.type;
    }
    return std::nullopt;
}

std::string_view elementTypeName(ElementType type) { return rowOf(type).name; }

std::optional<std::uint32_t> blobCodeOf(ElementType type) {
    const std::uint32_t code = rowOf(type).blobCode;
    if (code == 0) return std::nullopt;
    return code;
}

std::optional<ElementType> elementTypeFromBlobCode(std::uint32_t code) {
    for (const Row& row : rows) {
        // Several rows carry 0 for \"no code\", so without the first test a code of 0 would come
        // back as fp64.
        if (row.blobCode != 0 && row.blobCode == code) return row.type;
    }
    return std::nullopt;
}

int bitWidth(ElementType type) { return rowOf(type).bits; }

bool isFloatType(ElementType type) {
    return type == ElementType::fp16 || type == ElementType::fp32 || type == ElementType::fp64 ||
           type == ElementType::bf16;
}

bool isSignedIntegerType(ElementType type) {
    return type == ElementType::int4 || type == ElementType::int8 || type == ElementType::int16 ||
           type == ElementType::int32 || type == ElementType::int64;
}

// Defined by exclusion, so a new enumerator counts as an integer until it is excluded here.
bool isIntegerType(ElementType type) {
    return !isFloatType(type) && type != ElementType::boolean && type != ElementType::string;
}

}  // namespace coreml
