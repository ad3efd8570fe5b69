/*
 * Moves elements between strided caller memory and compute tensors, converting types on the way.
 * copyIn tries a whole-block copy, then a row-by-row copy, and otherwise visits single elements
 * through forEachElement and readElement. copyOut has one block shortcut and otherwise uses the
 * same walk with writeElement. Offsets are counted in elements and become bytes only when an
 * address is formed.
 */
#include "coreml/mil/ArrayRef.hpp"

#include <cstring>

#include "coreml/Float16.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

// Goes through memcpy because the caller's bytes need not be aligned for T.
template <typename T>
T loadAs(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T>
void storeAs(std::byte* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// Being noreturn, it can end the default branch of a switch in functions that must return a value.
[[noreturn]] void unsupportedType(ElementType type) {
    throw MilError(MilError::Kind::inputTypeMismatch, "arrays of " + std::string(elementTypeName(type)) + " are not supported");
}

// A double is the common carrier: it holds each of these types exactly except int64, whose values
// beyond 2^53 may be rounded. A boolean comes back as its raw byte, not reduced to 0 or 1.
double readElement(ElementType type, const std::byte* p) {
    switch (type) {
        case ElementType::fp16: return halfBitsToFloat(loadAs<std::uint16_t>(p));
        case ElementType::fp32: return loadAs<float>(p);
        case ElementType::fp64: return loadAs<double>(p);
        case ElementType::int32: return loadAs<std::int32_t>(p);
        case ElementType::int16: return loadAs<std::int16_t>(p);
        case ElementType::int64: return static_cast<double>(loadAs<std::int64_t>(p));
        case ElementType::uint16: return loadAs<std::uint16_t>(p);
        case ElementType::uint32: return loadAs<std::uint32_t>(p);
        case ElementType::int8: return loadAs<std::int8_t>(p);
        case ElementType::uint8:
        case ElementType::boolean: return loadAs<std::uint8_t>(p);
        default: unsupportedType(type);
    }
}

// Here k is the row-major index into the tensor, while p already includes the view's strides. A
// tensor that is not float32 is read through i(), so the caller must keep string tensors out.
void writeElement(ElementType type, std::byte* p, const Tensor& t, std::int64_t k) {
    const bool isFloat = t.dtype() == DType::float32;
    const float f = isFloat ? t.f()[k] : static_cast<float>(t.i()[k]);
    const std::int32_t i = isFloat ? truncateToInt(t.f()[k]) : t.i()[k];
    switch (type) {
        case ElementType::fp16: storeAs(p, floatToHalfBits(f)); return;
        case ElementType::fp32: storeAs(p, f); return;
        // Reads the tensor again instead of widening f: an int32 of 16777217 has already become
        // 16777216 in f, but a double keeps it exact.
        case ElementType::fp64: storeAs(p, isFloat ? static_cast<double>(t.f()[k]) : static_cast<double>(t.i()[k])); return;
        case ElementType::int32: storeAs(p, i); return;
        case ElementType::int16: storeAs(p, static_cast<std::int16_t>(i)); return;
        case ElementType::int64: storeAs(p, static_cast<std::int64_t>(i)); return;
        case ElementType::uint16: storeAs(p, static_cast<std::uint16_t>(i)); return;
        case ElementType::uint32: storeAs(p, static_cast<std::uint32_t>(i)); return;
        case ElementType::int8: storeAs(p, static_cast<std::int8_t>(i)); return;
        case ElementType::uint8: storeAs(p, static_cast<std::uint8_t>(i)); return;
        // Tests the original value, not the truncated i, so a fraction such as 0.5 is stored as 1.
        case ElementType::boolean: storeAs(p, static_cast<std::uint8_t>(isFloat ? t.f()[k] != 0 : t.i()[k] != 0)); return;
        default: unsupportedType(type);
    }
}

// Calls f(logicalIndex, byteOffset) for every element of the view.
template <typename F>
void forEachElement(const ArrayRef& a, F&& f) {
    // Works like an odometer: the last axis advances first, and an axis that runs out rewinds its
    // offset and carries to the one before. Shape [2, 3] with strides [4, 1] gives offsets 0, 1,
    // 2; the carry then takes off 2 and adds 4, giving 4, 5, 6.
    const Dims strides = a.strides.empty() ? contiguousStrides(a.shape) : a.strides;
    if (strides.size() != a.shape.size()) throw MilError(MilError::Kind::shapeMismatch, "array strides do not match its shape");
    const std::int64_t n = a.shape.product();
    // An unsupported type throws here, before f has run, even when the view is empty.
    const std::int64_t size = edgeElementSize(a.type);
    const int rank = a.shape.size();
    Dims counter;
    counter.resize(rank);
    std::int64_t offset = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        f(k, offset * size);
        for (int d = rank - 1; d >= 0; --d) {
            if (++counter[d] < a.shape[d]) {
                offset += strides[d];
                break;
            }
            offset -= strides[d] * (a.shape[d] - 1);
            counter[d] = 0;
        }
    }
}

}  // namespace

