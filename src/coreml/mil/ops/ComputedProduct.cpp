/*
 * Multiplies batches of matrix pairs with oneDNN and spreads the work over a thread pool. run()
 * cuts each batch entry into row blocks, takes a cached primitive from shapeFor() for the common
 * block height and one for the last block, and each task then executes on its own slice of A, B
 * and C. For bfloat16 a task first converts the operand elements it reads into a buffer of its
 * thread. The shape cache is the object's one piece of changing state; its mutex is held during
 * lookup and creation, not during execution.
 */
#include "coreml/mil/ops/ComputedProduct.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <dnnl.hpp>

#include "coreml/mil/ops/OneDnnThreads.hpp"
#include "coreml/mil/ops/VectorMath.hpp"

namespace coreml {
namespace {

using DataType = dnnl::memory::data_type;
using Tag = dnnl::memory::format_tag;
using onednn::cpuEngine;
using onednn::ThreadState;
using onednn::threadState;

}  // namespace

// One cached primitive with the key it was built for: the sizes and the strides of both views.
// Operand addresses are not part of it, so one entry serves every batch and block of that form.
struct ComputedProduct::Shape {
    std::int64_t rows = 0, k = 0, n = 0;
    MatrixView aView, bView;
    dnnl::matmul primitive;
    std::size_t scratchBytes = 0;
    dnnl::memory::desc a, b, c;
};

ComputedProduct::ComputedProduct(ConstantProduct::Precision precision) : precision_(precision) {}
ComputedProduct::~ComputedProduct() = default;

const ComputedProduct::Shape& ComputedProduct::shapeFor(std::int64_t rows, std::int64_t k, std::int64_t n, MatrixView aView,
                                                        MatrixView bView) const {
    // The lock covers creation too, so two threads asking for the same new shape do not both build
    // it. The returned reference is used after the lock is gone; that holds because entries are
    // separate heap objects which nothing here removes, and growing the vector moves only the
    // pointers.
    std::lock_guard lock(shapesMutex_);
    for (const auto& s : shapes_) {
        if (s->rows == rows && s->k == k && s->n == n && s->aView.rowStride == aView.rowStride &&
            s->aView.columnStride == aView.columnStride && s->bView.rowStride == bView.rowStride &&
            s->bView.columnStride == bView.columnStride) {
            return *s;
        }
    }
    auto s = std::make_unique<Shape>();
    s->rows = rows;
    s->k = k;
    s->n = n;
    s->aView = aView;
    s->bView = bView;
    const DataType in = precision_ == ConstantProduct::Precision::bfloat16 ? DataType::bf16 : DataType::f32;
    // Explicit strides let a transposed view go in without a copy: a 2×3 A with row stride 1 and
    // column stride 2 reads a dense 3×2 matrix as its transpose.
    s->a = dnnl::memory::desc({rows, k}, in, dnnl::memory::dims{aView.rowStride, aView.columnStride});
    s->b = dnnl::memory::desc({k, n}, in, dnnl::memory::dims{bView.rowStride, bView.columnStride});
    s->c = dnnl::memory::desc({rows, n}, DataType::f32, Tag::ab);
    dnnl::primitive_attr attr;
    // Threads execute the same primitive at once, so its scratch memory must come from the caller
    // rather than live inside the primitive.
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(s->a, s->b, s->c), attr, cpuEngine());
    s->primitive = dnnl::matmul(pd);
    s->scratchBytes = pd.scratchpad_desc().get_size();
    shapes_.push_back(std::move(s));
    return *shapes_.back();
}

