#include "coreml/mil/ops/MatrixProduct.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <dnnl.hpp>

#include "coreml/mil/ConstantDecoder.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "coreml/mil/ops/OneDnnThreads.hpp"
#include "coreml/mil/ops/PanelProduct.hpp"
#include "coreml/mil/ops/VectorMath.hpp"
#include "coreml/mil/ops/WeightWidening.hpp"

namespace coreml {
namespace {

using DataType = dnnl::memory::data_type;
using Tag = dnnl::memory::format_tag;

// Columns per block are a multiple of this: the width of oneDNN's weight blocks.
constexpr std::int64_t columnAlignment = 64;
// Floating-point operations worth a block of their own.
constexpr double minimumBlockFlops = 4e6;
// Weight bytes worth a block of their own: a product of few rows is bound by reading its
// weights, not by arithmetic.
constexpr double minimumBlockBytes = 256.0 * 1024;
// Bytes of a block's weights, as its kernel reads them: with room for its rows, they stay in
// the second-level cache of the thread that widens them while the kernel reads them again
// for each group of rows.
constexpr double blockBudgetBytes = 256.0 * 1024;
// Columns per block at most: beyond this a wider block saves no call worth having.
constexpr std::int64_t maximumBlockWidth = 4 * columnAlignment;
// Tasks a product's call is cut into at least where its shape allows: blocks of columns (as
// narrow as the alignment), then pieces of rows (few blocks over many rows: a pointwise
// convolution with few output channels over a long sequence). A fixed count, not the pool's
// size, so that no result depends on how many threads there are; enough that a thread the
// scheduler parks holds back little of the call.
constexpr std::int64_t tasksWanted = 16;
// Rows a piece has at least: a piece of a block whose weights are kept narrower widens them
// again, which costs about what multiplying them by a few dozen rows does.
constexpr std::int64_t minimumPieceRows = 64;
constexpr std::int64_t minimumWidenedPieceRows = 256;

// Rows up to which a product is laid out in panels: below this a product streams its weights
// faster through the panel kernels than through oneDNN's (measured on one-row products).
constexpr std::int64_t panelRowsLimit = 4;
// Weight bytes worth a pool task of their own in a panel product (a few tens of microseconds
// of streaming, well above the cost of handing the task to a spinning worker).
constexpr double minimumPanelTaskBytes = 128.0 * 1024;
// Weight bytes a thread of a panel product claims at a time.
constexpr double minimumPieceBytes = 64.0 * 1024;

using onednn::cpuEngine;
using onednn::ThreadState;
using onednn::threadState;
using onednn::adviseHugePages;

// Copies n contiguous floats, converting them to bfloat16 when `Out` is.
template <typename Out>
void storeRow(const float* from, Out* to, std::int64_t n) {
    if constexpr (std::is_same_v<Out, float>) std::memcpy(to, from, static_cast<std::size_t>(n) * 4);
    else vectormath::toBfloat16(from, to, n);
}

// dense[r · k + c] = x[r · rowStride + c · columnStride], in float or bfloat16, split over the
// pool by rows. A transposed view is read sixteen rows at a time, so that its reads run along
// its contiguous columns.
template <typename Out>
void gatherRows(ThreadPool& pool, const float* x, std::int64_t m, std::int64_t k, MatrixView view, Out* dense) {
    constexpr std::int64_t side = 16;
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(k, 1));
    pool.parallelFor((m + side - 1) / side, (grain + side - 1) / side, [&](std::int64_t begin, std::int64_t end) {
        if (view.rowStride == 1 && view.columnStride != 1) {
            // Channels first (a pointwise convolution's input): turned in vector registers.
            const std::int64_t r0 = begin * side, r1 = std::min(m, end * side);
            if constexpr (std::is_same_v<Out, float>) vectormath::transpose(x + r0, view.columnStride, k, r1 - r0, dense + r0 * k, k, nullptr);
            else vectormath::transpose(x + r0, view.columnStride, k, r1 - r0, dense + r0 * k, k);
            return;
        }
        for (std::int64_t r0 = begin * side; r0 < std::min(m, end * side); r0 += side) {
            const std::int64_t r1 = std::min(m, r0 + side);
            if (view.columnStride == 1) {
                for (std::int64_t r = r0; r < r1; ++r) storeRow(x + r * view.rowStride, dense + r * k, k);
                continue;
            }
            for (std::int64_t c0 = 0; c0 < k; c0 += side) {
                const std::int64_t c1 = std::min(k, c0 + side);
                for (std::int64_t r = r0; r < r1; ++r) {
                    const float* from = x + r * view.rowStride;
                    float line[side];
                    for (std::int64_t c = c0; c < c1; ++c) line[c - c0] = from[c * view.columnStride];
                    storeRow(line, dense + r * k + c0, c1 - c0);
                }
            }
        }
    });
}

// tile [rows × w] (rows tileStride apart) into y through its view, adding `add` (read with y's
// strides) when given; `out` and `add` point at the tile's first element.
void storeTile(const float* tile, std::int64_t tileStride, std::int64_t rows, std::int64_t w, float* out, MatrixView yView,
               const float* add) {
    if (yView.rowStride == 1) {
        vectormath::transpose(tile, tileStride, rows, w, out, yView.columnStride, add);
    } else if (yView.columnStride == 1) {
        for (std::int64_t r = 0; r < rows; ++r) {
            const float* from = tile + r * tileStride;
            float* to = out + r * yView.rowStride;
            if (add != nullptr) {
                const float* plus = add + r * yView.rowStride;
                for (std::int64_t c = 0; c < w; ++c) to[c] = from[c] + plus[c];
            } else {
                std::memcpy(to, from, static_cast<std::size_t>(w) * 4);
            }
        }
    } else {
        // A transposed output: square tiles keep both the reads and the writes in cache lines.
        constexpr std::int64_t side = 16;
        for (std::int64_t q0 = 0; q0 < rows; q0 += side) {
            const std::int64_t q1 = std::min(rows, q0 + side);
            for (std::int64_t c0 = 0; c0 < w; c0 += side) {
                const std::int64_t c1 = std::min(w, c0 + side);
                for (std::int64_t c = c0; c < c1; ++c) {
                    float* to = out + c * yView.columnStride;
                    const float* plus = add ? add + c * yView.columnStride : nullptr;
                    for (std::int64_t r = q0; r < q1; ++r) {
                        to[r * yView.rowStride] = tile[r * tileStride + c] + (plus ? plus[r * yView.rowStride] : 0.0f);
                    }
                }
            }
        }
    }
}

// The epilogue's bias (from column `first` on), activation and scale over n values of a row,
// as oneDNN's post-operations compute them; each value first times its column's scale where
// `scales` (from column `first` on) is given. The common activations go with the scales and
// the bias in one pass, in the lanes `processor` has.
void finishRow(const Epilogue& e, float* v, std::int64_t n, std::int64_t first, const float* scales, const ProcessorFeatures& processor) {
    using Activation = Epilogue::Activation;
    const float* bias = e.bias.empty() ? nullptr : e.bias.data() + first;
    const float* columnScales = scales != nullptr ? scales + first : nullptr;
    auto fused = vectormath::Activation::none;
    switch (e.activation) {
        case Activation::relu: fused = vectormath::Activation::relu; break;
        case Activation::silu: fused = vectormath::Activation::silu; break;
        case Activation::sigmoid: fused = vectormath::Activation::sigmoid; break;
        case Activation::tanh: fused = vectormath::Activation::tanh; break;
        default: break;
    }
    if (columnScales != nullptr || bias != nullptr || fused != vectormath::Activation::none) {
        vectormath::scaleShiftActivate(v, v, n, columnScales, bias, fused, processor.avx512);
    }
    // The rest of the activations, after that pass.
    switch (e.activation) {
        case Activation::leakyRelu: vectormath::leakyRelu(v, v, n, e.alpha); break;
        case Activation::geluExact:
            for (std::int64_t c = 0; c < n; ++c) v[c] = 0.5f * v[c] * (1.0f + std::erf(v[c] * 0.70710678118654752f));
            break;
        case Activation::geluTanh:
            for (std::int64_t c = 0; c < n; ++c) {
                const float x = v[c];
                v[c] = 0.5f * x * (1.0f + std::tanh(0.79788456080286536f * (x + 0.044715f * x * x * x)));
            }
            break;
        case Activation::geluSigmoid:
            for (std::int64_t c = 0; c < n; ++c) v[c] = v[c] / (1.0f + std::exp(-1.702f * v[c]));
            break;
        default: break;
    }
    if (e.scale != 1.0f) {
        for (std::int64_t c = 0; c < n; ++c) v[c] *= e.scale;
    }
}

// A block's matmul with the epilogue's bias, activation and scale folded in; with
// `scaledColumns` (8-bit integer weights) a bare product, whose sums the caller multiplies by
// their columns' scales before the epilogue (oneDNN's own bias comes before any scaling, and
// its binary post-operations cost a tenth of a bfloat16 product).
dnnl::matmul::primitive_desc describe(std::int64_t m, std::int64_t k, std::int64_t width, const dnnl::memory::desc& weights,
                                      bool bias, const Epilogue& epilogue, ConstantProduct::Precision precision, bool scaledColumns) {
    const DataType in = precision == ConstantProduct::Precision::bfloat16 ? DataType::bf16 : DataType::f32;
    const dnnl::memory::desc src({m, k}, in, Tag::ab);
    const dnnl::memory::desc dst({m, width}, DataType::f32, Tag::ab);
    const dnnl::memory::desc biasDesc = bias && !scaledColumns ? dnnl::memory::desc({1, width}, DataType::f32, Tag::ab) : dnnl::memory::desc();
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (!scaledColumns) attr.set_post_ops(onednn::postOps(epilogue));
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, biasDesc, dst), attr, cpuEngine());
}