// Accepts the same types as readElement and writeElement; a new type has to be added to all three.
int edgeElementSize(ElementType type) {
    switch (type) {
        case ElementType::fp64:
        case ElementType::int64: return 8;
        case ElementType::fp32:
        case ElementType::int32:
        case ElementType::uint32: return 4;
        case ElementType::fp16:
        case ElementType::int16:
        case ElementType::uint16: return 2;
        case ElementType::int8:
        case ElementType::uint8:
        case ElementType::boolean: return 1;
        default: unsupportedType(type);
    }
}

void copyIn(const ArrayRef& source, Tensor& destination, DType computeType) {
    // Must come first: the count and the storage pointers used below belong to the new shape and
    // type.
    destination.reset(computeType, source.shape);
    const auto* base = static_cast<const std::byte*>(source.data);
    // The comparison is exact, so shape [1, 4] with strides [8, 1] is not taken as contiguous,
    // although its elements are adjacent; it can still use the row path below.
    if (source.strides.empty() || source.strides == contiguousStrides(source.shape)) {
        const auto n = static_cast<std::size_t>(destination.count());
        if (computeType == DType::float32 && source.type == ElementType::fp32) {
            std::memcpy(destination.f(), base, n * 4);
            return;
        }
        if (computeType == DType::float32 && source.type == ElementType::fp16) {
            for (std::size_t k = 0; k < n; ++k) {
                std::uint16_t h;
                std::memcpy(&h, base + 2 * k, 2);
                destination.f()[k] = halfBitsToFloat(h);
            }
            return;
        }
        if (computeType == DType::int32 && source.type == ElementType::int32) {
            std::memcpy(destination.i(), base, n * 4);
            return;
        }
    }
    // A window of a larger buffer with contiguous rows (a growing cache passed with the
    // buffer's strides), of the computed type: row by row.
    const int rank = source.shape.size();
    // Rows are copied as raw bytes, so both sides must have the same 4-byte type. A strided fp16
    // source goes to the element walk instead.
    const bool sameType = (computeType == DType::float32 && source.type == ElementType::fp32) ||
                          (computeType == DType::int32 && source.type == ElementType::int32);
    // The rank and size tests guard the read of strides[rank - 1]. Strides of the wrong length
    // fall through to forEachElement, which throws.
    if (sameType && rank >= 1 && source.strides.size() == source.shape.size() && source.strides[rank - 1] == 1) {
        const std::int64_t width = source.shape[rank - 1];
        // A zero width would divide by zero; it means no rows.
        const std::int64_t rows = width == 0 ? 0 : destination.count() / width;
        auto* to = computeType == DType::float32 ? reinterpret_cast<std::byte*>(destination.f()) : reinterpret_cast<std::byte*>(destination.i());
        Dims counter;
        counter.resize(rank);
        std::int64_t offset = 0;
        for (std::int64_t r = 0; r < rows; ++r) {
            std::memcpy(to + r * width * 4, base + offset * 4, static_cast<std::size_t>(width) * 4);
            // Starts at rank - 2 because the memcpy has consumed the innermost axis. With shape
            // [2, 3] and strides [8, 1], the rows are read at bytes 0 and 32 and land at bytes 0
            // and 12.
            for (int d = rank - 2; d >= 0; --d) {
                if (++counter[d] < source.shape[d]) {
                    offset += source.strides[d];
                    break;
                }
                offset -= source.strides[d] * (source.shape[d] - 1);
                counter[d] = 0;
            }
        }
        return;
    }
    forEachElement(source, [&](std::int64_t k, std::int64_t byteOffset) {
        const double v = readElement(source.type, base + byteOffset);
        // Boolean tensors keep 0 or 1 in integer storage, and any nonzero value, NaN included,
        // counts as 1.
        if (computeType == DType::float32) destination.f()[k] = static_cast<float>(v);
        else if (computeType == DType::boolean) destination.i()[k] = v != 0 ? 1 : 0;
        else destination.i()[k] = truncateToInt(v);
    });
}

void copyOut(const Tensor& source, const ArrayRef& destination) {
    // The destination may be shaped differently; it receives the elements in row-major order.
    if (source.count() != destination.shape.product()) {
        throw MilError(MilError::Kind::shapeMismatch, "output of shape " + source.shape().toString() +
                                                          " does not fit an array of shape " +
                                                          destination.shape.toString());
    }
    if (source.dtype() == DType::string) throw MilError(MilError::Kind::inputTypeMismatch, "string outputs are not supported");
    auto* base = static_cast<std::byte*>(destination.data);
    // An empty tensor skips the memcpy and reaches the walk, which then visits nothing.
    if ((destination.strides.empty() || destination.strides == contiguousStrides(destination.shape)) &&
        destination.type == ElementType::fp32 && source.dtype() == DType::float32 && source.count() > 0) {
        std::memcpy(base, source.f(), static_cast<std::size_t>(source.count()) * 4);
        return;
    }
    forEachElement(destination, [&](std::int64_t k, std::int64_t byteOffset) {
        writeElement(destination.type, base + byteOffset, source, k);
    });
}

}  // namespace coreml
