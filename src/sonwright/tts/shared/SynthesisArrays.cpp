/*
 * Copies the elements of model arrays, whose rows may lie apart in memory, in logical order into a
 * flat vector or into per-layer state buffers. Both entry points first pass their input through
 * checkReadable, and the copying code relies on that: it takes an innermost stride of 1 for
 * granted and treats a type that is not half as single precision. copyLogicalRange then walks the
 * rows with a RowCursor and hands each contiguous piece to copyRun, which copies or converts it.
 * Refusals go through refuseWith, which leaves only by an exception.
 */
#include "sonwright/tts/shared/SynthesisArrays.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "coreml/Float16.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLState.hpp"
#include "sonwright/tts/shared/TTSError.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::string bracketed(const MLMultiArray::Shape& values) { return MLMultiArray::describeShape(values); }

// The throw after the handler keeps the noreturn promise when the handler is empty or returns, so
// the checks that call this need no branch of their own.
[[noreturn]] void refuseWith(const ArrayRefusalHandler& refuse, ArrayRefusal refusal) {
    if (refuse) refuse(refusal);
    throw TTSError::processingFailed(refusal.text);
}

// The layouts both helpers read: innermost stride 1, half or single precision (only single
// when `singleOnly`).
void checkReadable(const MLMultiArray& array, const std::string& name, const ArrayRefusalHandler& refuse,
                   bool singleOnly = false) {
    const auto& strides = array.strides();
    // The emptiness test must come first: a scalar has no last stride to look at, and RowCursor
    // later subtracts one from the rank, which would wrap around for rank 0.
    if (strides.empty() || strides.back() != 1) {
        refuseWith(refuse, {ArrayRefusal::Reason::innermostStride, name,
                            "innermost stride " + bracketed(strides) + " unsupported"});
    }
    const auto type = array.dataType();
    const bool half = type == MLMultiArrayDataType::float16;
    if ((half && singleOnly) || (!half && type != MLMultiArrayDataType::float32)) {
        const auto code = coreml::rawValue(type);
        refuseWith(refuse, {ArrayRefusal::Reason::dataType, name,
                            "unexpected MLMultiArray dataType " + std::to_string(code), code});
    }
}

// The storage offsets of an array's innermost rows in logical order: an odometer over the
// outer dimensions, innermost outer dimension fastest.
class RowCursor {
public:
    RowCursor(const MLMultiArray& array, std::int64_t firstRow)
        : shape_(array.shape()), strides_(array.strides()), index_(shape_.size() - 1, 0) {
        // Splits the row number into one index per outer dimension, fastest first, by remainder
        // and quotient. With outer shape [2, 3] and firstRow 4, the inner index is 4 % 3 = 1 and
        // the outer is 4 / 3 = 1, so the offset is the sum of both strides.
        for (std::size_t d = index_.size(); d-- > 0;) {
            // A dimension of length 0 has no rows, and the remainder below would divide by zero.
            if (shape_[d] == 0) return;
            index_[d] = firstRow % shape_[d];
            offset_ += index_[d] * strides_[d];
            firstRow /= shape_[d];
        }
    }

    std::int64_t offset() const { return offset_; }

    // Counts with carry: a dimension moves by one stride, and when its index reaches the length,
    // the offset goes back by length times stride and the next dimension out moves. With outer
    // shape [2, 3], index [0, 2] becomes [1, 0]. After the last row all indices wrap to 0, so the
    // extra call following a final piece does no harm.
    void advance() {
        for (std::size_t d = index_.size(); d-- > 0;) {
            offset_ += strides_[d];
            if (++index_[d] < shape_[d]) return;
            offset_ -= index_[d] * strides_[d];
            index_[d] = 0;
        }
    }

private:
    // Held by reference, so the array must outlive the cursor.
    const MLMultiArray::Shape& shape_;
    const MLMultiArray::Shape& strides_;
    std::vector<std::int64_t> index_;
    std::int64_t offset_ = 0;
};

enum class Precision { single, half };

// Copies `count` consecutive elements of type `type` from `source`, converting to `target`.
void copyRun(MLMultiArrayDataType type, const std::byte* source, std::int64_t count, std::byte* destination,
             Precision target) {
    const auto n = static_cast<std::size_t>(count);
    const bool sourceIsHalf = type == MLMultiArrayDataType::float16;
    // Equal precisions need no conversion, so the bytes are copied as they are, 2 or 4 per
    // element.
    if (sourceIsHalf == (target == Precision::half)) {
        std::memcpy(destination, source, n * (sourceIsHalf ? 2 : 4));
    } else if (sourceIsHalf) {
        coreml::convertHalfToFloat(reinterpret_cast<const std::uint16_t*>(source),
                                   reinterpret_cast<float*>(destination), n);
    } else {
        coreml::convertFloatToHalf(reinterpret_cast<const float*>(source),
                                   reinterpret_cast<std::uint16_t*>(destination), n);
    }
}

