#pragma once
// Signed sizes and indices (shapes and strides are int64) where a container or a 32-bit model
// input wants them.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace sonwright {

// `index` as a container index; the caller has checked that it is not negative.
constexpr std::size_t at(std::int64_t index) { return static_cast<std::size_t>(index); }

// Whether `value` fits an int32 model input unchanged.
constexpr bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace sonwright
