#pragma once
// Products with a constant right-hand matrix (linear layers, matmuls with weights, pointwise
// convolutions), on oneDNN, with the operations that follow them folded in (products of two
// computed tensors are ComputedProduct.hpp's).
//
// The weights are laid out once, at load, in the blocked layout oneDNN's kernels read, cut
// into blocks of columns whose width follows from the product's shape alone (a block's
// weights, as its kernel reads them, fit in a core's second-level cache), never from the
// pool's size: which thread runs a block, and how many threads there are, changes no result.
// Each block keeps its weights at the width the model stores them: 8-bit integers (one
// scale per output, applied to the sums by the kernel) or 16-bit floats stay so, in the
// block's layout, and the thread that runs the block widens them exactly into a buffer of
// its own first; no wider copy of the matrix is kept. A product runs its blocks (and pieces
// of its rows, where it has few blocks) on the pool, each a single-threaded oneDNN call
// claimed by whichever thread is free, the caller included (oneDNN's own OpenMP threads are
// never started: on a busy machine a team that must wait for all its threads stalls on the
// slowest, and a thread the scheduler parks holds back only the block it has). Each block
// computes into a dense scratch tile, then stores the tile into the output through the
// epilogue (residual add) and the output's strides, so a transposed output costs no extra
// pass.
//
// A product planned for a few rows (a transformer step's linear layers) is bound by reading
// its weights instead: those are laid out in panels (PanelProduct.hpp), at their stored
// width too, and multiplied by the runtime's own kernels, ranges of panels as pool tasks.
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
    // The width the weights are kept at.
    enum class Stored { float32, bfloat16, float16, int8 };

    // `weights` holds W [K × N] (columns = outputs) through `weightView`: a linear layer's
    // [N, K] row-major weights are {1, K}, a matmul's [K, N] right operand {N, 1}. Weights
    // that a float16 holds exactly (a 16-bit model's) are kept as float16 where the product
    // computes in float32. `rowsHint` is the expected number of rows M (the layout is chosen
    // for it); `pool` the pool that lays the weights out. `maxBlocks` (when positive) cuts
    // the product into that many blocks (at most one per thread), laid out at the width they
    // are multiplied: one block makes a product that a task already running on the pool
    // calls on its own thread, reading the same weights at every step. A `rowsHint` of a few
    // rows (and no cap) lays the weights out in panels, where `processor` runs the panel
    // kernels; `processor` also chooses the widening kernels.
    ConstantProduct(const float* weights, MatrixView weightView, std::int64_t k, std::int64_t n, Epilogue epilogue,
                    Precision precision, ThreadPool& pool, std::int64_t rowsHint, int maxBlocks = 0,
                    const ProcessorFeatures& processor = ProcessorFeatures::current());
    // The same with W given as a linear layer's [N, K] 8-bit weights (N rows of K), read a
    // block's rows at a time: the float32 weights never exist whole. Where each row has one
    // scale (QuantizedRows::rowScales) the integers are kept and the scales applied to the
    // sums; otherwise each block's values are laid out at the width it is multiplied.
    ConstantProduct(const QuantizedRows& weights, Epilogue epilogue, Precision precision, ThreadPool& pool,
                    std::int64_t rowsHint, int maxBlocks = 0, const ProcessorFeatures& processor = ProcessorFeatures::current());
    ~ConstantProduct();
    ConstantProduct(const ConstantProduct&) = delete;
    ConstantProduct& operator=(const ConstantProduct&) = delete;

    // The kernel a product laid out for `rowsHint` rows (and `maxBlocks`) runs on `processor`.
    static Kernel kernelFor(std::int64_t rowsHint, int maxBlocks, const ProcessorFeatures& processor);

    std::int64_t inner() const { return k_; }
    std::int64_t outputs() const { return n_; }
    // The arithmetic's precision: float32 on the panel kernels unless the weights are
    // bfloat16 (a float32 product of 16-bit weights costs them no more).
    Precision precision() const { return precision_; }
    Stored stored() const { return stored_; }
    const Epilogue& epilogue() const { return epilogue_; }
    // Bytes of laid-out weights the product holds.
    std::size_t weightBytes() const;
    // Its precision, kernel and weights in a few words ("float32 on oneDNN brg:avx512_core,
    // 8-bit integer weights widened block by block").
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
    struct Shapes;
    struct Panels;
    // Bytes of an element as the products multiply it (bfloat16 or float32).
    std::size_t computedBytes() const { return precision_ == Precision::bfloat16 ? 2 : 4; }
    // Bytes of a block's weights as they are kept (at the stored width).
    std::size_t storedBytes(const Block& block) const;
    const Shapes& shapesFor(std::int64_t m) const;
    void layOut(ThreadPool& pool, std::int64_t rowsHint, int maxBlocks, const float* weights, MatrixView weightView,
                const QuantizedRows* rows);
    void layOutPanels(ThreadPool& pool, const float* weights, MatrixView weightView, const QuantizedRows* rows);
    // The width of the product's blocks (the last may be narrower).
    std::int64_t blockWidth(std::int64_t rowsHint, int maxBlocks, std::int64_t threads) const;
    void layOutBlocks(ThreadPool& pool, std::int64_t rowsHint, int maxBlocks, const float* weights, MatrixView weightView,
                      const QuantizedRows* rows);
    void layOutBlock(Block& block, const float* weights, MatrixView weightView, const QuantizedRows* rows);
    // The block's weights, where they are kept narrower, widened into `to` (as its kernel
    // reads them).
    void widenBlock(const Block& block, std::byte* to) const;
    void runPanels(ThreadPool& pool, const float* x, std::int64_t m, MatrixView xView, float* y, MatrixView yView,
                   const float* residual) const;

    std::int64_t k_;
    std::int64_t n_;
    Epilogue epilogue_;
    Precision precision_;
    ProcessorFeatures processor_;
    Stored stored_ = Stored::float32;
    std::vector<float> columnScales_;      // for 8-bit integer weights: each output's scale
    std::shared_ptr<void> weightStorage_;  // the laid-out weights (every block's, or the panels)
    std::vector<std::unique_ptr<Block>> blocks_;
    std::unique_ptr<Panels> panels_;  // in place of the blocks, for products of a few rows
    mutable std::mutex shapesMutex_;
    mutable std::vector<std::unique_ptr<Shapes>> shapes_;  // primitives per row count, made on first use
};

// Whether oneDNN products are worth their call overhead for M × K × N (tiny products stay on
// BLAS, which also keeps small models free of per-call allocations).
bool worthConstantProduct(std::int64_t m, std::int64_t k, std::int64_t n);

}  // namespace coreml
