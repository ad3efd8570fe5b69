#pragma once
// The frame grid of a chunk in seconds: frame f starts at start + f × step and lasts
// duration. A plain value; any thread.

namespace sonwright {

struct SlidingWindow {
    double start = 0.0;
    double duration = 0.0;
    double step = 0.0;

    bool operator==(const SlidingWindow&) const = default;
};

}  // namespace sonwright
