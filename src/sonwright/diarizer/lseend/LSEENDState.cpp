/*
 * Allocates, zeroes and copies the six arrays that carry an LS-EEND stream from one chunk to the
 * next. Both constructors fill arrays_ in one fixed order, which the accessors and the copying
 * loops rely on. Copies go through a stride-aware routine because equal shapes may have different
 * row padding.
 */
#include "sonwright/diarizer/lseend/LSEENDState.hpp"

#include <stdexcept>

#include "sonwright/diarizer/lseend/LSEENDMetadata.hpp"
#include "sonwright/shared/ANEMemoryUtils.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArrayDataType;

LSEENDState::Array aligned(const coreml::MLMultiArray::Shape& shape) {
    return ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
}

}  // namespace

LSEENDState::LSEENDState(const LSEENDMetadata& metadata)
    : LSEENDState(
          aligned({metadata.validated().encNLayers, 1, metadata.nHeads, metadata.headDim(), metadata.headDim()}),
          aligned({metadata.encNLayers, 1}),
          aligned({metadata.encNLayers, 1, metadata.convKernelSize, metadata.nUnits}),
          aligned({1, metadata.nUnits, 2 * metadata.convDelay}),
          aligned({metadata.decNLayers, metadata.maxNspks, metadata.nHeads, metadata.headDim(), metadata.headDim()}),
          aligned({metadata.decNLayers, 1})) {}

// Argument order fixes the index each accessor reads, so the two must change together. The null
// check matters because reset(), copy() and copyTo() dereference every array; arrays given to the
// setters must be non-null too.
LSEENDState::LSEENDState(Array encRetKv, Array encRetScale, Array encConvCache, Array cnnWindow, Array decRetKv,
                         Array decRetScale)
    : arrays_{std::move(encRetKv), std::move(encRetScale), std::move(encConvCache),
              std::move(cnnWindow), std::move(decRetKv),    std::move(decRetScale)} {
    for (const auto& array : arrays_) {
        if (!array) throw std::invalid_argument("LSEENDState: every state array must be given");
    }
}

void LSEENDState::reset() {
    for (const auto& array : arrays_) resetData(*array, 0.0f);
}

// The new arrays are held locally until the end, so a failed allocation releases those already
// made and leaves this state untouched.
LSEENDState LSEENDState::copy() const {
    std::array<Array, arrayCount> copies;
    for (std::size_t i = 0; i < arrayCount; ++i) {
        copies[i] = ANEMemoryUtils::createAlignedArray(arrays_[i]->shape(), arrays_[i]->dataType(), true);
        ANEMemoryUtils::strideAwareCopy(*arrays_[i], *copies[i]);
    }
    return LSEENDState(std::move(copies[0]), std::move(copies[1]), std::move(copies[2]), std::move(copies[3]),
                       std::move(copies[4]), std::move(copies[5]));
}

// Works array by array: if the fourth shape differs, the first three have already been overwritten
// in `destination`.
void LSEENDState::copyTo(LSEENDState& destination) const {
    for (std::size_t i = 0; i < arrayCount; ++i) ANEMemoryUtils::strideAwareCopy(*arrays_[i], *destination.arrays_[i]);
}

}  // namespace sonwright
