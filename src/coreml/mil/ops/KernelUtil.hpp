#pragma once
// Loops shared by the kernel families: parallel maps and broadcast iteration.

#include <cmath>
#include <cstdint>
#include <limits>

#include "coreml/mil/ops/OpKernel.hpp"

namespace coreml {

// Runs body(begin, end) over [0, n), on the pool when the range is large enough to pay off.
template <typename Body>
void parallelRange(const OpContext& ctx, std::int64_t n, std::int64_t grain, Body&& body) {
    if (n <= grain) {
        body(std::int64_t{0}, n);
        return;
    }
    ctx.pool().parallelFor(n, grain, body);
}

// Calls f(outIndex, aIndex, bIndex) for every element of `shape`, with a and b read through
// broadcast strides. The innermost axis is the tight loop.
template <typename F>
void forEachBroadcast(const OpContext& ctx, const Dims& shape, const Dims& sa, const Dims& sb, F&& f) {
    const int rank = shape.size();
    if (rank == 0) {
        f(0, 0, 0);
        return;
    }
    const std::int64_t inner = shape[rank - 1];
    const std::int64_t ia = sa[rank - 1];
    const std::int64_t ib = sb[rank - 1];
    const std::int64_t rows = inner == 0 ? 0 : shape.product() / inner;
    parallelRange(ctx, rows, std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(inner, 1)),
                  [&](std::int64_t begin, std::int64_t end) {
                      for (std::int64_t row = begin; row < end; ++row) {
                          std::int64_t rest = row;
                          std::int64_t offA = 0;
                          std::int64_t offB = 0;
                          for (int k = rank - 2; k >= 0; --k) {
                              const std::int64_t c = rest % shape[k];
                              rest /= shape[k];
                              offA += c * sa[k];
                              offB += c * sb[k];
                          }
                          const std::int64_t base = row * inner;
                          // The common strides as constants, so that these loops vectorise.
                          if (ia == 1 && ib == 1) {
                              for (std::int64_t j = 0; j < inner; ++j) f(base + j, offA + j, offB + j);
                          } else if (ia == 1 && ib == 0) {
                              for (std::int64_t j = 0; j < inner; ++j) f(base + j, offA + j, offB);
                          } else if (ia == 0 && ib == 1) {
                              for (std::int64_t j = 0; j < inner; ++j) f(base + j, offA, offB + j);
                          } else {
                              for (std::int64_t j = 0; j < inner; ++j) f(base + j, offA + j * ia, offB + j * ib);
                          }
                      }
                  });
}

// Float to int32 truncating toward zero, saturating instead of overflowing.
inline std::int32_t truncateToInt(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace coreml

namespace coreml {

// Copies out[idx] = src[offset + Σ idx_k · strides_k] for every idx of `outShape`, bitwise
// (works for every four-byte compute type). Strides may be negative or zero.
void stridedCopy(const OpContext& ctx, const Tensor& src, std::int64_t offset, const Dims& strides, const Dims& outShape,
                 Tensor& out);

// Splits `shape` around `axis`: product before, the axis length, product after.
struct AxisSplit {
    std::int64_t outer = 1;
    std::int64_t length = 1;
    std::int64_t inner = 1;
};
AxisSplit splitAt(const Dims& shape, int axis);

}  // namespace coreml
