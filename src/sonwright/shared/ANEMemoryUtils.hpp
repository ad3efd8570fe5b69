#pragma once
// Arrays laid out for fast model input: 64-byte-aligned storage whose innermost dimension is
// padded to whole tiles of 16 elements, plus copies and views that respect such padding.
//
//     auto input = ANEMemoryUtils::createAlignedArray({1, 80, 3001}, MLMultiArrayDataType::float32, true);
//     // strides 80·3008, 3008, 1: write through input->strides(), never as one flat run
//
// All operations are static and touch no shared state; the arrays themselves are not locked
// (two writers of one array, or of an array and a view into it, race).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

class ANEMemoryUtils {
public:
    using Shape = coreml::MLMultiArray::Shape;

    static constexpr int aneAlignment = 64;  // bytes
    static constexpr int aneTileSize = 16;   // elements

    enum class ANEMemoryErrorKind { allocationFailed, invalidShape, unsupportedDataType };

    class ANEMemoryError : public KindedError<ANEMemoryErrorKind> {
    public:
        explicit ANEMemoryError(Kind kind);
        bool operator==(const ANEMemoryError& other) const { return kind() == other.kind(); }
    };

    // Innermost stride 1, innermost length rounded up to a multiple of 16, outer strides the
    // product of the padded row and the lengths inside them. Empty shape → empty strides.
    static Shape calculateOptimalStrides(const Shape& shape);

    // Bytes per element: 2 for 16-bit float, 8 for 64-bit float, 4 for 32-bit float and
    // integer (and the true size of the interpreter's internal types).
    static std::size_t getElementSize(coreml::MLMultiArrayDataType dataType);

    // A new array over 64-byte-aligned memory of outermost stride × outermost length elements,
    // rounded up to whole 64 bytes (at least 64), with the padded strides; zero-filled when
    // `zeroClear`, otherwise undefined. Throws ANEMemoryError allocationFailed, or the
    // runtime's MLModelError for a negative dimension or an impossible size.
    static std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const Shape& shape, coreml::MLMultiArrayDataType dataType,
                                                                    bool zeroClear);

    // Copies every logical element of `from` into `to`, whatever their strides: one block
    // copy when the layouts agree, else row by row. Throws ANEMemoryError invalidShape when the
    // shapes differ, unsupportedDataType when the types differ.
    static void strideAwareCopy(const coreml::MLMultiArray& from, coreml::MLMultiArray& to);

    // An array aliasing `from`'s storage `offset` elements in, with the given shape, `from`'s
    // type and the given strides (padded strides of the shape when none). The view keeps the
    // storage alive. Throws ANEMemoryError invalidShape when the offset is negative or the
    // furthest element the view reaches lies past what `from` offers (its outermost stride ×
    // outermost length, never beyond its storage).
    static std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const coreml::MLMultiArray& from, std::int64_t offset,
                                                                    const Shape& shape,
                                                                    const std::optional<Shape>& strides = std::nullopt);

    // A new aligned 16-bit float array of the input's shape holding its values, element for
    // element (padded layouts keep every value at its logical position). Throws ANEMemoryError
    // unsupportedDataType unless the input is 32-bit float.
    static std::shared_ptr<coreml::MLMultiArray> convertToFloat16(const coreml::MLMultiArray& input);

    // Elements `from` offers to a view: outermost stride × outermost length (0 for an empty
    // shape), capped at its storage.
    static std::int64_t offeredElements(const coreml::MLMultiArray& from);
};

}  // namespace sonwright
