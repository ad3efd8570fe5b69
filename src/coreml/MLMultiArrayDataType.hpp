#pragma once
// Element types of multi-arrays.
//
// The first five are the model-facing types with the raw values the original runtime gives
// them (a kind tag in the high half, the bit width in the low one), so printed codes agree.
// The rest exist for the interpreter's own tensors and never appear in a model's interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "coreml/Float16.hpp"

namespace coreml {

enum class MLMultiArrayDataType : std::int32_t {
    float16 = 0x10000 | 16,
    float32 = 0x10000 | 32,
    float64 = 0x10000 | 64,
    int32 = 0x20000 | 32,
    int8 = 0x20000 | 8,
    // Internal to the interpreter.
    int16 = 0x20000 | 16,
    int64 = 0x20000 | 64,
    uint8 = 0x40000 | 8,
    uint16 = 0x40000 | 16,
    uint32 = 0x40000 | 32,
    boolean = 0x80000 | 8,  // one byte, 0 or 1
};

constexpr std::int32_t rawValue(MLMultiArrayDataType type) { return static_cast<std::int32_t>(type); }
std::optional<MLMultiArrayDataType> dataTypeFromRawValue(std::int32_t raw);

// The model-facing types, in the order the original runtime lists them.
inline constexpr std::array<MLMultiArrayDataType, 5> modelDataTypes = {
    MLMultiArrayDataType::float64, MLMultiArrayDataType::float32, MLMultiArrayDataType::float16,
    MLMultiArrayDataType::int32, MLMultiArrayDataType::int8};

// Every type, model-facing first.
inline constexpr std::array<MLMultiArrayDataType, 11> allDataTypes = {
    MLMultiArrayDataType::float64, MLMultiArrayDataType::float32, MLMultiArrayDataType::float16,
    MLMultiArrayDataType::int32,   MLMultiArrayDataType::int8,    MLMultiArrayDataType::int16,
    MLMultiArrayDataType::int64,   MLMultiArrayDataType::uint8,   MLMultiArrayDataType::uint16,
    MLMultiArrayDataType::uint32,  MLMultiArrayDataType::boolean};

// Bytes per element.
constexpr std::size_t elementSize(MLMultiArrayDataType type) {
    return static_cast<std::size_t>(rawValue(type) & 0xFFFF) / 8;
}

constexpr bool isFloatingPoint(MLMultiArrayDataType type) { return (rawValue(type) & 0x10000) != 0; }

// The name bundle metadata uses: "Float16", "Float32", "Double", "Int32", "Int8"; the internal
// types read "Int16", "Int64", "UInt8", "UInt16", "UInt32", "Bool".
std::string_view dataTypeName(MLMultiArrayDataType type);
std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name);

// The C++ element type stored for each data type (boolean is stored as one byte, 0 or 1).
template <MLMultiArrayDataType> struct StorageType;
template <> struct StorageType<MLMultiArrayDataType::float16> { using type = Float16; };
template <> struct StorageType<MLMultiArrayDataType::float32> { using type = float; };
template <> struct StorageType<MLMultiArrayDataType::float64> { using type = double; };
template <> struct StorageType<MLMultiArrayDataType::int32> { using type = std::int32_t; };
template <> struct StorageType<MLMultiArrayDataType::int8> { using type = std::int8_t; };
template <> struct StorageType<MLMultiArrayDataType::int16> { using type = std::int16_t; };
template <> struct StorageType<MLMultiArrayDataType::int64> { using type = std::int64_t; };
template <> struct StorageType<MLMultiArrayDataType::uint8> { using type = std::uint8_t; };
template <> struct StorageType<MLMultiArrayDataType::uint16> { using type = std::uint16_t; };
template <> struct StorageType<MLMultiArrayDataType::uint32> { using type = std::uint32_t; };
template <> struct StorageType<MLMultiArrayDataType::boolean> { using type = std::uint8_t; };

// Whether elements of `type` may be accessed as T (uint8_t serves both uint8 and boolean).
template <typename T>
constexpr bool storageMatches(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return std::is_same_v<T, Float16>;
        case MLMultiArrayDataType::float32: return std::is_same_v<T, float>;
        case MLMultiArrayDataType::float64: return std::is_same_v<T, double>;
        case MLMultiArrayDataType::int32: return std::is_same_v<T, std::int32_t>;
        case MLMultiArrayDataType::int8: return std::is_same_v<T, std::int8_t>;
        case MLMultiArrayDataType::int16: return std::is_same_v<T, std::int16_t>;
        case MLMultiArrayDataType::int64: return std::is_same_v<T, std::int64_t>;
        case MLMultiArrayDataType::uint8: return std::is_same_v<T, std::uint8_t>;
        case MLMultiArrayDataType::uint16: return std::is_same_v<T, std::uint16_t>;
        case MLMultiArrayDataType::uint32: return std::is_same_v<T, std::uint32_t>;
        case MLMultiArrayDataType::boolean: return std::is_same_v<T, std::uint8_t>;
    }
    return false;
}

// Calls f(StorageType tag) with a value of the element type stored for `type`:
//     visitDataType(type, [&](auto tag) { using T = decltype(tag); ... });
template <typename F>
decltype(auto) visitDataType(MLMultiArrayDataType type, F&& f) {
    switch (type) {
        case MLMultiArrayDataType::float16: return f(Float16{});
        case MLMultiArrayDataType::float32: return f(float{});
        case MLMultiArrayDataType::float64: return f(double{});
        case MLMultiArrayDataType::int32: return f(std::int32_t{});
        case MLMultiArrayDataType::int8: return f(std::int8_t{});
        case MLMultiArrayDataType::int16: return f(std::int16_t{});
        case MLMultiArrayDataType::int64: return f(std::int64_t{});
        case MLMultiArrayDataType::uint8: return f(std::uint8_t{});
        case MLMultiArrayDataType::uint16: return f(std::uint16_t{});
        case MLMultiArrayDataType::uint32: return f(std::uint32_t{});
        case MLMultiArrayDataType::boolean: return f(std::uint8_t{});
    }
    return f(float{});
}

}  // namespace coreml
