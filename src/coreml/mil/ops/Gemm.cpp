/*
 * Multiplies float matrices by cutting C into blocks of whole columns or rows and running one BLAS
 * call per block on the pool. Blocks write disjoint parts of C and only read A and B, so tasks
 * need no locking. Empty sizes are settled first, and small products, or a pool without workers,
 * take a single call on the calling thread.
 */
#include "coreml/mil/ops/Gemm.hpp"

#include <cblas.h>

#include <algorithm>

namespace coreml {
namespace {

// Below this many multiply-adds a product is not worth waking the pool for.
constexpr std::int64_t serialMacs = std::int64_t{1} << 17;
// Each task gets at least this much work.
constexpr std::int64_t taskMacs = std::int64_t{1} << 16;
// Column blocks stay multiples of this, so every task runs whole SIMD panels.
constexpr std::int64_t panel = 16;

CBLAS_TRANSPOSE op(bool transposed) { return transposed ? CblasTrans : CblasNoTrans; }

void blasProduct(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
                 std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    // Excludes transA because such a row is stored as a column, lda apart, while the calls below
    // read a with step 1.
    if (m == 1 && !transA) {
        // A row vector times op(B): a matrix-vector product on B as stored.
        if (transB) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(k), alpha, b,
                        static_cast<int>(ldb), a, 1, beta, c, 1);
        } else {
            cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(k), static_cast<int>(n), alpha, b, static_cast<int>(ldb),
                        a, 1, beta, c, 1);
        }
        return;
    }
    cblas_sgemm(CblasRowMajor, op(transA), op(transB), static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), alpha, a,
                static_cast<int>(lda), b, static_cast<int>(ldb), beta, c, static_cast<int>(ldc));
}

}  // namespace

void useSingleThreadedBlas() {
    static const bool done = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)done;
}

void sgemm(const OpContext& ctx, bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    useSingleThreadedBlas();
    // With k = 0 the product is zero, but C must still become beta·C. A beta of 0 stores zeros
    // instead of multiplying, so NaN in an unset C does not survive.
    if (m <= 0 || n <= 0 || k <= 0) {
        if (m > 0 && n > 0) {
            for (std::int64_t i = 0; i < m; ++i) {
                for (std::int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
            }
        }
        return;
    }
    const std::int64_t macs = m * n * k;
    if (macs < serialMacs || ctx.pool().workerCount() == 0) {
        blasProduct(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    // Wide results split by columns, as do those under 32 rows, which would yield at most two row
    // panels.
    if (n >= m || m < 2 * panel) {
        // Column blocks: op(B) and C split along n.
        const std::int64_t panels = (n + panel - 1) / panel;
        // Panels needed to reach taskMacs: m = 8 and k = 64 cost 8192 per panel, giving a grain of
        // 8.
        const std::int64_t grain = std::max<std::int64_t>(1, taskMacs / std::max<std::int64_t>(1, m * k * panel));
        ctx.pool().parallelFor(panels, grain, [&](std::int64_t first, std::int64_t last) {
            // The last panel may be short: n = 40 makes 3 panels, the third covering columns 32 to
            // 39.
            const std::int64_t j0 = first * panel, j1 = std::min(n, last * panel);
            const float* bj = transB ? b + j0 * ldb : b + j0;
            blasProduct(transA, transB, m, j1 - j0, k, alpha, a, lda, bj, ldb, beta, c + j0, ldc);
        });
        return;
    }
    // Row blocks: op(A) and C split along m.
    const std::int64_t panels = (m + panel - 1) / panel;
    const std::int64_t grain = std::max<std::int64_t>(1, taskMacs / std::max<std::int64_t>(1, n * k * panel));
    ctx.pool().parallelFor(panels, grain, [&](std::int64_t first, std::int64_t last) {
        const std::int64_t i0 = first * panel, i1 = std::min(m, last * panel);
        // Row i0 of op(A) is column i0 of a transposed A, hence a step of i0 instead of i0 rows.
        const float* ai = transA ? a + i0 : a + i0 * lda;
        cblas_sgemm(CblasRowMajor, op(transA), op(transB), static_cast<int>(i1 - i0), static_cast<int>(n), static_cast<int>(k),
                    alpha, ai, static_cast<int>(lda), b, static_cast<int>(ldb), beta, c + i0 * ldc, static_cast<int>(ldc));
    });
}

}  // namespace coreml