// The same layout holding floats: narrower weights are laid out as floats first, then
// narrowed element by element in the layout's order.
dnnl::memory::desc floatsLike(const dnnl::memory::desc& desc) {
    dnnl_memory_desc_t data = desc.data;
    data.data_type = dnnl_f32;
    return dnnl::memory::desc(data);
}

std::size_t bytesOf(ConstantProduct::Stored stored) {
    switch (stored) {
        case ConstantProduct::Stored::float32: return 4;
        case ConstantProduct::Stored::bfloat16:
        case ConstantProduct::Stored::float16: return 2;
        case ConstantProduct::Stored::int8: return 1;
    }
    return 4;
}

const char* nameOf(ConstantProduct::Stored stored) {
    switch (stored) {
        case ConstantProduct::Stored::float32: return "float32";
        case ConstantProduct::Stored::bfloat16: return "bfloat16";
        case ConstantProduct::Stored::float16: return "16-bit float";
        case ConstantProduct::Stored::int8: return "8-bit integer";
    }
    return "";
}

// Whether W [k × n] read through `view` covers k·n contiguous values (a matrix or its
// transpose), and a float16 holds every one of them.
bool heldByFloat16(ThreadPool& pool, const float* weights, MatrixView view, std::int64_t k, std::int64_t n) {
    const bool dense = (view.rowStride == 1 && view.columnStride == k) || (view.rowStride == n && view.columnStride == 1);
    if (!dense || weights == nullptr) return false;
    std::atomic<bool> held{true};
    const std::int64_t count = k * n, grain = std::int64_t{1} << 16;
    pool.parallelFor((count + grain - 1) / grain, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t c = begin; c < end && held.load(std::memory_order_relaxed); ++c) {
            if (!widening::float16Holds(weights + c * grain, std::min(grain, count - c * grain))) held = false;
        }
    });
    return held;
}

}  // namespace

