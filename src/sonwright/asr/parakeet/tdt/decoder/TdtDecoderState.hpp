#pragma once
// The prediction-network state carried from one decode call to the next: LSTM hidden and cell
// arrays, the last token fed, the cached network output and the frame carry-over.
//
// The arrays are shared: a plain copy of the record refers to the same two buffers, and the
// decoder writes them in place, so one state (with its plain copies) serves one decode at a
// time. Work that runs in parallel takes independent states from the constructor or from
// copyOf. The caller owns the state; an engine keeps none.

#include <cstdint>
#include <memory>
#include <optional>

#include "coreml/MLFeatureProvider.hpp"
#include "coreml/MLMultiArray.hpp"

namespace sonwright {

struct TdtDecoderState {
    // The prediction network's hidden size.
    static constexpr std::int64_t hiddenSize = 640;

    // Zeroed [decoderLayers, 1, 640] float arrays in the aligned layout; nothing cached. Throws
    // the allocator's coreml::MLModelError when the memory cannot be had.
    explicit TdtDecoderState(std::int64_t decoderLayers);

    // As the constructor; stops the program with "Failed to allocate decoder state: …" when the
    // memory cannot be had (nothing sound can go on without it).
    static TdtDecoderState make(std::int64_t decoderLayers);

    // An independent copy: new contiguous arrays with the same contents, the same last token
    // and time jump, and no cached output.
    static TdtDecoderState copyOf(const TdtDecoderState& other);

    // Adopts the arrays "h_out" and "c_out" of a prediction network output, when present.
    void update(const coreml::MLFeatureProvider& outputs);

    std::shared_ptr<coreml::MLMultiArray> hiddenState;
    std::shared_ptr<coreml::MLMultiArray> cellState;
    // Last non-blank token fed to the prediction network.
    std::optional<std::int64_t> lastToken;
    // Cached "decoder" output of the prediction network; null when none.
    std::shared_ptr<coreml::MLMultiArray> predictorOutput;
    // Frames by which the previous call ran past its window's end (negative when it stopped
    // early); absent after a last window and in a fresh state.
    std::optional<std::int64_t> timeJump;

private:
    TdtDecoderState() = default;
};

}  // namespace sonwright
