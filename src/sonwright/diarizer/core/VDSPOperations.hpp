#pragma once
// Single-precision vector helpers shared by the streaming diarizer, the speaker database and
// the offline pipeline. Both walk their input in index order, so a result does not depend on
// the machine. Pure; any thread.

#include <span>
#include <vector>

namespace sonwright {

struct VDSPOperations {
    VDSPOperations() = delete;

    // x / max(|x|, 1e-12) with |x| the Euclidean norm: a unit vector, or zeros for a zero
    // vector; an empty vector stays empty.
    static std::vector<float> l2Normalize(std::span<const float> values);

    // ln(sum(exp(x))) computed as m + ln(sum(exp(x - m))) with m the largest entry, so that
    // large entries do not overflow; -infinity for an empty vector, and the largest entry
    // itself when it is infinite.
    static float logSumExp(std::span<const float> values);
};

}  // namespace sonwright
