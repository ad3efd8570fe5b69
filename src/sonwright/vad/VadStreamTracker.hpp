#pragma once
// The speech start and end decisions of streaming detection, one chunk at a time, over the
// chunk's speech probability: the same two thresholds, minimum silence and padding as
// segmentation, without minimum-speech filtering, length limits or splitting. At most one
// event per chunk. Model-free and stateless (the caller's VadStreamState carries everything);
// any thread.

#include <cstdint>

#include "sonwright/vad/VadSegmentationConfig.hpp"
#include "sonwright/vad/VadTypes.hpp"

namespace sonwright {

struct VadStreamTracker {
    VadStreamTracker() = delete;

    // The state after a chunk of `chunkLength` real samples scored `probability`, with
    // `outputState` as its model state, and the event it brought. A start is reported at the
    // chunk's start minus the padding, an end at the end of the first silent chunk plus the
    // padding minus this chunk's length, both at least 0. With `returnSeconds` the event also
    // carries eventTime(position, timeResolution).
    static VadStreamResult advance(const VadStreamState& state, float probability, std::int64_t chunkLength,
                                   VadState outputState, float defaultThreshold, const VadSegmentationConfig& config,
                                   bool returnSeconds, int timeResolution);

    // `sampleIndex` in seconds at 16,000 samples per second, rounded to `timeResolution`
    // decimal places (halves away from zero; a negative count rounds to tens, hundreds, …).
    // Computed in double precision: where the scaled value is already whole, or the scale is
    // beyond the range of a double, the unrounded seconds come back; a scale that underflows
    // to 0 gives 0.
    static double eventTime(std::int64_t sampleIndex, int timeResolution);
};

}  // namespace sonwright