void ComputedProduct::run(ThreadPool& pool, std::int64_t batches, std::int64_t m, std::int64_t k, std::int64_t n, const Operand& a,
                          const Operand& b, float* c) const {
    if (batches <= 0 || m <= 0 || n <= 0) return;
    // With no inner dimension each output element is an empty sum, so C is cleared instead of left
    // unwritten.
    if (k == 0) {
        std::memset(c, 0, static_cast<std::size_t>(batches * m * n) * 4);
        return;
    }
    const bool half = precision_ == ConstantProduct::Precision::bfloat16;
    // Enough tasks to keep every thread busy, none below 32 rows.
    const std::int64_t threads = pool.workerCount() + 1;
    // Two operations per multiply-add: 64×64×64 gives 524288, below the limit, so no extra
    // splitting is asked for.
    const double flops = 2.0 * static_cast<double>(batches * m) * static_cast<double>(k) * static_cast<double>(n);
    const std::int64_t wanted = flops < 2e6 ? 1 : 2 * threads;
    // The wanted tasks are shared out over the batches, rounded up. With 8 threads, 3 batches and
    // m = 100 in a large product, 16 wanted tasks ask for 6 blocks, but 100 / 32 allows 3; they
    // get 34, 34 and 32 rows.
    const std::int64_t blocks = std::clamp<std::int64_t>((wanted + batches - 1) / batches, 1, std::max<std::int64_t>(1, m / 32));
    const std::int64_t rowsPerBlock = (m + blocks - 1) / blocks;
    const Shape& full = shapeFor(rowsPerBlock, k, n, a.view, b.view);
    const std::int64_t lastRows = m - (blocks - 1) * rowsPerBlock;
    const Shape& last = lastRows == rowsPerBlock ? full : shapeFor(lastRows, k, n, a.view, b.view);
    // The span of one operand's batch entry (rows [first, first + rows) of it), as laid out.
    const auto span = [](const Operand& o, std::int64_t rows, std::int64_t columns, std::int64_t first) {
        const std::int64_t begin = first * o.view.rowStride;
        // The end is exclusive: 2 rows of 3 columns with strides 3 and 1 span 3 + 2 + 1 = 6
        // elements. This expects strides that are not negative.
        return std::pair{begin, begin + (rows - 1) * o.view.rowStride + (columns - 1) * o.view.columnStride + 1};
    };
    const auto runTask = [&](std::int64_t task) {
        const std::int64_t batch = task / blocks, block = task % blocks;
        const std::int64_t first = block * rowsPerBlock;
        if (first >= m) return;
        const Shape& shape = block == blocks - 1 ? last : full;
        ThreadState& t = threadState();
        const float* aFrom = a.data + batch * a.batchStride;
        const float* bFrom = b.data + batch * b.batchStride;
        // oneDNN takes a plain void pointer, but source and weights are only read.
        void* aData = const_cast<float*>(aFrom + first * a.view.rowStride);
        void* bData = const_cast<float*>(bFrom);
        if (half) {
            // Each task converts what it reads (its rows of A, its entry of B), layout kept, so
            // the call needs no pass of its own over the operands.
            const auto [aBegin, aEnd] = span(a, shape.rows, k, first);
            const auto [bBegin, bEnd] = span(b, k, n, 0);
            // One buffer holds A's part, then B's. It must be sized before the pointers are taken,
            // since resizing may move it.
            t.halfOperands.resize(static_cast<std::size_t>((aEnd - aBegin) + (bEnd - bBegin)));
            std::uint16_t* aHalf = t.halfOperands.data();
            std::uint16_t* bHalf = aHalf + (aEnd - aBegin);
            vectormath::toBfloat16(aFrom + aBegin, aHalf, aEnd - aBegin);
            vectormath::toBfloat16(bFrom + bBegin, bHalf, bEnd - bBegin);
            // The converted copy begins at this block's first row, so no row offset is added
            // again.
            aData = aHalf;
            bData = bHalf;
        }
        const dnnl::memory src(shape.a, cpuEngine(), aData);
        const dnnl::memory weights(shape.b, cpuEngine(), bData);
        const dnnl::memory dst(shape.c, cpuEngine(), c + (batch * m + first) * n);
        shape.primitive.execute(t.stream, {{DNNL_ARG_SRC, src},
                                           {DNNL_ARG_WEIGHTS, weights},
                                           {DNNL_ARG_DST, dst},
                                           {DNNL_ARG_SCRATCHPAD, onednn::scratchpad(t, shape.scratchBytes)}});
    };
    const std::int64_t tasks = batches * blocks;
    if (tasks == 1) {
        runTask(0);
        return;
    }
    pool.parallelFor(tasks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t task = begin; task < end; ++task) runTask(task);
    });
}

}  // namespace coreml
