#pragma once
// The decision of the dual-decode road: which of three chunk plans to finish a long
// recording with, from the tokens each produced on the probe chunks.
//
//   plan A  silence-aligned starts, no warm-up
//   plan B  silence-aligned starts with a warm-up prefix where speech follows the start
//   plan C  the regular grid
//
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"

namespace sonwright {

struct DualDecodeArbitration {
    enum class Plan { a, b, c };

    struct Measures {
        std::int64_t countA = 0;
        std::int64_t countB = 0;
        std::int64_t countC = 0;
        float confA = 0.0f;  // mean token confidence; -inf without tokens
        float confB = 0.0f;
        float confC = 0.0f;
        float ratioB = 1.0f;     // countB / countA (1 when plan A has no token)
        float ratioC = 1.0f;     // countC / countA
        float agreement = 1.0f;  // share of plan A's tokens that plan C confirms
    };

    // Token counts, mean confidences, ratios and the agreement of plan C with plan A (same id
    // within trunc(overlapSeconds / 0.08) / 2 frames, per probe chunk).
    static Measures measure(const std::vector<std::vector<ChunkToken>>& probeA,
                            const std::vector<std::vector<ChunkToken>>& probeB,
                            const std::vector<std::vector<ChunkToken>>& probeC, double overlapSeconds);

    // In order: C when it has at least 15 % more tokens, agrees on three quarters of A's and
    // its confidence is within 0.03 of A's; A when B has fewer than 60 % or more than 90 % of
    // A's tokens; B when its confidence beats A's by more than 0.001; else A.
    static Plan decide(const Measures& measures);

    // "[dual-decode probe] A=(n=…, conf=…) B=(…) C=(…) B/A=… C/A=… C-agree=… -> X"
    static std::string logLine(const Measures& measures, Plan plan);
};

}  // namespace sonwright
