// Reductions, arg-reductions, softmax, cumulative sums and sorting.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "coreml/mil/ops/KernelUtil.hpp"
#include "coreml/mil/ops/VectorMath.hpp"

namespace coreml {
namespace {

// Tensor kernels that collapse, scan or order values along axes; registerReductionOps binds each
// to its operator name. The reduce_* operators share one template whose kind fixes, at compile
// time, the starting value, the per-value step and the closing step. reduceOp sends float input
// with adjacent reduced axes to the pooled reduceRun and handles the rest in a serial walk. The
// other kernels split the shape around one axis into outer, length and inner, so entry k of a line
// sits at (o * length + k) * inner + i. Scratch vectors are thread_local and keep old contents
// between calls, so they must be resized or refilled before use.
enum class Reduce { sum, mean, prod, max, min, l1, l2, sumSquare, logSum, logSumExp };

// Reads `axes` (default all), returns a per-axis flag and the output shape.
Dims reducedShape(const OpContext& ctx, const Tensor& x, bool keepDims, std::array<bool, Dims::capacity>& reduced) {
    bool present = false;
    const Dims axes = ctx.intsParam("axes", &present);
    // With no `axes` every flag starts set and the whole tensor collapses. An `axes` that is given
    // but empty leaves all flags clear, so each value forms its own group.
    reduced.fill(!present);
    if (present) {
        // Flags rather than a list make repeated axes harmless: naming one twice sets the same
        // flag again.
        for (std::int64_t a : axes) reduced[static_cast<std::size_t>(ctx.axis(a, x.rank()))] = true;
    }
    Dims out;
    // For shape [2, 3, 4] with axis 1 reduced, this gives [2, 4], or [2, 1, 4] with keepDims.
    for (int k = 0; k < x.rank(); ++k) {
        if (!reduced[static_cast<std::size_t>(k)]) out.push_back(x.dim(k));
        else if (keepDims) out.push_back(1);
    }
    return out;
}

// One input value into its output's double accumulator.
template <Reduce kind>
inline void accumulate(double& a, double v) {
    // For logSum and l2 this gathers only the plain or squared sum; the log or root is taken once,
    // after the last value. mean likewise divides at the end.
    switch (kind) {
        case Reduce::sum:
        case Reduce::mean:
        case Reduce::logSum: a += v; break;
        case Reduce::prod: a *= v; break;
        case Reduce::max:
        // For logSumExp this pass finds only the maximum; reduceOp makes a second pass for the
        // sum. The isnan test lets a NaN in, and it then stays, because v > a is false once a is
        // NaN.
        case Reduce::logSumExp: a = (std::isnan(v) || v > a) ? v : a; break;
        case Reduce::min: a = (std::isnan(v) || v < a) ? v : a; break;
        case Reduce::l1: a += std::fabs(v); break;
        case Reduce::l2:
        case Reduce::sumSquare: a += v * v; break;
    }
}

// The identity of each operation, so the first value needs no special case. It is also what an
// empty group is left with before the closing step: 0 for a sum, 1 for a product, -infinity for
// max.
template <Reduce kind>
double initialValue() {
    if (kind == Reduce::prod) return 1.0;
    if (kind == Reduce::max || kind == Reduce::logSumExp) return -INFINITY;
    if (kind == Reduce::min) return INFINITY;
    return 0.0;
}

// The closing step for reduceRun. reduceOp repeats the same three adjustments on its own path,
// where the result may be an integer, so a change to one must be made in both. logSumExp has no
// branch here because its log needs the second pass.
template <Reduce kind>
float finalValue(double v, std::int64_t groupSize) {
    if (kind == Reduce::mean) v /= static_cast<double>(groupSize);
    if (kind == Reduce::l2) v = std::sqrt(v);
    if (kind == Reduce::logSum) v = std::log(v);
    return static_cast<float>(v);
}

// A float reduction over one run of adjacent axes, x seen as [outer, length, inner]: each
// output accumulates its values in the order the general walk visits them (so the results
// are the same to the bit), with the outputs spread over the pool in chunks of
// 64k values or more (a chunk stalled on a busy machine costs more than the sum saves).
template <Reduce kind>
void reduceRun(const OpContext& ctx, const float* x, std::int64_t outer, std::int64_t length, std::int64_t inner, float* out) {
    // The grain counts outer blocks, not values: length 16 and inner 64 make 1024 values per
    // block, hence 64 blocks per chunk. The inner max avoids dividing by zero on an empty block,
    // the outer one keeps the grain at 1 or more when a block exceeds 65536 values. When axis 0 is
    // reduced, outer is 1 and there is nothing to split.
    parallelRange(ctx, outer, std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(length * inner, 1)), [&](std::int64_t begin, std::int64_t end) {
        // Declared inside the lambda so that each pool thread gets its own accumulators; declared
        // outside, threads would need separate buffers passed in.
        thread_local std::vector<double> acc;
        acc.resize(static_cast<std::size_t>(inner));
        for (std::int64_t o = begin; o < end; ++o) {
            const float* group = x + o * length * inner;
            // When the run ends at the last axis, a group is contiguous and one scalar is enough.
            if (inner == 1) {
                double a = initialValue<kind>();
                for (std::int64_t k = 0; k < length; ++k) accumulate<kind>(a, group[k]);
                out[o] = finalValue<kind>(a, length);
                continue;
            }
            // Refilled for every outer block, since the vector still holds the previous block's
            // totals.
            std::fill(acc.begin(), acc.end(), initialValue<kind>());
            // Going line by line reads memory in order while each of the inner outputs still
            // receives its values with k rising, which keeps the sums identical to the general
            // walk.
            for (std::int64_t k = 0; k < length; ++k) {
                const float* line = group + k * inner;
                for (std::int64_t i = 0; i < inner; ++i) accumulate<kind>(acc[static_cast<std::size_t>(i)], line[i]);
            }
            for (std::int64_t i = 0; i < inner; ++i) out[o * inner + i] = finalValue<kind>(acc[static_cast<std::size_t>(i)], length);
        }
    });
}

template <Reduce kind>
void reduceOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() == DType::string) ctx.fail("cannot reduce strings");
    const bool keepDims = ctx.boolParam("keep_dims", false);
    std::array<bool, Dims::capacity> reduced{};
    const Dims outShape = reducedShape(ctx, x, keepDims, reduced);
    // Output strides seen from the input's axes (0 on reduced axes).
    Dims full;
    // The reduced axes stay in as size 1 so that strides line up with the input's axes even when
    // outShape drops them. For [2, 3, 4] reduced on axis 1, full is [2, 1, 4] and strides become
    // [4, 0, 1]; the 0 makes a step along axis 1 land on the same output.
    for (int k = 0; k < x.rank(); ++k) full.push_back(reduced[static_cast<std::size_t>(k)] ? 1 : x.dim(k));
    const Dims fullStrides = contiguousStrides(full);
    Dims strides;
    for (int k = 0; k < x.rank(); ++k) strides.push_back(reduced[static_cast<std::size_t>(k)] ? 0 : fullStrides[k]);
    // Integer input stays int32 only for sum, prod, max and min. The other kinds divide, take
    // roots or logs, or are otherwise given a float32 output.
    const bool isInt = x.dtype() != DType::float32 && (kind == Reduce::sum || kind == Reduce::prod ||
                                                      kind == Reduce::max || kind == Reduce::min);
    Tensor& out = ctx.output();
    out.reset(isInt ? DType::int32 : DType::float32, outShape);
    const std::int64_t n = out.count();
    // The number of inputs folded into each output. n is 0 when a kept axis is empty, so the
    // division is guarded.
    const std::int64_t groupSize = n == 0 ? 0 : x.count() / n;
    if (x.count() > 0 && groupSize == 0) ctx.fail("cannot reduce");
    // reduceRun reads floats and makes one pass, which rules out integer input and logSumExp.
    if (x.dtype() == DType::float32 && kind != Reduce::logSumExp && n > 0) {
        // Reduced axes side by side: x is [outer, length, inner].
        int first = -1, last = -1;
        for (int k = 0; k < x.rank(); ++k) {
            if (!reduced[static_cast<std::size_t>(k)]) continue;
            if (first < 0) first = k;
            last = k;
        }
        // An unreduced axis between first and last breaks the run. Axes {1, 2} of [2, 3, 4, 5]
        // give outer 2, length 12, inner 5, while axes {0, 2} of [2, 3, 4] fall through to the
        // walk. With no reduced axis first stays -1, which also leads to the walk.
        bool adjacent = first >= 0;
        std::int64_t outer = 1, inner = 1;
        for (int k = 0; k < x.rank(); ++k) {
            if (k < first) outer *= x.dim(k);
            else if (k > last) inner *= x.dim(k);
            else adjacent = adjacent && reduced[static_cast<std::size_t>(k)];
        }
        if (adjacent) return reduceRun<kind>(ctx, x.f(), outer, groupSize, inner, out.f());
    }
    // Walks the input once, calling f(outIndex, value).
    const auto walk = [&](auto&& f) {
        Dims counter;
        counter.resize(x.rank());
        std::int64_t o = 0;
        for (std::int64_t k = 0; k < x.count(); ++k) {
            f(o, x.dtype() == DType::float32 ? static_cast<double>(x.f()[k]) : static_cast<double>(x.i()[k]));
            for (int d = x.rank() - 1; d >= 0; --d) {
                if (++counter[d] < x.dim(d)) {
                    o += strides[d];
                    break;
                }
                o -= strides[d] * (x.dim(d) - 1);
                counter[d] = 0;
            }
        }
    };
    thread_local std::vector<double> acc;  // double accumulation; kept per thread so calls reuse it
    acc.assign(static_cast<std::size_t>(n), initialValue<kind>());
    walk([&](std::int64_t o, double v) { accumulate<kind>(acc[static_cast<std::size_t>(o)], v); });
    // acc now holds each group's maximum m. Summing exp(v - m) and adding m back after the log
    // avoids overflow: for 1000 and 1000 the sum is 2 and the result 1000 + log 2, though
    // exp(1000) exceeds a double.
    if (kind == Reduce::logSumExp) {
        thread_local std::vector<double> sums;
        sums.assign(static_cast<std::size_t>(n), 0.0);
        walk([&](std::int64_t o, double v) {
            const double m = acc[static_cast<std::size_t>(o)];
            // With an infinite m, v - m could be infinity minus infinity, which is NaN. Counting
            // the values equal to m gives a finite log, so adding it leaves m infinite.
            sums[static_cast<std::size_t>(o)] += std::isinf(m) ? (v == m ? 1.0 : 0.0) : std::exp(v - m);
        });
        for (std::int64_t o = 0; o < n; ++o) acc[static_cast<std::size_t>(o)] += std::log(sums[static_cast<std::size_t>(o)]);
    }
    for (std::int64_t o = 0; o < n; ++o) {
        double v = acc[static_cast<std::size_t>(o)];
        // Mirrors finalValue but stays in double, so that an integer result is not first rounded
        // to float.
        if (kind == Reduce::mean) v /= static_cast<double>(groupSize);
        if (kind == Reduce::l2) v = std::sqrt(v);
        if (kind == Reduce::logSum) v = std::log(v);
        if (isInt) out.i()[o] = truncateToInt(v);
        else out.f()[o] = static_cast<float>(v);
    }
}

