// linear, matmul and einsum: matrix products through BLAS.

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "coreml/mil/ops/Blas.hpp"
#include "coreml/mil/ops/KernelUtil.hpp"
#include "coreml/mil/ops/VectorMath.hpp"

namespace coreml {
namespace {

// Computes dense products of tensors: a linear layer, batched matmul, two-operand einsum and
// attention. Kernels check their operands, size the output and flatten leading axes into rows or
// batches. Float products go to BLAS, while integer matmul and einsum use plain loops. Work is
// either one product spread over the pool or many whole products run as separate tasks; inside
// such a task gemm gets a null context, which keeps the product on the current thread. The linear
// layer stores its weight as outputs by inputs and so multiplies by the transpose.
void linearOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& w = ctx.input("weight");
    const Tensor* bias = ctx.optional("bias");
    if (x.dtype() != DType::float32 || w.dtype() != DType::float32) ctx.fail("x and weight must be float");
    if (x.rank() < 1 || w.rank() != 2) ctx.fail("x must have rank >= 1 and weight rank 2");
    const std::int64_t inDim = x.dim(-1);
    const std::int64_t outDim = w.dim(0);
    if (w.dim(1) != inDim) {
        ctx.fail("weight " + w.shape().toString() + " does not match x " + x.shape().toString());
    }
    if (bias && (bias->dtype() != DType::float32 || bias->count() != outDim)) ctx.fail("bias must hold one float per output");
    Dims shape = x.shape();
    shape[shape.size() - 1] = outDim;
    Tensor& out = ctx.output();
    out.reset(DType::float32, shape);
    // All leading axes of x become rows of one matrix: x [2, 3, 4] with weight [5, 4] is a 6x4 by
    // 4x5 product, giving [2, 3, 5].
    const std::int64_t rows = inDim == 0 ? x.count() : x.count() / inDim;
    float* po = out.f();
    float beta = 0.0f;
    if (bias) {
        // The bias is laid into each output row first, and beta 1 makes BLAS add the product to
        // it. Without a bias, beta stays 0 and the old buffer contents are ignored.
        for (std::int64_t r = 0; r < rows; ++r) std::memcpy(po + r * outDim, bias->f(), static_cast<std::size_t>(outDim) * 4);
        beta = 1.0f;
    }
    if (rows == 0 || outDim == 0) return;
    if (inDim == 0) {
        if (!bias) std::memset(po, 0, static_cast<std::size_t>(out.count()) * 4);
        return;
    }
    if (rows == 1) {
        // For a single row, x times the transposed weight equals weight times x, so a
        // matrix-vector call suffices.
        parallelSgemv(ctx, false, outDim, inDim, 1.0f, w.f(), inDim, x.f(), beta, po);
    } else {
        parallelSgemm(ctx, false, true, rows, outDim, inDim, 1.0f, x.f(), inDim, w.f(), inDim, beta, po, outDim);
    }
}

// One product of row-major matrices, each optionally transposed: on the pool when `ctx` is
// given, else on this thread.
void gemm(const OpContext* ctx, bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
          const float* b, float* c) {
    // c is overwritten, not added to, and must hold m * n floats without gaps between rows.
    if (m == 0 || n == 0) return;
    // A sum over no terms is zero, so the result is written directly and BLAS is not called with
    // an empty inner dimension.
    if (k == 0) {
        std::memset(c, 0, static_cast<std::size_t>(m * n) * 4);
        return;
    }
    // The leading dimension is the row length as stored, before transposing. With transA, m=2 and
    // k=3, a is stored as 3x2, so lda is 2.
    const std::int64_t lda = transA ? m : k;
    const std::int64_t ldb = transB ? k : n;
    if (m == 1 && !transB) {
        // Row vector times matrix: gemv on the transposed matrix (a row of Aᵀ is strided).
        if (ctx != nullptr && !transA) {
            parallelSgemv(*ctx, true, k, n, 1.0f, b, ldb, a, 0.0f, c);
            return;
        }
        // Also taken with a context when transA is set, in which case it runs on the calling
        // thread.
        cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(k), static_cast<int>(n), 1.0f, b, static_cast<int>(ldb), a,
                    transA ? static_cast<int>(lda) : 1, 0.0f, c, 1);
        return;
    }
    if (ctx != nullptr) {
        parallelSgemm(*ctx, transA, transB, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, n);
        return;
    }
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b,
                static_cast<int>(ldb), 0.0f, c, static_cast<int>(n));
}