struct ConstantProduct::Block {
    std::int64_t first = 0;
    std::int64_t width = 0;
    dnnl::memory::desc weightsDesc;  // the layout (and precision) its kernel reads
    std::size_t offset = 0;          // of its weights in the storage, at their stored width
    dnnl::memory weights;            // where they are stored as the kernel reads them; else empty
    dnnl::memory bias;               // its columns of the bias
};

// Memory for laid-out weights, left untouched until they are written so that the huge pages
// advised for it (where it spans them) are the ones those writes fault in: a full-size model's
// weights written into small pages cost a page fault every 4 KiB, and stream slower.
std::shared_ptr<void> weightMemory(std::size_t bytes) {
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    void* storage = nullptr;
    if (::posix_memalign(&storage, bytes >= hugePage ? hugePage : 64, std::max<std::size_t>(bytes, 64)) != 0) throw std::bad_alloc();
    std::shared_ptr<void> memory(storage, [](void* p) { std::free(p); });
    adviseHugePages(storage, bytes);
    return memory;
}

struct ConstantProduct::Panels {
    std::int64_t count = 0;
    std::size_t bytes = 0;  // in weightStorage_
};

struct ConstantProduct::Shapes {
    std::int64_t m = 0;
    std::vector<dnnl::matmul> primitives;  // one per block
    std::vector<std::size_t> scratchBytes;
    std::string implementation;  // oneDNN's name for the first block's kernel
};

namespace {

// Float buffers for weights on their way into a block's layout, reused from block to block
// and from product to product: a fresh buffer costs a page fault per page it touches.
class LayoutScratch {
public:
    struct Buffer {
        std::unique_ptr<float[]> data;
        std::size_t size = 0;
    };

    Buffer take(std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            for (std::size_t k = 0; k < free_.size(); ++k) {
                if (free_[k].size >= size) {
                    Buffer buffer = std::move(free_[k]);
                    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(k));
                    return buffer;
                }
            }
            // None large enough: the largest free one makes way for a larger one.
            if (!free_.empty()) free_.pop_back();
        }
        return Buffer{std::unique_ptr<float[]>(new float[size]), size};
    }

    void give(Buffer buffer) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
        std::sort(free_.begin(), free_.end(), [](const Buffer& a, const Buffer& b) { return a.size < b.size; });
    }

    void release() {
        std::vector<Buffer> freed;
        std::lock_guard lock(mutex_);
        freed.swap(free_);
    }

