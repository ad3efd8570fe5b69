/*
 * Runs linear, matmul, einsum and scaled dot-product attention as small MIL programs and compares
 * each result with a reference worked out in double by plain loops. Inputs come from seeded random
 * tensors, pass through runOp as the operation's operands and through toRef into the reference,
 * and both results meet in expectClose. A shared matmul reference serves linear and matmul, while
 * einsum and attention spell out their sums in place. The references append values in row-major
 * order, so their loops must run in the order of the output's axes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "OpHarness.hpp"

using namespace testsupport;
using coreml::Dims;

namespace {

// NumPy matmul in double, with optional transposes of the last two axes.
RefTensor refMatmul(RefTensor a, RefTensor b, bool ta, bool tb) {
    // Needs an operand of at least two axes, since r - 2 would wrap around for a vector. Each
    // element goes to the position its swapped index has in the new shape, so leading batch axes
    // stay where they are.
    const auto transpose = [](RefTensor t) {
        const std::size_t r = t.shape.size();
        RefTensor o = t;
        std::swap(o.shape[r - 1], o.shape[r - 2]);
        for (std::int64_t k = 0; k < t.count(); ++k) {
            auto idx = unravel(k, t.shape);
            std::swap(idx[r - 1], idx[r - 2]);
            o.values[static_cast<std::size_t>(ravel(idx, o.shape))] = t.values[static_cast<std::size_t>(k)];
        }
        return o;
    };
    if (ta) a = transpose(a);
    if (tb) b = transpose(b);
    // A vector becomes a one-row matrix on the left or a one-column matrix on the right. The flags
    // remember this so that the added axis is left out of the result: {4} times {4, 5} is computed
    // as {1, 4} times {4, 5} and gives shape {5}.
    const bool va = a.shape.size() == 1, vb = b.shape.size() == 1;
    if (va) a.shape.insert(a.shape.begin(), 1);
    if (vb) b.shape.push_back(1);
    // The inner size k is read from a alone; b must have the same size in its second-last axis,
    // which is not checked here.
    const std::int64_t m = a.shape[a.shape.size() - 2], k = a.shape.back(), n = b.shape.back();
    std::vector<std::int64_t> ba(a.shape.begin(), a.shape.end() - 2), bb(b.shape.begin(), b.shape.end() - 2);
    // Batch axes line up from the right, so the shorter list gets leading ones. For {2, 1, 3, 4}
    // times {3, 4, 2} the batch lists are {2, 1} and {1, 3}, and the result has shape {2, 3, 3,
    // 2}.
    const std::size_t rank = std::max(ba.size(), bb.size());
    while (ba.size() < rank) ba.insert(ba.begin(), 1);
    while (bb.size() < rank) bb.insert(bb.begin(), 1);
    std::vector<std::int64_t> batch(rank);
    // The larger size is the broadcast size only because the two sizes are equal or one of them is
    // 1.
    for (std::size_t d = 0; d < rank; ++d) batch[d] = std::max(ba[d], bb[d]);
    RefTensor out;
    out.shape = batch;
    if (!va) out.shape.push_back(m);
    if (!vb) out.shape.push_back(n);
    // Starts at 1 so that plain matrices, whose batch list is empty, still get one pass.
    std::int64_t batches = 1;
    for (auto d : batch) batches *= d;
    for (std::int64_t bi = 0; bi < batches; ++bi) {
        const auto idx = unravel(bi, batch);
        std::int64_t oa = 0, ob = 0;
        // Finds which matrix of each operand this batch entry uses; an axis of size 1 always
        // contributes index 0. With batch lists {2, 1} and {1, 3}, entry {1, 2} takes matrix 1 of
        // a and matrix 2 of b.
        for (std::size_t d = 0; d < rank; ++d) {
            oa = oa * ba[d] + (ba[d] == 1 ? 0 : idx[d]);
            ob = ob * bb[d] + (bb[d] == 1 ? 0 : idx[d]);
        }
        // An axis dropped from the shape has size 1, so the order of the appended values fits the
        // shape either way.
        for (std::int64_t i = 0; i < m; ++i) {
            for (std::int64_t j = 0; j < n; ++j) {
                double s = 0;
                for (std::int64_t q = 0; q < k; ++q)
                    s += a.values[static_cast<std::size_t>(oa * m * k + i * k + q)] * b.values[static_cast<std::size_t>(ob * k * n + q * n + j)];
                out.values.push_back(s);
            }
        }
    }
    return out;
}

// The weight is stored as outputs by inputs, {6, 5}, which is why the reference multiplies by its
// transpose. The shapes of x run from a plain vector to two leading axes, and the last axis is 5
// throughout.
TEST(LinearOps, LinearIsXTimesWeightTransposedPlusBias) {
    const Dims shapes[] = {{5}, {1, 5}, {4, 5}, {2, 3, 5}};
    unsigned seed = 1;
    for (const Dims& shape : shapes) {
        for (const bool withBias : {true, false}) {
            SCOPED_TRACE(shape.toString() + (withBias ? " with bias" : ""));
            const auto x = randomFloats(shape, seed++);
            const auto w = randomFloats({6, 5}, seed++);
            // Drawn and passed in as an input even when the statement leaves the bias out.
            const auto b = randomFloats({6}, seed++);
            const std::string body = withBias ? "tensor<fp32, [?]> z = linear(bias = b, weight = w, x = x)[name = string(\"z\")];"
                                              : "tensor<fp32, [?]> z = linear(weight = w, x = x)[name = string(\"z\")];";
            const auto z = runOp({{"x", x}, {"w", w}, {"b", b}}, body);
            RefTensor expected = refMatmul(toRef(x), toRef(w), false, true);
            if (withBias) {
                // The last axis of the result has 6 outputs, so k % 6 is the output that a flat
                // position belongs to.
                for (std::size_t k = 0; k < expected.values.size(); ++k) expected.values[k] += b.f()[k % 6];
            }
            expectClose(z, expected, 1e-5);
        }
    }
    // One row against a weight large enough to be cut into blocks of outputs.
    const auto x = randomFloats({1, 700}, 90), w = randomFloats({1200, 700}, 91);
    const auto z = runOp({{"x", x}, {"w", w}}, "tensor<fp32, [1, 1200]> z = linear(weight = w, x = x)[name = string(\"z\")];");
    // Each output sums 700 products, so rounding gets more room than in the small cases above.
    expectClose(z, refMatmul(toRef(x), toRef(w), false, true), 1e-4);
}

TEST(LinearOps, MatmulFollowsNumPyIncludingTransposesAndBatchBroadcast) {
    const struct {
        Dims a, b;
        bool ta, tb;
    } cases[] = {
        {{3, 4}, {4, 5}, false, false}, {{4, 3}, {4, 5}, true, false}, {{3, 4}, {5, 4}, false, true},
        {{4, 3}, {5, 4}, true, true},   {{4}, {4, 5}, false, false},   {{3, 4}, {4}, false, false},
        {{2, 1, 3, 4}, {3, 4, 2}, false, false}, {{2, 3, 4}, {4, 6}, false, false}, {{1, 4}, {2, 4, 3}, false, false},
        {{2, 2, 4, 3}, {2, 2, 5, 4}, true, true},
        // Products large enough to be cut into blocks for the thread pool: by columns, by rows
        // (also of transposed operands), and a row vector times a matrix.
        {{64, 256}, {256, 512}, false, false}, {{256, 512}, {64, 256}, true, true}, {{160, 300}, {300, 96}, false, false},
        {{1, 1024}, {1024, 1024}, false, false},
    };
    unsigned seed = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.toString() + " x " + c.b.toString());
        const auto x = randomFloats(c.a, seed++);
        const auto y = randomFloats(c.b, seed++);
        // Both flags are written out for each case; the integer product further down omits them
        // and expects no transpose.
        const std::string flags = std::string("transpose_x = bool(") + (c.ta ? "true" : "false") + "), transpose_y = bool(" + (c.tb ? "true" : "false") + "), ";
        const auto z = runOp({{"x", x}, {"y", y}}, "tensor<fp32, [?]> z = matmul(" + flags + "x = x, y = y)[name = string(\"z\")];");
        expectClose(z, refMatmul(toRef(x), toRef(y), c.ta, c.tb), 1e-4);
    }
    // With entries from -4 to 4 and three products per sum, no result exceeds 48 in magnitude, so
    // the comparison can demand exact equality with a tolerance of 0.
    const auto xi = randomInts({2, 3}, 9, -4, 4);
    const auto yi = randomInts({3, 2}, 10, -4, 4);
    const auto zi = runOp({{"x", xi}, {"y", yi}}, "tensor<int32, [2, 2]> z = matmul(x = x, y = y)[name = string(\"z\")];");
    expectClose(zi, refMatmul(toRef(xi), toRef(yi), false, false), 0);
}

TEST(LinearOps, EinsumFormsThatConvertersEmit) {
    // nchw,nwhu->nchu
    const auto a = randomFloats({2, 3, 4, 5}, 71);
    const auto b = randomFloats({2, 5, 4, 6}, 72);
    const auto z = runOp({{"a", a}, {"b", b}}, "tensor<fp32, [2, 3, 4, 6]> z = einsum(equation = string(\"nchw,nwhu->nchu\"), values = (a, b))[name = string(\"z\")];");
    // Only the shape is set at first. count() works from the shape, so the loop covers all outputs
    // while the values are still being appended.
    RefTensor e{{2, 3, 4, 6}, {}};
    for (std::int64_t o = 0; o < e.count(); ++o) {
        const auto i = unravel(o, e.shape);
        double s = 0;
        // The summed letter w is the last axis of a but the second of b, and h is shared by both
        // at i[2].
        for (std::int64_t w = 0; w < 5; ++w) s += toRef(a).at({i[0], i[1], i[2], w}) * toRef(b).at({i[0], w, i[2], i[3]});
        e.values.push_back(s);
    }
    expectClose(z, e, 1e-5);
    // chw,whr->chr with a broadcast h
    const auto c = randomFloats({3, 1, 5}, 73);
    const auto d = randomFloats({5, 4, 2}, 74);
    const auto y = runOp({{"a", c}, {"b", d}}, "tensor<fp32, [3, 4, 2]> z = einsum(equation = string(\"chw,whr->chr\"), values = (a, b))[name = string(\"z\")];");
    RefTensor f{{3, 4, 2}, {}};
    for (std::int64_t o = 0; o < f.count(); ++o) {
        const auto i = unravel(o, f.shape);
        double s = 0;
        // The first operand has size 1 on h while the result has 4, so its index there stays 0 and
        // the same row serves each h.
        for (std::int64_t w = 0; w < 5; ++w) s += toRef(c).at({i[0], 0, w}) * toRef(d).at({w, i[1], i[2]});
        f.values.push_back(s);
    }
    expectClose(y, f, 1e-5);
}

}  // namespace

namespace {

// Recomputes attention for 3 queries over 5 keys in 2 batches, once per kind of mask. The boolean
// mask {3, 5} is shared by the batches, and the additive mask {2, 1, 5} is shared by the queries
// of a batch, so the two runs also cover broadcasting along different axes.
TEST(LinearOps, ScaledDotProductAttentionWithBooleanAndAdditiveMasks) {
    const auto q = randomFloats({2, 3, 4}, 80), k = randomFloats({2, 5, 4}, 81), v = randomFloats({2, 5, 2}, 82);
    const auto boolMask = randomBools({3, 5}, 83);
    const auto addMask = randomFloats({2, 1, 5}, 84);
    const RefTensor rq = toRef(q), rk = toRef(k), rv = toRef(v);
    for (const bool isBool : {true, false}) {
        SCOPED_TRACE(isBool ? "bool mask" : "float mask");
        const auto z = runOp({{"q", q}, {"k", k}, {"v", v}, {"m", isBool ? boolMask : addMask}},
                             "tensor<fp32, [2, 3, 2]> z = scaled_dot_product_attention(attn_mask = m, key = k, query = q, value = v)[name = string(\"z\")];", "ios18");
        RefTensor e{{2, 3, 2}, {}};
        for (std::int64_t b = 0; b < 2; ++b)
            for (std::int64_t i = 0; i < 3; ++i) {
                std::vector<double> s(5);
                // The largest score of the row; it stays at minus infinity if the mask excludes
                // every key.
                double m = -INFINITY, sum = 0;
                for (std::int64_t j = 0; j < 5; ++j) {
                    double d = 0;
                    for (std::int64_t c = 0; c < 4; ++c) d += rq.at({b, i, c}) * rk.at({b, j, c});
                    // The square root of the key width, 4.
                    d /= 2.0;
                    // A false entry takes key j out of the softmax, whereas a float entry is added
                    // to the score after scaling.
                    if (isBool) d = boolMask.i()[i * 5 + j] ? d : -INFINITY;
                    else d += addMask.f()[b * 5 + j];
                    s[static_cast<std::size_t>(j)] = d;
                    m = std::max(m, d);
                }
                // Subtracting the largest score keeps exp at or below 1 without changing the
                // ratios. Excluded keys are set to weight 0 directly, because minus infinity less
                // minus infinity would be NaN in a fully masked row. The inner assignment stores
                // the weight that the sum then adds.
                for (double& d : s) sum += (d = std::isinf(d) ? 0 : std::exp(d - m));
                for (std::int64_t c = 0; c < 2; ++c) {
                    double acc = 0;
                    // With every key excluded the sum is 0 and the division below would give NaN;
                    // the expected output for such a query is 0.
                    if (std::isinf(m)) {
                        e.values.push_back(0);
                        continue;
                    }
                    for (std::int64_t j = 0; j < 5; ++j) acc += s[static_cast<std::size_t>(j)] / sum * rv.at({b, j, c});
                    e.values.push_back(acc);
                }
            }
        expectClose(z, e, 1e-5);
    }
}

}  // namespace
