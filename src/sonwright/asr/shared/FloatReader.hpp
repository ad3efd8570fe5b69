#pragma once
// Reads the elements of a model output as 32-bit floats, whatever its element type, by
// storage offset (the caller walks the array's strides, so no layout is assumed).
//
//     const FloatReader read(*encoder);
//     float value = read(strides[1] * h + strides[2] * t);
//     read.readRun(strides[1] * position, strides[2], 1024, row);   // one strided run at once
//
// The element type is looked at once, when the reader is made: 16-bit floats are widened
// exactly (subnormals, infinities and NaNs included), 32-bit floats read as they are, and any
// other type converted from its stored number. `readRun` and `visit` serve loops: they pay
// for the type once per run, and a run of consecutive half-precision elements widens in a
// loop of vector conversions. The reader refers to the array's storage and must not outlive
// the array; offsets are not checked.

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "coreml/Float16.hpp"
#include "coreml/MLMultiArray.hpp"

namespace sonwright {

class FloatReader {
public:
    explicit FloatReader(const coreml::MLMultiArray& array)
        : type_(array.dataType()), data_(array.dataPointer()) {}

    // Calls f(element) once, where element(offset) returns the element at that storage
    // offset as a float; returns what f returns.
    template <typename F>
    decltype(auto) visit(F&& f) const {
        return coreml::visitDataType(type_, [&](auto tag) -> decltype(auto) {
            using T = decltype(tag);
            const T* data = static_cast<const T*>(data_);
            return f([data](std::int64_t offset) -> float { return widen(data[offset]); });
        });
    }

    float operator()(std::int64_t offset) const {
        return visit([offset](auto element) { return element(offset); });
    }

    // destination[i] = element at offset + i × stride, for i below count.
    void readRun(std::int64_t offset, std::int64_t stride, std::int64_t count, float* destination) const {
        coreml::visitDataType(type_, [&](auto tag) {
            using T = decltype(tag);
            const T* data = static_cast<const T*>(data_) + offset;
            if constexpr (std::is_same_v<T, float>) {
                if (stride == 1) {
                    std::memcpy(destination, data, static_cast<std::size_t>(count) * sizeof(float));
                    return;
                }
            }
            if constexpr (std::is_same_v<T, coreml::Float16>) {
                if (stride == 1) {
                    widenHalves(data, count, destination);
                    return;
                }
            }
            if (stride == 1) {
                for (std::int64_t i = 0; i < count; ++i) destination[i] = widen(data[i]);
            } else {
                for (std::int64_t i = 0; i < count; ++i) destination[i] = widen(data[i * stride]);
            }
        });
    }

    // Exact half to single precision without branches: the exponent is rebiased, infinities
    // and NaNs get the full exponent, and subnormals are scaled by a float subtraction.
    static float widen(coreml::Float16 value) {
        const std::uint32_t h = value.bits;
        std::uint32_t bits = (h & 0x7FFFu) << 13;
        const std::uint32_t exponent = bits & 0x0F800000u;
        bits += 0x38000000u;                                // exponent bias 15 → 127
        bits += exponent == 0x0F800000u ? 0x38000000u : 0;  // infinity or NaN
        const float subnormal = std::bit_cast<float>(bits + 0x00800000u) - std::bit_cast<float>(0x38800000u);
        bits = exponent == 0 ? std::bit_cast<std::uint32_t>(subnormal) : bits;
        return std::bit_cast<float>(bits | (h & 0x8000u) << 16);
    }
    // widen over consecutive elements; with the processor's half-precision conversion
    // instructions where it has them.
    static void widenHalves(const coreml::Float16* source, std::int64_t count, float* destination);
    template <typename T>
    static float widen(T value) {
        return static_cast<float>(value);
    }

private:
    coreml::MLMultiArrayDataType type_;
    const void* data_;
};

// The reader of `array`'s elements, chosen by its element type.
inline FloatReader floatReader(const coreml::MLMultiArray& array) { return FloatReader(array); }

}  // namespace sonwright
