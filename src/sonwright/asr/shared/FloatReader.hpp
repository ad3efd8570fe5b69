#pragma once
// Reads the elements of a model output as 32-bit floats, whatever its element type, by
// storage offset (the caller walks the array's strides, so no layout is assumed).
//
//     const FloatReader read(*encoder);
//     float value = read(strides[1] * h + strides[2] * t);
//     read.visit([&](auto element) { for (...) row[j] = element(offset + j * stride); });
//
// The element type is looked at once, when the reader is made: 16-bit floats are widened
// exactly (subnormals and infinities included), 32-bit floats read as they are, and any other
// type converted from its stored number. `visit` hands a reader specialised to the type to a
// loop, so that hot copies pay no per-element dispatch. The reader refers to the array's
// storage and must not outlive the array; offsets are not checked.

#include <cstdint>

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

private:
    static float widen(coreml::Float16 value) { return value.toFloat(); }
    template <typename T>
    static float widen(T value) {
        return static_cast<float>(value);
    }

    coreml::MLMultiArrayDataType type_;
    const void* data_;
};

// The reader of `array`'s elements, chosen by its element type.
inline FloatReader floatReader(const coreml::MLMultiArray& array) { return FloatReader(array); }

}  // namespace sonwright