// Multiplies the last two axes and broadcasts the ones before: x [2, 3, 4] and y [4, 5] give [2,
// 3, 5]. Float and integer operands take separate paths, but share the shape and batch strides
// worked out first.
void matmulOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& y = ctx.input("y");
    bool tx = ctx.boolParam("transpose_x", false);
    bool ty = ctx.boolParam("transpose_y", false);
    if (x.rank() == 0 || y.rank() == 0) ctx.fail("operands must have rank >= 1");
    if (x.dtype() != y.dtype() || x.dtype() == DType::string) ctx.fail("operands differ in type");
    Dims xs = x.shape();
    Dims ys = y.shape();
    const bool xVector = xs.size() == 1;
    const bool yVector = ys.size() == 1;
    // A rank-1 x becomes a single row and a rank-1 y a single column. The transpose flag is
    // cleared because it would turn the added axis into the inner dimension; the added axis is
    // left out of the output shape again below.
    if (xVector) {
        xs.insert(0, 1);
        tx = false;
    }
    if (yVector) {
        ys.push_back(1);
        ty = false;
    }
    const std::int64_t m = tx ? xs[xs.size() - 1] : xs[xs.size() - 2];
    const std::int64_t k = tx ? xs[xs.size() - 2] : xs[xs.size() - 1];
    const std::int64_t k2 = ty ? ys[ys.size() - 1] : ys[ys.size() - 2];
    const std::int64_t n = ty ? ys[ys.size() - 2] : ys[ys.size() - 1];
    if (k != k2) ctx.fail("inner dimensions differ: " + x.shape().toString() + " and " + y.shape().toString());
    Dims xb(xs.begin(), xs.end() - 2);
    Dims yb(ys.begin(), ys.end() - 2);
    const Dims batch = broadcastShapes(ctx, xb, yb);
    Dims shape = batch;
    if (!xVector) shape.push_back(m);
    if (!yVector) shape.push_back(n);
    Tensor& out = ctx.output();
    out.reset(x.dtype(), shape);
    const std::int64_t batches = batch.product();
    // These strides count whole matrices, not elements, so offsets built from them are multiplied
    // by the matrix size before use.
    const Dims sx = broadcastStrides(xb, batch);
    const Dims sy = broadcastStrides(yb, batch);
    const Dims sb = contiguousStrides(batch);
    if (x.dtype() != DType::float32) {
        for (std::int64_t b = 0; b < batches; ++b) {
            // Splits the output batch number into coordinates, first axis first, and maps them to
            // the matrix of each operand.
            std::int64_t ox = 0, oy = 0, rest = b;
            for (int a = 0; a < batch.size(); ++a) {
                const std::int64_t c = rest / sb[a];
                rest %= sb[a];
                ox += c * sx[a];
                oy += c * sy[a];
            }
            const std::int32_t* px = x.i() + ox * m * k;
            const std::int32_t* py = y.i() + oy * k * n;
            std::int32_t* po = out.i() + b * m * n;
            for (std::int64_t i = 0; i < m; ++i) {
                for (std::int64_t j = 0; j < n; ++j) {
                    // Accumulating in unsigned arithmetic makes overflow wrap modulo 2^32, where
                    // signed overflow would be undefined behaviour.
                    std::uint32_t acc = 0;
                    for (std::int64_t q = 0; q < k; ++q) {
                        const std::int32_t a = tx ? px[q * m + i] : px[i * k + q];
                        const std::int32_t c = ty ? py[j * k + q] : py[q * n + j];
                        acc += static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(c);
                    }
                    po[i * n + j] = static_cast<std::int32_t>(acc);
                }
            }
        }
        return;
    }
    // A shared right operand and a contiguous left one fold the batch into the rows.
    if (yb.product() == 1 && !tx && xb == batch) {
        // x [8, 16, 32] times y [32, 64] becomes one 128x32 by 32x64 product. This needs x
        // untransposed, since only then do the rows of successive matrices follow each other, and
        // x itself must not be broadcast.
        gemm(&ctx, false, ty, batches * m, n, k, x.f(), y.f(), out.f());
        return;
    }
    // Computes the product for output batch entry b. With batch shapes [2, 1] and [3], b=4 is
    // position (1, 1) and uses matrix 1 of both operands. Distinct b write disjoint parts of out,
    // so calls may run concurrently.
    const auto one = [&](std::int64_t b, const OpContext* pool) {
        std::int64_t ox = 0, oy = 0, rest = b;
        for (int a = 0; a < batch.size(); ++a) {
            const std::int64_t c = rest / sb[a];
            rest %= sb[a];
            ox += c * sx[a];
            oy += c * sy[a];
        }
        gemm(pool, tx, ty, m, n, k, x.f() + ox * m * k, y.f() + oy * k * n, out.f() + b * m * n);
    };
    // Enough products to go round: one whole product per task. Otherwise each product is
    // spread over the pool in turn.
    if (batches >= ctx.pool().workerCount() + 1 || m * n * k < 64 * 64 * 64) {
        // The grain aims at about 262144 multiply-adds per task: products of 32x32x32 are grouped
        // by 8. The inner max avoids dividing by zero when a matrix is empty.
        parallelRange(ctx, batches, std::max<std::int64_t>(1, 262144 / std::max<std::int64_t>(m * n * k, 1)),
                      [&](std::int64_t s, std::int64_t e) {
                          for (std::int64_t b = s; b < e; ++b) one(b, nullptr);
                      });
    } else {
        // Few but large products: batch entries run one after another and gemm receives the
        // context, so the pool works inside each product.
        for (std::int64_t b = 0; b < batches; ++b) one(b, &ctx);
    }
}

