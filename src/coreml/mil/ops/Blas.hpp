#pragma once
// Matrix products of the kernels, spread over the runtime's thread pool.
//
// OpenBLAS is held to one thread for the whole process (holdBlasToOneThread, called when the
// operation registry is built, before any kernel runs). Its own thread pool makes every call
// wait for all of its threads; on a loaded machine one descheduled thread stalls each
// product, and the runtime's pool and OpenBLAS's would compete for the same cores besides.
// Large products are instead cut into row or column blocks on the runtime's pool, where a
// caller does itself whatever no worker has picked up. Small products run on the caller.

#include <cstdint>

#include "coreml/mil/ops/OpKernel.hpp"

namespace coreml {

// Sets OpenBLAS to one thread; idempotent and thread-safe.
void holdBlasToOneThread();

// C[m × n] = alpha · op(A) · op(B) + beta · C, all row-major; op transposes when asked.
// Leading dimensions are in elements.
void parallelSgemm(const OpContext& ctx, bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k,
                   float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
                   std::int64_t ldc);

// y = alpha · op(A) · x + beta · y for the row-major A [rows × cols]; op(A) is A, or Aᵀ when
// `trans` (then y has cols entries). x and y are contiguous.
void parallelSgemv(const OpContext& ctx, bool trans, std::int64_t rows, std::int64_t cols, float alpha, const float* a,
                   std::int64_t lda, const float* x, float beta, float* y);

}  // namespace coreml