private:
    std::mutex mutex_;
    std::vector<Buffer> free_;  // smallest first
};

LayoutScratch& layoutScratch() {
    static LayoutScratch instance;
    return instance;
}

}  // namespace

bool worthConstantProduct(std::int64_t m, std::int64_t k, std::int64_t n) {
    return static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(n) >= 32768.0 && k > 0 && n > 0;
}

ConstantProduct::ConstantProduct(const float* weights, MatrixView weightView, std::int64_t k, std::int64_t n,
                                 Epilogue epilogue, Precision precision, ThreadPool& pool, std::int64_t rowsHint, int maxBlocks,
                                 const ProcessorFeatures& processor)
    : k_(k), n_(n), epilogue_(std::move(epilogue)), precision_(precision), processor_(processor) {
    layOut(pool, rowsHint, maxBlocks, weights, weightView, nullptr);
}

ConstantProduct::ConstantProduct(const QuantizedRows& weights, Epilogue epilogue, Precision precision, ThreadPool& pool,
                                 std::int64_t rowsHint, int maxBlocks, const ProcessorFeatures& processor)
    : k_(weights.rowLength()), n_(weights.rows()), epilogue_(std::move(epilogue)), precision_(precision), processor_(processor) {
    layOut(pool, rowsHint, maxBlocks, nullptr, MatrixView{1, weights.rowLength()}, &weights);
}

void ConstantProduct::releaseLayoutScratch() { layoutScratch().release(); }

void ConstantProduct::layOut(ThreadPool& pool, std::int64_t rowsHint, int maxBlocks, const float* weights, MatrixView weightView,
                             const QuantizedRows* rows) {
    const bool panels = kernelFor(rowsHint, maxBlocks, processor_) == Kernel::panels;
    // A product held to a few blocks reads the same weights at every call (an lstm's steps):
    // those are laid out at the width they are multiplied, not widened call by call.
    const bool widens = panels || maxBlocks == 0;
    std::optional<std::vector<float>> scales;
    if (rows != nullptr && widens) scales = rows->rowScales();
    const Stored computed = precision_ == Precision::bfloat16 ? Stored::bfloat16 : Stored::float32;
    if (scales) {
        stored_ = Stored::int8;
        columnScales_ = std::move(*scales);
    } else if (rows == nullptr && widens && (precision_ == Precision::float32 || panels) && heldByFloat16(pool, weights, weightView, k_, n_)) {
        stored_ = Stored::float16;
    } else {
        stored_ = computed;
    }
    if (panels) {
        // Panels widen their weights in registers, in float32 arithmetic: bfloat16 stays only
        // where the weights are wider than a float16 holds.
        if (stored_ != Stored::bfloat16) precision_ = Precision::float32;
        return layOutPanels(pool, weights, weightView, rows);
    }
    layOutBlocks(pool, rowsHint, maxBlocks, weights, weightView, rows);
}

void ConstantProduct::layOutPanels(ThreadPool& pool, const float* weights, MatrixView weightView, const QuantizedRows* rows) {
    const ProgramProfile::PhaseTimer timer(ProgramProfile::LoadPhase::layOutWeights);
    const std::int64_t k = k_, n = n_;
    // 8-bit weights decoded whole (their integers where those are kept): products of a few
    // rows are small.
    Tensor decoded;
    if (rows != nullptr) {
        if (stored_ == Stored::int8) {
            decoded = Tensor(DType::float32, Dims{n, k});
            pool.parallelFor(n, std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(k, 1)), [&](std::int64_t begin, std::int64_t end) {
                rows->decodeIntegerRows(begin, end - begin, decoded.f() + begin * k);
            });
        } else {
            decoded = rows->decode();
        }
        weights = decoded.f();
        weightView = MatrixView{1, k};
    }
    panels_ = std::make_unique<Panels>();
    panels_->count = panels::panelCount(n);
    panels_->bytes = static_cast<std::size_t>(panels_->count * k * panels::panelWidth) * bytesOf(stored_);
    weightStorage_ = weightMemory(panels_->bytes);
    void* laid = weightStorage_.get();
    pool.parallelFor(panels_->count, 1, [&](std::int64_t begin, std::int64_t end) {
        const auto layOut = [&](auto* to) { panels::layOut(weights, weightView.rowStride, weightView.columnStride, k, n, begin, end, to); };
        switch (stored_) {
            case Stored::float32: return layOut(static_cast<float*>(laid));
            case Stored::bfloat16: return layOut(static_cast<std::uint16_t*>(laid));
            case Stored::float16: return layOut(static_cast<Float16*>(laid));
            case Stored::int8: return layOut(static_cast<std::int8_t*>(laid));
        }
    });
}

