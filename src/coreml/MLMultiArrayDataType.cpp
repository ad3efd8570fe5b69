/*
 * Maps element types to and from their raw codes and metadata names; both lookups search
 * allDataTypes, so a type absent from that list is not found.
 */
#include "coreml/MLMultiArrayDataType.hpp"

namespace coreml {

// An unknown code gives an empty result, so no invalid enumerator is produced by a cast.
std::optional<MLMultiArrayDataType> dataTypeFromRawValue(std::int32_t raw) {
    for (auto type : allDataTypes) {
        if (rawValue(type) == raw) return type;
    }
    return std::nullopt;
}

std::string_view dataTypeName(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return "Float16";
        case MLMultiArrayDataType::float32: return "Float32";
        case MLMultiArrayDataType::float64: return "Double";
        case MLMultiArrayDataType::int32: return "Int32";
        case MLMultiArrayDataType::int8: return "Int8";
        case MLMultiArrayDataType::int16: return "Int16";
        case MLMultiArrayDataType::int64: return "Int64";
        case MLMultiArrayDataType::uint8: return "UInt8";
        case MLMultiArrayDataType::uint16: return "UInt16";
        case MLMultiArrayDataType::uint32: return "UInt32";
        case MLMultiArrayDataType::boolean: return "Bool";
    }
    return "Unknown";
}

// Matching is exact and case-sensitive. "Float64" is accepted on input only: dataTypeName writes
// "Double" for that type.
std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name) {
    if (name == "Float64") return MLMultiArrayDataType::float64;  // older metadata spelling
    for (auto type : allDataTypes) {
        if (dataTypeName(type) == name) return type;
    }
    return std::nullopt;
}

}  // namespace coreml