// Copies the logical elements begin ..< begin + count of a readable array into `destination`
// in `target` precision, one bulk copy or conversion per innermost row piece.
void copyLogicalRange(const MLMultiArray& source, std::int64_t begin, std::int64_t count, std::byte* destination,
                      Precision target) {
    // An empty range has to leave here, because an array without elements can have an innermost
    // length of 0, by which the code below divides.
    if (count == 0) return;
    const std::int64_t inner = source.shape().back();
    const std::size_t targetSize = target == Precision::half ? 2 : 4;
    const std::size_t sourceSize = source.elementSize();
    const auto* storage = static_cast<const std::byte*>(source.dataPointer());
    RowCursor rows(source, begin / inner);
    std::int64_t column = begin % inner;
    std::int64_t written = 0;
    while (written < count) {
        // A piece ends at the row's end or at the range's end, whichever comes first. With rows of
        // 4, begin 6 and count 7, the copy starts in row 1 at column 2 and takes runs of 2, 4 and
        // 1; only the first can start past column 0.
        const std::int64_t run = std::min(inner - column, count - written);
        copyRun(source.dataType(), storage + static_cast<std::size_t>(rows.offset() + column) * sourceSize, run,
                destination + static_cast<std::size_t>(written) * targetSize, target);
        written += run;
        column = 0;
        rows.advance();
    }
}

std::string layerName(const char* prefix, int layer) { return prefix + std::to_string(layer); }

}  // namespace

std::vector<float> SynthesisArrays::floatBuffer(const MLMultiArray& array, const ArrayRefusalHandler& refuse) {
    checkReadable(array, "", refuse);
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    copyLogicalRange(array, 0, array.count(), reinterpret_cast<std::byte*>(values.data()), Precision::single);
    return values;
}

void SynthesisArrays::seedState(coreml::MLState& state, const MLMultiArray& kvK, const MLMultiArray& kvV,
                                const StateLayout& layout, const ArrayRefusalHandler& refuse) {
    using Reason = ArrayRefusal::Reason;
    checkReadable(kvK, "kv_k", refuse, layout.singlePrecisionCaches);
    checkReadable(kvV, "kv_v", refuse, layout.singlePrecisionCaches);
    const int layerCount = layout.layerCount;
    const std::int64_t layerElements = layout.layerElements;
    const auto shape = std::to_string(layerCount) + " layers of " + std::to_string(layerElements) + " values";
    if (layerCount < 0 || layerElements < 0) refuseWith(refuse, {Reason::layout, "", "negative state layout: " + shape});
    // Dividing the limit avoids the overflow that multiplying first would cause. Negative values
    // are already refused, and a layerCount of 0 skips the division.
    if (layerCount > 0 && layerElements > std::numeric_limits<std::int64_t>::max() / layerCount) {
        refuseWith(refuse, {Reason::layout, "", "state layout overflows: " + shape});
    }
    const std::int64_t needed = std::int64_t{layerCount} * layerElements;
    for (const auto& [name, cache] : {std::pair{"kv_k", &kvK}, std::pair{"kv_v", &kvV}}) {
        // A longer cache is accepted; its elements past the needed ones are not read.
        if (cache->count() < needed) {
            refuseWith(refuse, {Reason::cacheSize, name,
                                std::string(name) + " cache output holds " + std::to_string(cache->count()) +
                                    " values, " + std::to_string(needed) + " needed"});
        }
    }
    // Every buffer is checked before the first one is written, so a refusal leaves the state
    // as it was.
    const auto names = state.stateNames();
    const auto checkBuffer = [&](const std::string& name) {
        if (!names.contains(name)) refuseWith(refuse, {Reason::stateBuffer, name, "state has no buffer " + name});
        const auto buffer = state.multiArray(name);
        // Stands before the type and size tests, so an empty buffer is skipped whatever its type.
        // The write step repeats the emptiness test for the same buffers.
        if (buffer->count() == 0 && layout.skipEmptyBuffers) return;
        if (buffer->dataType() != MLMultiArrayDataType::float16 || !buffer->isContiguous() ||
            buffer->count() < layerElements) {
            refuseWith(refuse, {Reason::stateBuffer, name,
                                "state buffer " + name + " (" + buffer->description() + ") cannot take " +
                                    std::to_string(layerElements) + " half-precision values"});
        }
    };
    for (int layer = 0; layer < layerCount; ++layer) {
        checkBuffer(layerName("kv_k_", layer));
        checkBuffer(layerName("kv_v_", layer));
    }
    const auto write = [&](const std::string& name, const MLMultiArray& cache, int layer) {
        state.withMultiArray(name, [&](MLMultiArray& buffer) {
            if (buffer.count() == 0) return;
            // Layers lie back to back in the cache: with layerElements 4, layer 2 reads elements 8
            // to 11. The destination is filled linearly from its data pointer, which is why
            // checkBuffer insists on contiguous halves.
            copyLogicalRange(cache, std::int64_t{layer} * layerElements, layerElements,
                             static_cast<std::byte*>(buffer.dataPointer()), Precision::half);
        });
    };
    for (int layer = 0; layer < layerCount; ++layer) {
        write(layerName("kv_k_", layer), kvK, layer);
        write(layerName("kv_v_", layer), kvV, layer);
    }
}

}  // namespace sonwright