// Two-operand einsum without repeated letters within an operand; size-1 axes broadcast.
void einsumOp(OpContext& ctx) {
    if (ctx.tupleSize("values") != 2) ctx.fail("needs exactly two values");
    const Tensor& a = ctx.tupleItem("values", 0);
    const Tensor& b = ctx.tupleItem("values", 1);
    if (a.dtype() != DType::float32 || b.dtype() != DType::float32) ctx.fail("values must be float");
    std::string equation(ctx.stringParam("equation", ""));
    // Spaces are dropped before the lengths are compared with the operand ranks, as each remaining
    // character stands for one axis.
    equation.erase(std::remove(equation.begin(), equation.end(), ' '), equation.end());
    const auto comma = equation.find(',');
    const auto arrow = equation.find("->");
    // The output part is mandatory; a form without "->" is rejected.
    if (comma == std::string::npos || arrow == std::string::npos || arrow < comma) ctx.fail("malformed equation");
    const std::string la = equation.substr(0, comma);
    const std::string lb = equation.substr(comma + 1, arrow - comma - 1);
    const std::string lo = equation.substr(arrow + 2);
    if (static_cast<int>(la.size()) != a.rank() || static_cast<int>(lb.size()) != b.rank())
        ctx.fail("equation does not match the operand ranks");
    // Each distinct letter becomes one loop, numbered by first appearance. For "ab,bc->ac" the
    // loops are a, b, c.
    std::string letters;
    for (char c : la + lb) {
        if (letters.find(c) == std::string::npos) letters += c;
    }
    if (letters.size() > 16) ctx.fail("too many letters");
    Dims size;
    size.resize(static_cast<int>(letters.size()), 1);
    // One stride per loop for each tensor. With a [2, 3] and b [3, 4] in "ab,bc->ac" they are [3,
    // 1, 0], [0, 4, 1] and [4, 0, 1]. A zero means the tensor does not move along that letter,
    // which for the output amounts to summing over it.
    Dims strideA, strideB, strideO;
    strideA.resize(size.size());
    strideB.resize(size.size());
    strideO.resize(size.size());
    const Dims ca = contiguousStrides(a.shape());
    const Dims cb = contiguousStrides(b.shape());
    for (std::size_t p = 0; p < la.size(); ++p) {
        const int l = static_cast<int>(letters.find(la[p]));
        if (strideA[l] != 0) ctx.fail("repeated letter in an operand");
        size[l] = std::max(size[l], a.shape()[static_cast<int>(p)]);
        strideA[l] = a.shape()[static_cast<int>(p)] == 1 ? 0 : ca[static_cast<int>(p)];
    }
    for (std::size_t p = 0; p < lb.size(); ++p) {
        const int l = static_cast<int>(letters.find(lb[p]));
        const std::int64_t d = b.shape()[static_cast<int>(p)];
        // Sizes may differ only if one of them is 1; that operand then has stride 0 and is reused
        // along the larger axis.
        if (d != 1 && size[l] != 1 && d != size[l]) ctx.fail("operand sizes disagree for '" + std::string(1, lb[p]) + "'");
        size[l] = std::max(size[l], d);
        strideB[l] = d == 1 ? 0 : cb[static_cast<int>(p)];
    }
    Dims outShape;
    for (char c : lo) {
        const auto l = letters.find(c);
        if (l == std::string::npos) ctx.fail("output letter not in the inputs");
        outShape.push_back(size[static_cast<int>(l)]);
    }
    const Dims co = contiguousStrides(outShape);
    for (std::size_t p = 0; p < lo.size(); ++p) strideO[static_cast<int>(letters.find(lo[p]))] = co[static_cast<int>(p)];
    Tensor& out = ctx.output();
    out.reset(DType::float32, outShape);
    // The loop below only adds, so the output has to start from zero.
    std::fill(out.f(), out.f() + out.count(), 0.0f);
    const std::int64_t total = size.product();
    Dims counter;
    counter.resize(size.size());
    std::int64_t oa = 0, ob = 0, oo = 0;
    for (std::int64_t step = 0; step < total; ++step) {
        out.f()[oo] += a.f()[oa] * b.f()[ob];
        // Advances the counters like an odometer, last letter fastest, and keeps the three offsets
        // in step without recomputing them. A letter that wraps takes back its stride times size -
        // 1 and carries to the one before it. In the [2, 3] by [3, 4] example, when c wraps ob
        // drops by 3, then the step in b adds 4.
        for (int l = size.size() - 1; l >= 0; --l) {
            if (++counter[l] < size[l]) {
                oa += strideA[l];
                ob += strideB[l];
                oo += strideO[l];
                break;
            }
            oa -= strideA[l] * (size[l] - 1);
            ob -= strideB[l] * (size[l] - 1);
            oo -= strideO[l] * (size[l] - 1);
            counter[l] = 0;
        }
    }
}

