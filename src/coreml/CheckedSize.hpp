#pragma once
// Products and sums of sizes (dimensions, strides, repetitions, padding) that a file or a
// caller gives: nullopt where the result would overflow a signed 64-bit integer, which the
// plain operators leave undefined. The one check such arithmetic in the runtime goes through.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace coreml {

inline std::optional<std::int64_t> checkedProduct(std::span<const std::int64_t> factors) {
    std::int64_t p = 1;
    for (const std::int64_t f : factors) {
        if (__builtin_mul_overflow(p, f, &p)) return std::nullopt;
    }
    return p;
}

inline std::optional<std::int64_t> checkedSum(std::span<const std::int64_t> terms) {
    std::int64_t s = 0;
    for (const std::int64_t t : terms) {
        if (__builtin_add_overflow(s, t, &s)) return std::nullopt;
    }
    return s;
}

inline std::optional<std::int64_t> checkedProduct(std::initializer_list<std::int64_t> factors) {
    return checkedProduct(std::span(factors.begin(), factors.size()));
}

inline std::optional<std::int64_t> checkedSum(std::initializer_list<std::int64_t> terms) {
    return checkedSum(std::span(terms.begin(), terms.size()));
}

}  // namespace coreml
