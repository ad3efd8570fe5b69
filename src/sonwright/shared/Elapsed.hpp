#pragma once
// Wall time spent since a steady-clock reading, in seconds, for timing logs and metrics.

#include <chrono>

namespace sonwright {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace sonwright
