#pragma once
// Matrix products of the kernels, spread over the runtime's thread pool.
//
// OpenBLAS runs single-threaded inside each block: one pool owns every core, so products and
// the element-wise work between them never compete with a second set of spinning BLAS
// threads (which, on a busy machine, made a 0.6 ms matrix-vector product take 8 ms). Small
// products run on the calling thread; nested calls from pool tasks run inline.

#include <cstdint>

#include "coreml/mil/ops/OpKernel.hpp"

namespace coreml {

// C[m×n] = alpha·op(A)·op(B) + beta·C, row-major; op(A) is m×k, op(B) is k×n.
void sgemm(const OpContext& ctx, bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);

// Leaves OpenBLAS with one thread; the runtime calls it before its first product.
void useSingleThreadedBlas();

}  // namespace coreml
