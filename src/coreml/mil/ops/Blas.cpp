#include "coreml/mil/ops/Blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <mutex>

#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

// Floating-point operations worth one task on the pool: well above the cost of handing a
// block to a worker (tens of microseconds at worst on a busy machine).
constexpr double minimumBlockFlops = 4e6;  // so products of 8 MFLOP and more are cut
// Matrix-vector products are bound by memory, not arithmetic; split them sooner.
constexpr double minimumVectorBlockFlops = 1e6;  // 2 MFLOP and more

std::int64_t roundUp(std::int64_t value, std::int64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

}  // namespace

void holdBlasToOneThread() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

void parallelSgemm(const OpContext& ctx, bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k,
                   float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
                   std::int64_t ldc) {
    if (m == 0 || n == 0) return;
    const auto call = [&](std::int64_t rows, std::int64_t cols, const float* pa, const float* pb, float* pc) {
        cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                    static_cast<int>(rows), static_cast<int>(cols), static_cast<int>(k), alpha, pa, static_cast<int>(lda), pb,
                    static_cast<int>(ldb), beta, pc, static_cast<int>(ldc));
    };
    const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(std::max<std::int64_t>(k, 1));
    // Each block packs its share of one operand and the whole of the other, so cut along the
    // axis whose whole operand is the smaller: columns of C (slices of B) when m <= n.
    const bool byColumns = m <= n;
    const std::int64_t extent = byColumns ? n : m, align = byColumns ? 16 : 8;
    const std::int64_t threads = ctx.pool().workerCount() + 1;
    const std::int64_t blocks = std::min({threads, static_cast<std::int64_t>(flops / minimumBlockFlops), extent / align});
    if (blocks < 2) {
        call(m, n, a, b, c);
        return;
    }
    const std::int64_t grain = roundUp((extent + blocks - 1) / blocks, align);
    ctx.pool().parallelFor(extent, grain, [&](std::int64_t begin, std::int64_t end) {
        if (byColumns) call(m, end - begin, a, transB ? b + begin * ldb : b + begin, c + begin);
        else call(end - begin, n, transA ? a + begin : a + begin * lda, b, c + begin * ldc);
    });
}

void parallelSgemv(const OpContext& ctx, bool trans, std::int64_t rows, std::int64_t cols, float alpha, const float* a,
                   std::int64_t lda, const float* x, float beta, float* y) {
    const std::int64_t outputs = trans ? cols : rows;
    if (outputs == 0) return;
    const auto call = [&](std::int64_t begin, std::int64_t end) {
        if (trans) {
            cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(rows), static_cast<int>(end - begin), alpha, a + begin,
                        static_cast<int>(lda), x, 1, beta, y + begin, 1);
        } else {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(end - begin), static_cast<int>(cols), alpha,
                        a + begin * lda, static_cast<int>(lda), x, 1, beta, y + begin, 1);
        }
    };
    const double flops = 2.0 * static_cast<double>(rows) * static_cast<double>(cols);
    const std::int64_t threads = ctx.pool().workerCount() + 1;
    const std::int64_t blocks = std::min({threads, static_cast<std::int64_t>(flops / minimumVectorBlockFlops), outputs / 16});
    if (blocks < 2) {
        call(0, outputs);
        return;
    }
    ctx.pool().parallelFor(outputs, roundUp((outputs + blocks - 1) / blocks, 16), call);
}

}  // namespace coreml
