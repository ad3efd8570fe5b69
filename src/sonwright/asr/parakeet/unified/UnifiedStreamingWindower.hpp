#pragma once
// Window planning of the unified streaming engine, and the fixed windows of the offline one.
//
// The streaming windower cuts the growing sample stream into encoder windows of left context,
// chunk and look-ahead: the first window ends after the first chunk and its look-ahead, each
// later one a chunk further; a window starts at most windowSamples before its end, on a frame
// boundary. It also carries the engine's decoded-frame mark.
//
//     UnifiedStreamingWindower windower{config};
//     while (auto plan = windower.nextWindow(received, /*isFinal=*/false)) decode(*plan);
//
// The offline layout gives the starts of 15 s windows overlapping by 2 s.
//
// Plain values; one per engine, used inside its serialised operations.

#include <cstdint>
#include <optional>
#include <vector>

#include "sonwright/asr/parakeet/unified/UnifiedConfig.hpp"

namespace sonwright {

struct UnifiedStreamingWindower {
    // All in global units (samples or frames counted from the start of the stream).
    struct WindowPlan {
        std::int64_t startSample = 0;  // a multiple of frameSamples
        std::int64_t endSample = 0;    // exclusive
        std::int64_t startFrame = 0;   // startSample / frameSamples
        std::int64_t rightContextFrames = 0;  // frames at the end not to decode yet (0 when final)
        bool operator==(const WindowPlan&) const = default;
    };

    UnifiedConfig config;
    std::int64_t consumedSamples = 0;  // where the last planned window ended
    std::int64_t decodedFrames = 0;    // frames decoded so far (advanced by the engine)
    bool finalFlushEmitted = false;    // the final window has been planned

    // The next window once `totalSamples` (received so far) allow it, or nullopt (changing
    // nothing). With `isFinal` a short last window takes the rest of the audio and the
    // withheld look-ahead; after it nothing more is planned until the state is cleared.
    std::optional<WindowPlan> nextWindow(std::int64_t totalSamples, bool isFinal);
    // Back to the start of a stream.
    void reset();
};

struct UnifiedBatchLayout {
    UnifiedConfig config;

    // 15 s rounded down to whole frames (239,360 samples at 16 kHz).
    std::int64_t windowSamples() const;
    // min(window / 2, 2 s) rounded down to whole frames (32,000 samples).
    std::int64_t overlapSamples() const;
    // 0, then every stride (window − overlap) below totalSamples whose window would not
    // begin inside the previous window's overlap tail; empty for no samples.
    std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;
};

}  // namespace sonwright