std::int64_t ConstantProduct::blockWidth(std::int64_t rowsHint, int maxBlocks, std::int64_t threads) const {
    const std::int64_t k = k_, n = n_;
    if (maxBlocks > 0) {
        const std::int64_t blocks = std::min<std::int64_t>(maxBlocks, threads);
        return std::min(n, ((n + blocks - 1) / blocks + columnAlignment - 1) / columnAlignment * columnAlignment);
    }
    // A product small in both arithmetic and weights runs whole on its caller (see run); any
    // other is cut into blocks whose weights, as the kernel reads them, fit the budget.
    const auto computed = static_cast<double>(computedBytes());
    const double flops = 2.0 * static_cast<double>(std::max<std::int64_t>(rowsHint, 1)) * static_cast<double>(k) * static_cast<double>(n);
    const double bytes = static_cast<double>(k) * static_cast<double>(n) * computed;
    if (flops < 2 * minimumBlockFlops && bytes < 4 * minimumBlockBytes) return n;
    const auto fitting = static_cast<std::int64_t>(blockBudgetBytes / (static_cast<double>(k) * computed));
    const std::int64_t wanted = std::min(fitting, n / tasksWanted) / columnAlignment * columnAlignment;
    return std::min(n, std::clamp<std::int64_t>(wanted, columnAlignment, maximumBlockWidth));
}

void ConstantProduct::layOutBlocks(ThreadPool& pool, std::int64_t rowsHint, int maxBlocks, const float* weights, MatrixView weightView,
                                   const QuantizedRows* rows) {
    const std::int64_t k = k_, n = n_;
    const DataType computed = precision_ == Precision::bfloat16 ? DataType::bf16 : DataType::f32;
    const std::int64_t m = std::max<std::int64_t>(rowsHint, 1);
    const std::int64_t width = blockWidth(rowsHint, maxBlocks, pool.workerCount() + 1);
    for (std::int64_t first = 0; first < n; first += width) {
        auto block = std::make_unique<Block>();
        block->first = first;
        block->width = std::min(width, n - first);
        const dnnl::memory::desc any({k, block->width}, computed, Tag::any);
        {
            const ProgramProfile::PhaseTimer timer(ProgramProfile::LoadPhase::createPrimitives);
            block->weightsDesc =
                describe(m, k, block->width, any, !epilogue_.bias.empty(), epilogue_, precision_, stored_ == Stored::int8).weights_desc();
        }
        // Its bias is its columns of the product's, which the product keeps.
        if (!epilogue_.bias.empty()) {
            block->bias = dnnl::memory(dnnl::memory::desc({1, block->width}, DataType::f32, Tag::ab), cpuEngine(),
                                       epilogue_.bias.data() + first);
        }
        blocks_.push_back(std::move(block));
    }
    // The blocks' weights side by side in one buffer, in huge pages where it spans them: a
    // block alone is mostly smaller than one.
    std::size_t total = 0;
    for (const auto& block : blocks_) {
        block->offset = total;
        total += (storedBytes(*block) + 63) / 64 * 64;
    }
    weightStorage_ = weightMemory(total);
    if (bytesOf(stored_) == computedBytes()) {
        auto* storage = static_cast<std::byte*>(weightStorage_.get());
        for (const auto& block : blocks_) block->weights = dnnl::memory(block->weightsDesc, cpuEngine(), storage + block->offset);
    }
    // Lay the blocks' weights out in parallel: a full-size model has hundreds of millions.
    std::optional<ProgramProfile::PhaseTimer> phase(std::in_place, ProgramProfile::LoadPhase::layOutWeights);
    pool.parallelFor(static_cast<std::int64_t>(blocks_.size()), 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b) layOutBlock(*blocks_[static_cast<std::size_t>(b)], weights, weightView, rows);
    });
    phase.emplace(ProgramProfile::LoadPhase::createPrimitives);
    (void)shapesFor(m);
}

