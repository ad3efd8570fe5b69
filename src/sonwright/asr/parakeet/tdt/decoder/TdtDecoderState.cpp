/*
 * Creates, copies and advances the recurrent state of the prediction network. A new state starts
 * with zeroed arrays, and update() replaces them with those the network returns, while copyOf
 * duplicates the contents so that two decodes do not write to the same buffers.
 */
#include "sonwright/asr/parakeet/tdt/decoder/TdtDecoderState.hpp"

#include "sonwright/shared/ANEMemoryUtils.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/shared/Error.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TdtDecoderState::TdtDecoderState(std::int64_t decoderLayers) {
    const MLMultiArray::Shape shape{decoderLayers, 1, hiddenSize};
    hiddenState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
    cellState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
    resetData(*hiddenState, 0);
    resetData(*cellState, 0);
}

TdtDecoderState TdtDecoderState::make(std::int64_t decoderLayers) {
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& error) {
        fatalError(std::string("Failed to allocate decoder state: ") + error.what(), "TDT");
    }
}

TdtDecoderState TdtDecoderState::copyOf(const TdtDecoderState& other) {
    // The cached output stays null, so the copy's first use has to run the network again.
    TdtDecoderState copy;
    copy.hiddenState = MLMultiArray::make(other.hiddenState->shape(), MLMultiArrayDataType::float32);
    copy.cellState = MLMultiArray::make(other.cellState->shape(), MLMultiArrayDataType::float32);
    copyData(*copy.hiddenState, *other.hiddenState);
    copyData(*copy.cellState, *other.cellState);
    copy.lastToken = other.lastToken;
    copy.timeJump = other.timeJump;
    return copy;
}

void TdtDecoderState::update(const coreml::MLFeatureProvider& outputs) {
    // A missing output keeps the present array, which the decoder may have offered to the model as
    // its output buffer.
    if (auto hidden = outputs.multiArray("h_out")) hiddenState = std::move(hidden);
    if (auto cell = outputs.multiArray("c_out")) cellState = std::move(cell);
}

}  // namespace sonwright
