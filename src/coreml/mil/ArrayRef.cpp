#include "coreml/mil/ArrayRef.hpp"

#include <cstring>

#include "coreml/Float16.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

double readElement(ElementType type, const std::byte* p) {
    switch (type) {
        case ElementType::fp16: {
            std::uint16_t h;
            std::memcpy(&h, p, 2);
            return halfBitsToFloat(h);
        }
        case ElementType::fp32: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case ElementType::fp64: {
            double v;
            std::memcpy(&v, p, 8);
            return v;
        }
        case ElementType::int32: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case ElementType::int16: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case ElementType::int8: return static_cast<double>(static_cast<std::int8_t>(*p));
        case ElementType::uint8:
        case ElementType::boolean: return static_cast<double>(static_cast<std::uint8_t>(*p));
        default: throw MilError(MilError::Kind::inputTypeMismatch, "arrays of " + std::string(elementTypeName(type)) + " are not supported");
    }
}

void writeElement(ElementType type, std::byte* p, const Tensor& t, std::int64_t k) {
    const bool isFloat = t.dtype() == DType::float32;
    switch (type) {
        case ElementType::fp16: {
            const std::uint16_t h = floatToHalfBits(isFloat ? t.f()[k] : static_cast<float>(t.i()[k]));
            std::memcpy(p, &h, 2);
            return;
        }
        case ElementType::fp32: {
            const float v = isFloat ? t.f()[k] : static_cast<float>(t.i()[k]);
            std::memcpy(p, &v, 4);
            return;
        }
        case ElementType::fp64: {
            const double v = isFloat ? t.f()[k] : t.i()[k];
            std::memcpy(p, &v, 8);
            return;
        }
        case ElementType::int32: {
            const std::int32_t v = isFloat ? truncateToInt(t.f()[k]) : t.i()[k];
            std::memcpy(p, &v, 4);
            return;
        }
        case ElementType::int8: {
            const auto v = static_cast<std::int8_t>(isFloat ? truncateToInt(t.f()[k]) : t.i()[k]);
            std::memcpy(p, &v, 1);
            return;
        }
        default: throw MilError(MilError::Kind::inputTypeMismatch, "arrays of " + std::string(elementTypeName(type)) + " are not supported");
    }
}

// Calls f(logicalIndex, byteOffset) for every element of the view.
template <typename F>
void forEachElement(const ArrayRef& a, F&& f) {
    const Dims strides = a.strides.empty() ? contiguousStrides(a.shape) : a.strides;
    if (strides.size() != a.shape.size()) throw MilError(MilError::Kind::shapeMismatch, "array strides do not match its shape");
    const std::int64_t n = a.shape.product();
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

int edgeElementSize(ElementType type) {
    switch (type) {
        case ElementType::fp64: return 8;
        case ElementType::fp32:
        case ElementType::int32: return 4;
        case ElementType::fp16:
        case ElementType::int16: return 2;
        case ElementType::int8:
        case ElementType::uint8:
        case ElementType::boolean: return 1;
        default: throw MilError(MilError::Kind::inputTypeMismatch, "arrays of " + std::string(elementTypeName(type)) + " are not supported");
    }
}

void copyIn(const ArrayRef& source, Tensor& destination, DType computeType) {
    destination.reset(computeType, source.shape);
    const auto* base = static_cast<const std::byte*>(source.data);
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
    forEachElement(source, [&](std::int64_t k, std::int64_t byteOffset) {
        const double v = readElement(source.type, base + byteOffset);
        if (computeType == DType::float32) destination.f()[k] = static_cast<float>(v);
        else if (computeType == DType::boolean) destination.i()[k] = v != 0 ? 1 : 0;
        else destination.i()[k] = truncateToInt(v);
    });
}

void copyOut(const Tensor& source, const ArrayRef& destination) {
    if (!(source.shape() == destination.shape)) {
        throw MilError(MilError::Kind::shapeMismatch, "output of shape " + source.shape().toString() +
                                                          " does not fit an array of shape " +
                                                          destination.shape.toString());
    }
    if (source.dtype() == DType::string) throw MilError(MilError::Kind::inputTypeMismatch, "string outputs are not supported");
    auto* base = static_cast<std::byte*>(destination.data);
    if ((destination.strides.empty() || destination.strides == contiguousStrides(destination.shape)) &&
        destination.type == ElementType::fp32 && source.dtype() == DType::float32) {
        std::memcpy(base, source.f(), static_cast<std::size_t>(source.count()) * 4);
        return;
    }
    forEachElement(destination, [&](std::int64_t k, std::int64_t byteOffset) {
        writeElement(destination.type, base + byteOffset, source, k);
    });
}

}  // namespace coreml