void ConstantProduct::layOutBlock(Block& block, const float* weights, MatrixView weightView, const QuantizedRows* rows) {
    const std::int64_t k = k_;
    ThreadState& t = threadState();
    const auto count = static_cast<std::size_t>(block.width * k);
    // The block's values as floats: read through the view, or its rows of the 8-bit weights
    // (their integers where those are kept) decoded into a buffer that stays in cache for the
    // layout that reads it.
    LayoutScratch::Buffer values;
    dnnl::memory source;
    if (rows == nullptr) {
        const dnnl::memory::desc given({k, block.width}, DataType::f32, dnnl::memory::dims{weightView.rowStride, weightView.columnStride});
        source = dnnl::memory(given, cpuEngine(), const_cast<float*>(weights + block.first * weightView.columnStride));
    } else {
        values = layoutScratch().take(count + (count + 3) / 4);
        auto* staging = reinterpret_cast<std::byte*>(values.data.get() + count);
        if (stored_ == Stored::int8) rows->decodeIntegerRows(block.first, block.width, values.data.get(), staging);
        else rows->decodeRows(block.first, block.width, values.data.get(), staging);
        source = dnnl::memory(dnnl::memory::desc({k, block.width}, DataType::f32, dnnl::memory::dims{1, k}), cpuEngine(), values.data.get());
    }
    if (block.weights) {
        dnnl::reorder(source, block.weights).execute(t.stream, source, block.weights);
        t.stream.wait();
    } else {
        // Laid out as floats, then narrowed in the layout's order.
        const dnnl::memory::desc floats = floatsLike(block.weightsDesc);
        const auto elements = static_cast<std::int64_t>(floats.get_size() / 4);
        LayoutScratch::Buffer laid = layoutScratch().take(static_cast<std::size_t>(elements));
        std::fill_n(laid.data.get(), elements, 0.0f);
        dnnl::memory target(floats, cpuEngine(), laid.data.get());
        dnnl::reorder(source, target).execute(t.stream, source, target);
        t.stream.wait();
        std::byte* to = static_cast<std::byte*>(weightStorage_.get()) + block.offset;
        if (stored_ == Stored::int8) widening::narrow(laid.data.get(), reinterpret_cast<std::int8_t*>(to), elements);
        else widening::narrow(laid.data.get(), reinterpret_cast<Float16*>(to), elements);
        layoutScratch().give(std::move(laid));
    }
    if (values.data) layoutScratch().give(std::move(values));
}

void ConstantProduct::widenBlock(const Block& block, std::byte* to) const {
    const std::byte* from = static_cast<const std::byte*>(weightStorage_.get()) + block.offset;
    const bool half = precision_ == Precision::bfloat16;
    const auto elements = static_cast<std::int64_t>(block.weightsDesc.get_size() / computedBytes());
    if (stored_ == Stored::int8) {
        const auto* integers = reinterpret_cast<const std::int8_t*>(from);
        if (half) widening::widen(integers, reinterpret_cast<std::uint16_t*>(to), elements, processor_);
        else widening::widen(integers, reinterpret_cast<float*>(to), elements, processor_);
    } else {
        widening::widen(reinterpret_cast<const Float16*>(from), reinterpret_cast<float*>(to), elements, processor_);
    }
}

ConstantProduct::~ConstantProduct() = default;

std::size_t ConstantProduct::weightBytes() const {
    if (panels_) return panels_->bytes;
    std::size_t bytes = 0;
    for (const auto& block : blocks_) bytes += storedBytes(*block);
    return bytes;
}

std::size_t ConstantProduct::storedBytes(const Block& block) const {
    return block.weightsDesc.get_size() / computedBytes() * bytesOf(stored_);
}

const ConstantProduct::Shapes& ConstantProduct::shapesFor(std::int64_t m) const {
    std::lock_guard lock(shapesMutex_);
    for (const auto& s : shapes_) {
        if (s->m == m) return *s;
    }
    auto s = std::make_unique<Shapes>();
    s->m = m;
    // Blocks of one width share one description (and oneDNN's cache its kernel); only the
    // last may differ.
    for (const auto& block : blocks_) {
        const auto pd = describe(m, k_, block->width, block->weightsDesc, !epilogue_.bias.empty(), epilogue_, precision_,
                                 stored_ == Stored::int8);
        s->primitives.emplace_back(pd);
        s->scratchBytes.push_back(pd.scratchpad_desc().get_size());
        if (s->implementation.empty()) s->implementation = pd.impl_info_str();
    }
    shapes_.push_back(std::move(s));
    return *shapes_.back();
}

