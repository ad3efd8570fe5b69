#pragma once
// The timing lines the offline stages write to standard error, and the signpost hook of
// their model calls.

#include <string_view>

namespace sonwright {

class AppLogger;

struct OfflineProfiling {
    OfflineProfiling() = delete;

    // Writes "[Profiling] " + line + "\n" to standard error in one write, so lines of
    // concurrent stages never interleave. A failed write is logged as a warning through
    // `failureLogger` ("Failed to write profiling log: " + the reason); nothing is thrown.
    static void emit(std::string_view line, const AppLogger& failureLogger);

    // Marks an interval of interest around a model call. Nothing on this platform records
    // them; the hook keeps the places of the intervals in the code.
    struct Interval {
        explicit Interval(std::string_view /*name*/) {}
    };
};

}  // namespace sonwright