// softmax(q·kᵀ/√E + mask)·v over the last two axes; leading axes broadcast.
void scaledDotProductAttentionOp(OpContext& ctx) {
    const Tensor& q = ctx.input("query");
    const Tensor& k = ctx.input("key");
    const Tensor& v = ctx.input("value");
    const Tensor* mask = ctx.optional("attn_mask");
    if (q.dtype() != DType::float32 || k.dtype() != DType::float32 || v.dtype() != DType::float32) ctx.fail("query, key and value must be float");
    if (q.rank() < 3 || k.rank() != q.rank() || v.rank() != q.rank()) ctx.fail("query, key and value need equal rank >= 3");
    // L and S are the numbers of query and key rows, E is the width shared by query and key, and
    // EV is the width of value and of the output.
    const std::int64_t L = q.dim(-2), E = q.dim(-1), S = k.dim(-2), EV = v.dim(-1);
    if (k.dim(-1) != E || v.dim(-2) != S) ctx.fail("key and value do not match the query");
    Dims batch(q.shape().begin(), q.shape().end() - 2);
    for (int a = 0; a < batch.size(); ++a) {
        // Leading axes of query, key and value must be equal; only the mask goes through broadcast
        // strides.
        if (k.dim(a) != batch[a] || v.dim(a) != batch[a]) ctx.fail("batch dimensions differ");
    }
    Dims shape = batch;
    shape.push_back(L);
    shape.push_back(EV);
    Tensor& out = ctx.output();
    out.reset(DType::float32, shape);
    Dims scoreShape = batch;
    scoreShape.push_back(L);
    scoreShape.push_back(S);
    if (mask) broadcastShapes(ctx, mask->shape(), scoreShape);
    const Dims maskStrides = mask ? broadcastStrides(mask->shape(), scoreShape) : Dims{};
    const Dims scoreStrides = contiguousStrides(scoreShape);
    const std::int64_t batches = batch.product();
    const float scale = 1.0f / std::sqrt(static_cast<float>(E));
    // Has to precede the block computation, since an L of 0 would make the upper bound of the
    // clamp smaller than its lower bound.
    if (L == 0 || EV == 0) return;
    // Tasks of one batch entry (head) and a block of query rows each, enough of them to keep
    // every thread busy; each task runs its two products and the softmax on its own thread.
    const std::int64_t threads = ctx.pool().workerCount() + 1;
    const double flops = 2.0 * static_cast<double>(batches) * static_cast<double>(L) * static_cast<double>(S) *
                         static_cast<double>(E + EV);
    // Small problems ask for a single task, larger ones for four per thread so that uneven
    // progress evens out.
    const std::int64_t wanted = flops < 2e6 ? 1 : 4 * threads;
    // Spreads the wanted tasks over the batch entries, rounding up. With 8 threads, 12 entries and
    // L=100, wanted is 32, so blocks is 43/12 = 3 and rowsPerBlock 34, giving blocks of 34, 34 and
    // 32 rows.
    const std::int64_t blocks = std::clamp<std::int64_t>((wanted + batches - 1) / batches, 1, (L + 7) / 8);
    const std::int64_t rowsPerBlock = (L + blocks - 1) / blocks;
    // Tasks write disjoint rows of out, so they need no locking.
    parallelRange(ctx, batches * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        // One scratch buffer per thread, reused across tasks. Values left from an earlier task do
        // no harm because the scores are overwritten below, by beta 0 or by the fill.
        thread_local std::vector<float> scores;
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t b = task / blocks, first = task % blocks * rowsPerBlock;
            const std::int64_t rows = std::min(rowsPerBlock, L - first);
            // Rounding rowsPerBlock up can leave the last blocks empty: with L=81 and 10 blocks of
            // 9 rows, the tenth would start at row 81.
            if (rows <= 0) continue;
            scores.resize(static_cast<std::size_t>(rows * S));
            // With E of 0 the scores are sums over nothing and scale is infinite, so they are set
            // to zero instead, which softmax turns into equal weights.
            if (S > 0 && E > 0) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(S), static_cast<int>(E),
                            scale, q.f() + (b * L + first) * E, static_cast<int>(E), k.f() + b * S * E, static_cast<int>(E), 0.0f,
                            scores.data(), static_cast<int>(S));
            } else {
                std::fill(scores.begin(), scores.end(), 0.0f);
            }
            for (std::int64_t r = 0; r < rows; ++r) {
                // The mask is addressed by the row within the whole query, not within the block.
                const std::int64_t i = first + r;
                float* row = scores.data() + r * S;
                if (mask) {
                    // The mask offset of (b, i, 0); along the row it advances by the last stride.
                    std::int64_t rest = (b * L + i) * S, at = 0;
                    for (int a = 0; a < scoreShape.size(); ++a) {
                        at += (rest / scoreStrides[a]) * maskStrides[a];
                        rest %= scoreStrides[a];
                    }
                    // Zero when the last mask axis is broadcast, in which case one mask value
                    // serves the whole row.
                    const std::int64_t step = maskStrides[scoreShape.size() - 1];
                    if (mask->dtype() == DType::boolean) {
                        for (std::int64_t j = 0; j < S; ++j) {
                            // A false entry excludes the key: minus infinity becomes weight 0 in
                            // the softmax. Masks of other types are added to the already scaled
                            // scores.
                            if (mask->i()[at + j * step] == 0) row[j] = -INFINITY;
                        }
                    } else if (mask->dtype() == DType::float32) {
                        for (std::int64_t j = 0; j < S; ++j) row[j] += mask->f()[at + j * step];
                    } else {
                        for (std::int64_t j = 0; j < S; ++j) row[j] += static_cast<float>(mask->valueAt(at + j * step));
                    }
                }
                // Stays at minus infinity if all scores are masked or S is 0. Such a row must not
                // reach the softmax, where the weights would sum to zero and the division would
                // give NaN.
                float m = -INFINITY;
                for (std::int64_t j = 0; j < S; ++j) m = std::max(m, row[j]);
                // A fully masked row attends to nothing and yields zeros.
                if (std::isinf(m) && m < 0) std::fill(row, row + S, 0.0f);
                else vectormath::softmax(row, row, S);
            }
            // Weights times value, on this thread because the task already runs in the parallel
            // loop. With S of 0, gemm fills the rows with zeros.
            gemm(nullptr, false, false, rows, EV, S, scores.data(), v.f() + b * S * EV, out.f() + (b * L + first) * EV);
        }
    });
}

}  // namespace

// Ties the op names to the kernels above, which are local to this translation unit; gemm is a
// shared helper and has no entry.
void registerLinearOps(OpRegistry& r) {
    r.add("scaled_dot_product_attention", scaledDotProductAttentionOp);
    r.add("linear", linearOp);
    r.add("matmul", matmulOp);
    r.add("einsum", einsumOp);
}

}  // namespace coreml