void ConstantProduct::run(ThreadPool& pool, const float* x, std::int64_t m, MatrixView xView, float* y, MatrixView yView,
                          const float* residual) const {
    if (m <= 0 || n_ == 0) return;
    if (panels_) return runPanels(pool, x, m, xView, y, yView, residual);
    // The source, dense and in the precision of the product, shared by every block.
    ThreadState& caller = threadState();
    const void* source = x;
    const DataType in = precision_ == Precision::bfloat16 ? DataType::bf16 : DataType::f32;
    if (precision_ == Precision::bfloat16 || xView.columnStride != 1 || xView.rowStride != k_) {
        // Converted to bfloat16 and gathered from a transposed view alike, on the pool: on one
        // thread this pass costs a tenth of the product's time.
        const auto gather = [&](auto& buffer) {
            buffer.resize(static_cast<std::size_t>(m * k_));
            gatherRows(pool, x, m, k_, xView, buffer.data());
            return static_cast<const void*>(buffer.data());
        };
        source = in == DataType::bf16 ? gather(caller.halfSource) : gather(caller.floatSource);
    }
    const auto count = static_cast<std::int64_t>(blocks_.size());
    const bool direct = count == 1 && residual == nullptr && yView.columnStride == 1 && yView.rowStride == n_;
    // Fewer blocks than tasks wanted over many rows: the rows are cut into pieces too, each
    // worth a call.
    std::int64_t rowsPer = m;
    const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(k_) * static_cast<double>(n_);
    if (count < tasksWanted) {
        const std::int64_t worth = static_cast<std::int64_t>(flops / (minimumBlockFlops * static_cast<double>(count)));
        const std::int64_t rows = blocks_.front()->weights ? minimumPieceRows : minimumWidenedPieceRows;
        const std::int64_t pieces = std::min({(tasksWanted + count - 1) / count, worth, m / rows});
        if (pieces > 1) rowsPer = ((m + pieces - 1) / pieces + 15) / 16 * 16;
    }
    const std::int64_t chunks = (m + rowsPer - 1) / rowsPer;
    const Shapes& full = shapesFor(rowsPer);
    const Shapes& last = m % rowsPer == 0 ? full : shapesFor(m % rowsPer);
    const std::size_t elementBytes = in == DataType::bf16 ? 2 : 4;
    const bool scaled = stored_ == Stored::int8;
    const auto runTask = [&](std::int64_t task) {
        const std::int64_t chunk = task / count;
        const auto index = static_cast<std::size_t>(task - chunk * count);
        const std::int64_t r0 = chunk * rowsPer, rows = std::min(rowsPer, m - r0);
        const Shapes& shape = rows == rowsPer ? full : last;
        const Block& block = *blocks_[index];
        ThreadState& t = threadState();
        dnnl::memory weights = block.weights;
        if (!weights) {
            // Kept narrower: widened into this thread's buffer, where the kernel reads it.
            std::byte* widened = t.widenedWeights.reserve(block.weightsDesc.get_size());
            widenBlock(block, widened);
            weights = dnnl::memory(block.weightsDesc, cpuEngine(), widened);
        }
        float* tile = y + r0 * n_;
        if (!direct) {
            t.tile.resize(static_cast<std::size_t>(rows * block.width));
            tile = t.tile.data();
        }
        const dnnl::memory src(dnnl::memory::desc({rows, k_}, in, Tag::ab), cpuEngine(),
                               const_cast<char*>(static_cast<const char*>(source)) + static_cast<std::size_t>(r0 * k_) * elementBytes);
        const dnnl::memory dst(dnnl::memory::desc({rows, block.width}, DataType::f32, Tag::ab), cpuEngine(), tile);
        std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, src},
                                                   {DNNL_ARG_WEIGHTS, weights},
                                                   {DNNL_ARG_DST, dst},
                                                   {DNNL_ARG_SCRATCHPAD, onednn::scratchpad(t, shape.scratchBytes[index])}};
        if (!scaled && !epilogue_.bias.empty()) args.emplace(DNNL_ARG_BIAS, block.bias);
        shape.primitives[index].execute(t.stream, args);
        if (scaled) {
            // The sums of the integers times their columns' scales, then the epilogue, while the
            // tile is in cache.
            const std::int64_t stride = direct ? n_ : block.width;
            for (std::int64_t r = 0; r < rows; ++r) finishRow(epilogue_, tile + r * stride, block.width, block.first, columnScales_.data(), processor_);
        }
        if (direct) return;
        // Store the tile through the output's strides, adding the residual on the way.
        const std::int64_t offset = block.first * yView.columnStride + r0 * yView.rowStride;
        storeTile(tile, block.width, rows, block.width, y + offset, yView, residual ? residual + offset : nullptr);
    };
    const std::int64_t tasks = chunks * count;
    // A product small in both arithmetic and weights (laid out for more rows than it was
    // given, or of a small model) runs on the calling thread: handing its blocks to the
    // workers, asleep between a small model's calls, costs more than the blocks take.
    const double bytes = static_cast<double>(k_) * static_cast<double>(n_) * static_cast<double>(bytesOf(stored_));
    if (tasks == 1 || (flops < 2 * minimumBlockFlops && bytes < 4 * minimumBlockBytes)) {
        for (std::int64_t task = 0; task < tasks; ++task) runTask(task);
        return;
    }
    // Every thread claims one task at a time until none are left, so that a thread parked by
    // the scheduler holds back no more than the task it has.
    std::atomic<std::int64_t> next{0};
    pool.parallelFor(std::min<std::int64_t>(tasks, pool.workerCount() + 1), 1, [&](std::int64_t, std::int64_t) {
        for (std::int64_t task = next.fetch_add(1); task < tasks; task = next.fetch_add(1)) runTask(task);
    });
}

