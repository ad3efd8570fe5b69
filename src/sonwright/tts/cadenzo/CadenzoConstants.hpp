#pragma once
// Fixed numbers of the Cadenzo synthesizer.

#include <array>

namespace sonwright {

struct CadenzoConstants {
    // Frame counts of the synthesizer bundles, one bundle per bucket, ascending.
    static constexpr std::array<int, 8> frameBuckets = {256, 384, 512, 640, 768, 896, 1024, 2048};
};

}  // namespace sonwright
