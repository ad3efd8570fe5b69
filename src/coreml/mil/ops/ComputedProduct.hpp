#pragma once
// Products of two computed tensors on oneDNN, beside the constant ones of MatrixProduct.hpp.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "coreml/mil/ThreadPool.hpp"
#include "coreml/mil/ops/MatrixProduct.hpp"

namespace coreml {

// Products of two computed operands, batch by batch (attention's scores and weighted values):
// C[b] = A[b] · B[b] with A[b] [M × K] and B[b] [K × N] read through their views from
// a + b·aBatchStride and b + b·bBatchStride (a stride of 0 broadcasts), C dense [batches × M × N].
// Batch entries, cut into row blocks when there are fewer than threads, run on the pool as
// one-thread oneDNN calls. bfloat16 converts both operands once per call (their first
// aCount / bCount elements, layout kept). Primitives are made per shape on first use; run()
// may be called from many threads at once.
class ComputedProduct {
public:
    explicit ComputedProduct(ConstantProduct::Precision precision);
    ~ComputedProduct();
    ComputedProduct(const ComputedProduct&) = delete;
    ComputedProduct& operator=(const ComputedProduct&) = delete;

    ConstantProduct::Precision precision() const { return precision_; }

    struct Operand {
        const float* data = nullptr;
        std::int64_t count = 0;  // elements reachable from data (all batch entries)
        MatrixView view;
        std::int64_t batchStride = 0;
    };
    void run(ThreadPool& pool, std::int64_t batches, std::int64_t m, std::int64_t k, std::int64_t n, const Operand& a,
             const Operand& b, float* c) const;

private:
    struct Shape;
    const Shape& shapeFor(std::int64_t rows, std::int64_t k, std::int64_t n, MatrixView aView, MatrixView bView) const;

    ConstantProduct::Precision precision_;
    mutable std::mutex shapesMutex_;
    mutable std::vector<std::unique_ptr<Shape>> shapes_;
};

}  // namespace coreml