template <bool isMax>
void argReduceOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.rank() == 0) ctx.fail("needs rank >= 1");
    const int axis = ctx.axis(ctx.intParam("axis", -1), x.rank());
    const bool keepDims = ctx.boolParam("keep_dims", false);
    Dims shape = x.shape();
    // Both shapes hold the same number of entries in the same order, so the write index below does
    // not depend on keepDims.
    if (keepDims) shape[axis] = 1;
    else shape.erase(axis);
    Tensor& out = ctx.output();
    out.reset(DType::int32, shape);
    const AxisSplit s = splitAt(x.shape(), axis);
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t i = 0; i < s.inner; ++i) {
            std::int64_t best = 0;
            double bestValue = 0;
            for (std::int64_t k = 0; k < s.length; ++k) {
                const double v = x.valueAt((o * s.length + k) * s.inner + i);
                // k == 0 seeds the search, so the placeholder 0 in bestValue never competes, which
                // matters when all values are negative for a maximum. The strict comparison keeps
                // the lowest index on ties: argmax of [3, 7, 7] is 1. An axis of length 0 yields
                // 0.
                if (k == 0 || (isMax ? v > bestValue : v < bestValue)) {
                    best = k;
                    bestValue = v;
                }
            }
            out.i()[o * s.inner + i] = static_cast<std::int32_t>(best);
        }
    }
}

void softmaxOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() != DType::float32) ctx.fail("x must be float");
    Tensor& out = ctx.output();
    out.reset(DType::float32, x.shape());
    if (x.rank() == 0) {
        // A scalar is a distribution over one entry, hence 1 whatever its value.
        out.f()[0] = 1.0f;
        return;
    }
    const int axis = ctx.axis(ctx.intParam("axis", -1), x.rank());
    const AxisSplit s = splitAt(x.shape(), axis);
    const float* px = x.f();
    float* po = out.f();
    // Counted in lines along the axis: length 1000 gives 32 lines, or about 32k values per chunk.
    const std::int64_t grain = std::max<std::int64_t>(1, 32768 / std::max<std::int64_t>(s.length, 1));
    // Along the last axis each line is contiguous and can go straight to the vector routine; other
    // axes need the strided loop below.
    if (s.inner == 1) {
        parallelRange(ctx, s.outer, grain, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) vectormath::softmax(px + r * s.length, po + r * s.length, s.length);
        });
        return;
    }
    // Outer and inner are flattened into one index r, so work is still divided when the axis is
    // the first one and outer is 1. The quotient and remainder by inner recover the pair.
    parallelRange(ctx, s.outer * s.inner, grain,
                  [&](std::int64_t begin, std::int64_t end) {
                      for (std::int64_t r = begin; r < end; ++r) {
                          const std::int64_t o = r / s.inner;
                          const std::int64_t i = r % s.inner;
                          const float* in = px + o * s.length * s.inner + i;
                          float* dst = po + o * s.length * s.inner + i;
                          float m = -INFINITY;
                          // Subtracting the maximum makes the largest exponent 0, so for finite
                          // input exp cannot overflow and the sum is at least 1.
                          for (std::int64_t k = 0; k < s.length; ++k) m = std::max(m, in[k * s.inner]);
                          float sum = 0;
                          for (std::int64_t k = 0; k < s.length; ++k) {
                              const float e = std::exp(in[k * s.inner] - m);
                              dst[k * s.inner] = e;
                              sum += e;
                          }
                          const float inv = 1.0f / sum;
                          for (std::int64_t k = 0; k < s.length; ++k) dst[k * s.inner] *= inv;
                      }
                  });
}

void cumsumOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() == DType::string) ctx.fail("cannot sum strings");
    const int axis = ctx.axis(ctx.intParam("axis", 0), x.rank());
    const bool exclusive = ctx.boolParam("exclusive", false);
    const bool reverse = ctx.boolParam("reverse", false);
    Tensor& out = ctx.output();
    out.reset(x.dtype() == DType::float32 ? DType::float32 : DType::int32, x.shape());
    const AxisSplit s = splitAt(x.shape(), axis);
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t i = 0; i < s.inner; ++i) {
            // Kept in double, so values are not rounded to the output type between steps.
            double running = 0;
            for (std::int64_t step = 0; step < s.length; ++step) {
                // `reverse` changes only the order of visits; each total is still written at its
                // own position. For [1, 2, 3] the output is [1, 3, 6], exclusive [0, 1, 3],
                // reverse [6, 5, 3], and both together [5, 3, 0].
                const std::int64_t k = reverse ? s.length - 1 - step : step;
                const std::int64_t at = (o * s.length + k) * s.inner + i;
                const double v = x.valueAt(at);
                if (exclusive) {
                    out.setValueAt(at, running);
                    running += v;
                } else {
                    running += v;
                    out.setValueAt(at, running);
                }
            }
        }
    }
}

// Sorted positions along an axis: descending unless `ascending`, ties keep the lower index.
void sortAlong(const Tensor& x, std::int64_t base, std::int64_t length, std::int64_t stride, bool ascending,
               std::vector<std::int64_t>& order) {
    order.resize(static_cast<std::size_t>(length));
    // Starting from rising positions and sorting stably is what settles ties in both directions.
    // Descending, [3, 1, 3] gives 0, 2, 1. The entries are positions along the axis, so callers
    // multiply by the stride to reach a tensor element.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        const double va = x.valueAt(base + a * stride);
        const double vb = x.valueAt(base + b * stride);
        return ascending ? va < vb : va > vb;
    });
}

void topkOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.rank() == 0 || x.dtype() == DType::string) ctx.fail("needs a numeric tensor of rank >= 1");
    const int axis = ctx.axis(ctx.intParam("axis", -1), x.rank());
    std::int64_t k = ctx.intParam("k", 1);
    // A negative k asks for the whole axis. The check that follows keeps k within the sorted
    // positions, which the copy loop indexes up to k - 1.
    if (k < 0) k = x.dim(axis);
    if (k > x.dim(axis)) ctx.fail("k exceeds the axis length");
    const bool ascending = ctx.boolParam("ascending", false);
    const bool sort = ctx.boolParam("sort", true);
    Dims shape = x.shape();
    shape[axis] = k;
    Tensor& values = ctx.output(0);
    values.reset(x.dtype(), shape);
    Tensor* indices = ctx.outputCount() > 1 ? &ctx.output(1) : nullptr;
    if (indices) indices->reset(DType::int32, shape);
    const AxisSplit s = splitAt(x.shape(), axis);
    thread_local std::vector<std::int64_t> order;
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t i = 0; i < s.inner; ++i) {
            const std::int64_t base = o * s.length * s.inner + i;
            sortAlong(x, base, s.length, s.inner, ascending, order);
            // The k winners are already chosen; this only puts them back in axis order. For [7, 1,
            // 9] with k 2, the sorted result is 9, 7 and the unsorted one 7, 9.
            if (!sort) std::sort(order.begin(), order.begin() + k);
            for (std::int64_t j = 0; j < k; ++j) {
                const std::int64_t src = base + order[static_cast<std::size_t>(j)] * s.inner;
                // The output axis has k entries, so the block offset uses k here where the source
                // uses s.length.
                const std::int64_t dst = (o * k + j) * s.inner + i;
                values.setValueAt(dst, x.valueAt(src));
                if (indices) indices->i()[dst] = static_cast<std::int32_t>(order[static_cast<std::size_t>(j)]);
            }
        }
    }
}

void argsortOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.rank() == 0 || x.dtype() == DType::string) ctx.fail("needs a numeric tensor of rank >= 1");
    const int axis = ctx.axis(ctx.intParam("axis", -1), x.rank());
    const bool ascending = ctx.boolParam("ascending", false);
    Tensor& out = ctx.output();
    out.reset(DType::int32, x.shape());
    const AxisSplit s = splitAt(x.shape(), axis);
    thread_local std::vector<std::int64_t> order;
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t i = 0; i < s.inner; ++i) {
            const std::int64_t base = o * s.length * s.inner + i;
            sortAlong(x, base, s.length, s.inner, ascending, order);
            // Slot j receives the position of the j-th value in sorted order, not the rank of
            // value j: [30, 10, 20] ascending gives [1, 2, 0]. Output and input share a shape, so
            // base and stride serve for both.
            for (std::int64_t j = 0; j < s.length; ++j) out.i()[base + j * s.inner] = static_cast<std::int32_t>(order[static_cast<std::size_t>(j)]);
        }
    }
}

}  // namespace

// Each reduction is a separate instantiation, so a new Reduce kind needs its steps in the
// templates above as well as an entry here.
void registerReductionOps(OpRegistry& r) {
    r.add("reduce_sum", reduceOp<Reduce::sum>);
    r.add("reduce_mean", reduceOp<Reduce::mean>);
    r.add("reduce_prod", reduceOp<Reduce::prod>);
    r.add("reduce_max", reduceOp<Reduce::max>);
    r.add("reduce_min", reduceOp<Reduce::min>);
    r.add("reduce_l1_norm", reduceOp<Reduce::l1>);
    r.add("reduce_l2_norm", reduceOp<Reduce::l2>);
    r.add("reduce_sum_square", reduceOp<Reduce::sumSquare>);
    r.add("reduce_log_sum", reduceOp<Reduce::logSum>);
    r.add("reduce_log_sum_exp", reduceOp<Reduce::logSumExp>);
    r.add("reduce_argmax", argReduceOp<true>);
    r.add("reduce_argmin", argReduceOp<false>);
    r.add("softmax", softmaxOp);
    r.add("cumsum", cumsumOp);
    r.add("topk", topkOp);
    r.add("argsort", argsortOp);
}

}  // namespace coreml