void ConstantProduct::runPanels(ThreadPool& pool, const float* x, std::int64_t m, MatrixView xView, float* y, MatrixView yView,
                                const float* residual) const {
    const float* source = x;
    std::int64_t xStride = xView.rowStride;
    if (xView.columnStride != 1) {
        ThreadState& caller = threadState();
        caller.floatSource.resize(static_cast<std::size_t>(m * k_));
        gatherRows(pool, x, m, k_, xView, caller.floatSource.data());
        source = caller.floatSource.data();
        xStride = k_;
    }
    const std::int64_t count = panels_->count;
    const double panelBytes = static_cast<double>(k_ * panels::panelWidth) * static_cast<double>(bytesOf(stored_));
    const float* scales = columnScales_.empty() ? nullptr : columnScales_.data();
    const auto runPieces = [&](std::int64_t begin, std::int64_t end) {
        ThreadState& t = threadState();
        const std::int64_t stride = (end - begin) * panels::panelWidth;
        t.tile.resize(static_cast<std::size_t>(m * stride));
        float* tile = t.tile.data();
        const void* laid = weightStorage_.get();
        const auto multiply = [&](const auto* weights) { panels::multiply(source, xStride, m, k_, weights, begin, end, tile, stride); };
        switch (stored_) {
            case Stored::float32: multiply(static_cast<const float*>(laid)); break;
            case Stored::bfloat16: multiply(static_cast<const std::uint16_t*>(laid)); break;
            case Stored::float16: multiply(static_cast<const Float16*>(laid)); break;
            case Stored::int8: multiply(static_cast<const std::int8_t*>(laid)); break;
        }
        const std::int64_t first = begin * panels::panelWidth, width = std::min(n_, end * panels::panelWidth) - first;
        for (std::int64_t r = 0; r < m; ++r) finishRow(epilogue_, tile + r * stride, width, first, scales, processor_);
        const std::int64_t offset = first * yView.columnStride;
        storeTile(tile, stride, m, width, y + offset, yView, residual ? residual + offset : nullptr);
    };
    // As many threads as the weights are worth, each claiming small pieces in turn until none
    // are left: every thread streams until the end, and the last piece to finish is short.
    const auto threads = std::clamp<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(count) * panelBytes / minimumPanelTaskBytes),
                                                  1, pool.workerCount() + 1);
    const std::int64_t piece = std::max<std::int64_t>(1, static_cast<std::int64_t>(minimumPieceBytes / panelBytes));
    if (threads == 1) return runPieces(0, count);
    std::atomic<std::int64_t> next{0};
    pool.parallelFor(threads, 1, [&](std::int64_t, std::int64_t) {
        for (std::int64_t begin = next.fetch_add(piece); begin < count; begin = next.fetch_add(piece)) {
            runPieces(begin, std::min(count, begin + piece));
        }
    });
}

ConstantProduct::Kernel ConstantProduct::kernelFor(std::int64_t rowsHint, int maxBlocks, const ProcessorFeatures& processor) {
    return rowsHint <= panelRowsLimit && maxBlocks == 0 && processor.avx2 ? Kernel::panels : Kernel::oneDnn;
}

std::string ConstantProduct::description() const {
    const std::string precision = precision_ == Precision::bfloat16 ? "bfloat16" : "float32";
    const std::string weights = std::string(nameOf(stored_)) + " weights";
    const bool narrower = bytesOf(stored_) < computedBytes();
    const std::string scaled = stored_ == Stored::int8 ? " (scales applied to the sums)" : "";
    if (panels_) {
        return precision + " on the panel kernels (" + (processor_.avx2 ? "AVX2" : "plain") + "), " + weights +
               (stored_ == Stored::float32 ? "" : " widened in registers") + scaled;
    }
    std::string implementation;
    {
        std::lock_guard lock(shapesMutex_);
        if (!shapes_.empty()) implementation = shapes_.front()->implementation;
    }
    return precision + " on oneDNN " + implementation + ", " + weights + (narrower ? " widened block by block" : "") + scaled;
}

}  // namespace coreml
