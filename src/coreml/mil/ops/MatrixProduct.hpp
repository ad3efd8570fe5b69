#pragma once
// Products with a constant right-hand matrix (linear layers, matmuls with weights, pointwise
// convolutions), on oneDNN, with the operations that follow them folded in; and products of
// two computed tensors (attention), on oneDNN too.
//
// The weights are laid out once, at load, in the blocked layout oneDNN's kernels read, cut
// into column blocks: one block per thread of the runtime's pool, which defines the results.
// Where a narrower block gives the same bits (oneDNN's jit gemm on float32, for rows it
// multiplies without packing), each thread's share is laid out in up to four narrower blocks.
// A product runs its blocks on the pool, each block a single-threaded oneDNN call claimed by
// whichever thread is free, the caller included (oneDNN's own OpenMP threads are never
// started: on a busy machine a team that must wait for all its threads stalls on the
// slowest, and a thread the scheduler parks holds back only the block it has).
// Each block computes into a dense scratch tile, then stores the tile into the output
// through the epilogue (residual add) and the output's strides, so a transposed output
// costs no extra pass.
//
// A product planned for a few rows (a transformer step's linear layers) is bound by reading
// its weights instead: those are laid out in panels (PanelProduct.hpp) and multiplied by the
// runtime's own kernels, ranges of panels as pool tasks.
//
// Precision: float32, or bfloat16 inputs and weights with float32 accumulation and float32
// results. Immutable after construction; run() may be called from many threads at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coreml/mil/ProcessorFeatures.hpp"
#include "coreml/mil/ThreadPool.hpp"

namespace coreml {

class QuantizedRows;

// What follows the product inside it, in this order: bias per output column, activation,
// scale, then the residual tensor (given per call) is added, then (convolutions) a relu.
struct Epilogue {
    enum class Activation { none, relu, leakyRelu, silu, sigmoid, tanh, geluExact, geluTanh, geluSigmoid };
    std::vector<float> bias;  // one per output column, or empty
    Activation activation = Activation::none;
    float alpha = 0.0f;  // leakyRelu's slope below zero
    float scale = 1.0f;
    bool residual = false;
    bool reluAfterResidual = false;  // relu of the sum, last of all (convolutions only)
};

// A matrix [rows × columns] in memory: element (r, c) at data[r·rowStride + c·columnStride].
struct MatrixView {
    std::int64_t rowStride = 0;
    std::int64_t columnStride = 1;
};

class ConstantProduct {
public:
    enum class Precision { float32, bfloat16 };
    // oneDNN's matmuls, or the runtime's panel kernels (PanelProduct.hpp).
    enum class Kernel { oneDnn, panels };

    // `weights` holds W [K × N] (columns = outputs) through `weightView`: a linear layer's
    // [N, K] row-major weights are {1, K}, a matmul's [K, N] right operand {N, 1}.
    // `rowsHint` is the expected number of rows M (the layout is chosen for it); `pool` the
    // pool the product will run on (one block per thread) and lays its weights out on.
    // `maxBlocks` (when positive) caps the blocks: one block makes a product that a task
    // already running on the pool calls on its own thread. A `rowsHint` of a few rows (and
    // no cap) lays the weights out in panels, where `processor` runs the panel kernels.
    ConstantProduct(const float* weights, MatrixView weightView, std::int64_t k, std::int64_t n, Epilogue epilogue,
                    Precision precision, ThreadPool& pool, std::int64_t rowsHint, int maxBlocks = 0,
                    const ProcessorFeatures& processor = ProcessorFeatures::current());
    // The same with W given as a linear layer's [N, K] 8-bit weights (N rows of K), which each
    // block dequantizes for itself, a block's rows at a time: the float32 weights never exist
    // whole, and the file's pages of each block are given back once it is laid out.
    ConstantProduct(const QuantizedRows& weights, Epilogue epilogue, Precision precision, ThreadPool& pool,
                    std::int64_t rowsHint, int maxBlocks = 0, const ProcessorFeatures& processor = ProcessorFeatures::current());
    ~ConstantProduct();
    ConstantProduct(const ConstantProduct&) = delete;
    ConstantProduct& operator=(const ConstantProduct&) = delete;

    // The kernel a product laid out for `rowsHint` rows (and `maxBlocks`) runs on `processor`.
    static Kernel kernelFor(std::int64_t rowsHint, int maxBlocks, const ProcessorFeatures& processor);

    std::int64_t inner() const { return k_; }
    std::int64_t outputs() const { return n_; }
    Precision precision() const { return precision_; }
    const Epilogue& epilogue() const { return epilogue_; }
    // Bytes of laid-out weights the product holds.
    std::size_t weightBytes() const;
    // Its precision, kernel and weights in a few words ("float32 on oneDNN brg:avx512_core,
    // float32 weights").
    std::string description() const;

    // Frees the buffers loads keep for weights on their way into a layout (a loaded model
    // never needs them again; the next load makes new ones).
    static void releaseLayoutScratch();

    // y [M × N] = epilogue(x [M × K] · W). `residual` (when the epilogue has one) is read with
    // y's strides. x, y and residual must not overlap.
    void run(ThreadPool& pool, const float* x, std::int64_t m, MatrixView xView, float* y, MatrixView yView,
             const float* residual) const;

private:
    struct Block;
    struct Group;
    struct Shapes;
    struct Panels;
    const Shapes& shapesFor(std::int64_t m) const;
    // The width of the blocks a block of `width` columns is laid out in: narrower where that
    // leaves every result as it is, else `width`.
    std::int64_t narrowBlockWidth(std::int64_t m, std::int64_t k, std::int64_t width) const;
    void layOut(ThreadPool& pool, std::int64_t rowsHint, int maxBlocks, const float* weights, MatrixView weightView,
                const QuantizedRows* rows);
    void runPanels(ThreadPool& pool, const float* x, std::int64_t m, MatrixView xView, float* y, MatrixView yView,
                   const float* residual) const;

    std::int64_t k_;
    std::int64_t n_;
    Epilogue epilogue_;
    Precision precision_;
    ProcessorFeatures processor_;
    std::shared_ptr<void> weightStorage_;  // the laid-out weights (every block's, or the panels)
    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<Group> groups_;  // where blocks_ are narrower than a thread's share: the shares
    std::unique_ptr<Panels> panels_;  // in place of the blocks, for products of a few rows
    mutable std::mutex shapesMutex_;
    mutable std::vector<std::unique_ptr<Shapes>> shapes_;  // primitives per row count, made on first use
};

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

// Whether oneDNN products are worth their call overhead for M × K × N (tiny products stay on
// BLAS, which also keeps small models free of per-call allocations).
bool worthConstantProduct(std::int64_t m, std::int64_t k, std::int64_t n);

}  // namespace coreml
