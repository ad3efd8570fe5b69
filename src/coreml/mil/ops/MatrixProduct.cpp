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

namespace coreml {
namespace {

using DataType = dnnl::memory::data_type;
using Tag = dnnl::memory::format_tag;

// Columns per block are a multiple of this: the width of oneDNN's weight blocks.
constexpr std::int64_t columnAlignment = 64;
// Floating-point operations worth a block of their own.
constexpr double minimumBlockFlops = 4e6;
// Weight bytes worth a block of their own: a product of few rows is bound by reading its
// weights, not by arithmetic, and each thread streams its share.
constexpr double minimumBlockBytes = 256.0 * 1024;

// Blocks a thread's share of a product is cut into, where that leaves the results as they
// are: with one block per thread, a thread the scheduler parks holds the whole product back,
// and seven threads run eight blocks in two rounds; with four, the others take its blocks.
constexpr std::int64_t blocksPerThread = 4;

// Whether oneDNN's jit gemm multiplies m rows by a block of `width` columns without copying
// the operands into packed panels. Its choice depends on the shape alone (1/m + 1/n at or
// above 0.0038), and every width it runs this way accumulates each output the same, in the
// same order: the same bits whatever the block's width. A packed product may not, so a block
// that oneDNN would pack is never cut.
bool multipliesUnpacked(std::int64_t m, std::int64_t width) {
    return 1.0 / static_cast<double>(std::max<std::int64_t>(m, 1)) + 1.0 / static_cast<double>(std::max<std::int64_t>(width, 1)) >= 0.0038;
}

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
// as oneDNN's post-operations compute them.
void finishRow(const Epilogue& e, float* v, std::int64_t n, std::int64_t first) {
    if (!e.bias.empty()) {
        const float* bias = e.bias.data() + first;
        for (std::int64_t c = 0; c < n; ++c) v[c] += bias[c];
    }
    using Activation = Epilogue::Activation;
    switch (e.activation) {
        case Activation::none: break;
        case Activation::relu: vectormath::relu(v, v, n); break;
        case Activation::leakyRelu: vectormath::leakyRelu(v, v, n, e.alpha); break;
        case Activation::silu: vectormath::silu(v, v, n); break;
        case Activation::sigmoid: vectormath::sigmoid(v, v, n); break;
        case Activation::tanh: vectormath::tanh(v, v, n); break;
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
    }
    if (e.scale != 1.0f) {
        for (std::int64_t c = 0; c < n; ++c) v[c] *= e.scale;
    }
}

dnnl::matmul::primitive_desc describe(std::int64_t m, std::int64_t k, std::int64_t width, const dnnl::memory::desc& weights,
                                      bool bias, const Epilogue& epilogue, ConstantProduct::Precision precision) {
    const DataType in = precision == ConstantProduct::Precision::bfloat16 ? DataType::bf16 : DataType::f32;
    const dnnl::memory::desc src({m, k}, in, Tag::ab);
    const dnnl::memory::desc dst({m, width}, DataType::f32, Tag::ab);
    const dnnl::memory::desc biasDesc = bias ? dnnl::memory::desc({1, width}, DataType::f32, Tag::ab) : dnnl::memory::desc();
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    attr.set_post_ops(onednn::postOps(epilogue));
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, biasDesc, dst), attr, cpuEngine());
}

}  // namespace

struct ConstantProduct::Block {
    std::int64_t first = 0;
    std::int64_t width = 0;
    dnnl::memory::desc weightsDesc;
    dnnl::memory weights;
    dnnl::memory bias;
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
    bool half = false;  // bfloat16 weights, else float32
    std::size_t bytes = 0;  // in weightStorage_
};

// A block of the layout the product's results are defined by (one per thread), where the
// weights are laid out in narrower blocks: blocks_[firstBlock, firstBlock + blockCount).
struct ConstantProduct::Group {
    std::size_t firstBlock = 0;
    std::size_t blockCount = 0;
    std::int64_t first = 0;
    std::int64_t width = 0;
    dnnl::memory bias;
};

struct ConstantProduct::Shapes {
    std::int64_t m = 0;
    // Whether m rows run block by block; with groups, that gives the same bits as group by
    // group where oneDNN multiplies the groups unpacked, and elsewhere each group runs whole,
    // its blocks' weights joined.
    bool byBlock = true;
    std::vector<dnnl::matmul> primitives;  // one per block, or per group where not by block
    std::vector<std::size_t> scratchBytes;
    std::string implementation;  // oneDNN's name for the first primitive's kernel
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

std::int64_t ConstantProduct::narrowBlockWidth(std::int64_t m, std::int64_t k, std::int64_t width) const {
    if (precision_ != Precision::float32 || width >= n_ || !multipliesUnpacked(m, width)) return width;
    // Only where oneDNN multiplies with its jit gemm on plain weights, whose choice of method
    // the rule above describes (with AVX-512 it packs the weights its own way instead).
    const dnnl::memory::desc plain({k, width}, DataType::f32, Tag::ab);
    const auto pd = describe(m, k, width, dnnl::memory::desc({k, width}, DataType::f32, Tag::any), !epilogue_.bias.empty(), epilogue_, precision_);
    if (std::string_view(pd.impl_info_str()).rfind("gemm:jit", 0) != 0 || pd.weights_desc() != plain) return width;
    for (std::int64_t parts = blocksPerThread; parts > 1; --parts) {
        const std::int64_t narrow = width / parts;
        const bool worth = 2.0 * static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(narrow) >= minimumBlockFlops ||
                           static_cast<double>(k) * static_cast<double>(narrow) * 4 >= minimumBlockBytes;
        if (width % (parts * columnAlignment) == 0 && worth) return narrow;
    }
    return width;
}

void ConstantProduct::layOut(ThreadPool& pool, std::int64_t rowsHint, int maxBlocks, const float* weights,
                             MatrixView weightView, const QuantizedRows* rows) {
    const std::int64_t k = k_, n = n_;
    const Precision precision = precision_;
    // A product held to one block (an lstm's recurrence, a task of its own on the pool) keeps
    // oneDNN: its weights stay in cache, where oneDNN's bfloat16 dot products are cheaper.
    if (kernelFor(rowsHint, maxBlocks, processor_) == Kernel::panels) {
        const ProgramProfile::PhaseTimer timer(ProgramProfile::LoadPhase::layOutWeights);
        // 8-bit weights decoded whole: products of a few rows are small.
        Tensor decoded;
        if (rows != nullptr) {
            decoded = rows->decode();
            weights = decoded.f();
            weightView = MatrixView{1, k};
        }
        panels_ = std::make_unique<Panels>();
        panels_->count = panels::panelCount(n);
        panels_->half = precision == Precision::bfloat16;
        const auto values = static_cast<std::size_t>(panels_->count * k * panels::panelWidth);
        panels_->bytes = values * (panels_->half ? 2 : 4);
        weightStorage_ = weightMemory(panels_->bytes);
        void* laid = weightStorage_.get();
        pool.parallelFor(panels_->count, 1, [&](std::int64_t begin, std::int64_t end) {
            if (panels_->half) panels::layOut(weights, weightView.rowStride, weightView.columnStride, k, n, begin, end, static_cast<std::uint16_t*>(laid));
            else panels::layOut(weights, weightView.rowStride, weightView.columnStride, k, n, begin, end, static_cast<float*>(laid));
        });
        return;
    }
    const int threads = maxBlocks > 0 ? std::min(maxBlocks, pool.workerCount() + 1) : pool.workerCount() + 1;
    // One block per thread, but none smaller than is worth handing to another thread: on a
    // busy machine a wake-up costs more than a small block saves.
    const double flops = 2.0 * static_cast<double>(std::max<std::int64_t>(rowsHint, 1)) * static_cast<double>(k) * static_cast<double>(n);
    const double weightBytes = static_cast<double>(k) * static_cast<double>(n) * (precision == Precision::bfloat16 ? 2 : 4);
    const auto byWork = static_cast<std::int64_t>(std::max(flops / minimumBlockFlops, weightBytes / minimumBlockBytes));
    const std::int64_t wanted = std::clamp<std::int64_t>(std::min({static_cast<std::int64_t>(threads), n / columnAlignment, byWork}), 1, n);
    std::int64_t width = (n + wanted - 1) / wanted;
    width = std::min(n, (width + columnAlignment - 1) / columnAlignment * columnAlignment);
    const std::int64_t m = std::max<std::int64_t>(rowsHint, 1);
    const DataType stored = precision == Precision::bfloat16 ? DataType::bf16 : DataType::f32;
    // A block's or group's bias is its columns of the epilogue's, which the product keeps.
    const auto biasMemory = [&](std::int64_t first, std::int64_t w) {
        return dnnl::memory(dnnl::memory::desc({1, w}, DataType::f32, Tag::ab), cpuEngine(), epilogue_.bias.data() + first);
    };
    const std::int64_t narrow = narrowBlockWidth(m, k, width);
    for (std::int64_t first = 0; first < n; first += width) {
        const std::int64_t groupWidth = std::min(width, n - first);
        if (narrow < width) {
            Group group;
            group.firstBlock = blocks_.size();
            group.first = first;
            group.width = groupWidth;
            if (!epilogue_.bias.empty()) group.bias = biasMemory(first, groupWidth);
            for (std::int64_t part = first; part < first + groupWidth; part += narrow) {
                auto block = std::make_unique<Block>();
                block->first = part;
                block->width = std::min(narrow, first + groupWidth - part);
                block->weightsDesc = dnnl::memory::desc({k, block->width}, DataType::f32, Tag::ab);
                if (!epilogue_.bias.empty()) block->bias = biasMemory(part, block->width);
                blocks_.push_back(std::move(block));
            }
            group.blockCount = blocks_.size() - group.firstBlock;
            groups_.push_back(std::move(group));
            continue;
        }
        auto block = std::make_unique<Block>();
        block->first = first;
        block->width = groupWidth;
        const dnnl::memory::desc any({k, block->width}, stored, Tag::any);
        {
            const ProgramProfile::PhaseTimer timer(ProgramProfile::LoadPhase::createPrimitives);
            block->weightsDesc = describe(m, k, block->width, any, !epilogue_.bias.empty(), epilogue_, precision).weights_desc();
        }
        if (!epilogue_.bias.empty()) block->bias = biasMemory(first, block->width);
        blocks_.push_back(std::move(block));
    }
    // The blocks' weights side by side in one buffer, in huge pages where it spans them: a
    // block alone is mostly smaller than one.
    std::vector<std::size_t> offsets;
    std::size_t total = 0;
    for (const auto& block : blocks_) {
        offsets.push_back(total);
        total += (block->weightsDesc.get_size() + 63) / 64 * 64;
    }
    weightStorage_ = weightMemory(total);
    void* storage = weightStorage_.get();
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        blocks_[b]->weights = dnnl::memory(blocks_[b]->weightsDesc, cpuEngine(), static_cast<std::byte*>(storage) + offsets[b]);
    }
    // Lay the blocks' weights out in parallel: a full-size model has hundreds of millions.
    std::optional<ProgramProfile::PhaseTimer> phase(std::in_place, ProgramProfile::LoadPhase::layOutWeights);
    pool.parallelFor(static_cast<std::int64_t>(blocks_.size()), 1, [&](std::int64_t begin, std::int64_t end) {
        ThreadState& t = threadState();
        for (std::int64_t b = begin; b < end; ++b) {
            Block& block = *blocks_[static_cast<std::size_t>(b)];
            const dnnl::memory::desc given({k, block.width}, DataType::f32, dnnl::memory::dims{weightView.rowStride, weightView.columnStride});
            if (rows == nullptr) {
                dnnl::memory source(given, cpuEngine(), const_cast<float*>(weights + block.first * weightView.columnStride));
                dnnl::reorder(source, block.weights).execute(t.stream, source, block.weights);
                t.stream.wait();
                continue;
            }
            // The block's rows of the 8-bit weights, dequantized into a buffer that stays in
            // cache for the layout that reads it.
            const auto count = static_cast<std::size_t>(block.width * k);
            LayoutScratch::Buffer buffer = layoutScratch().take(count + (count + 3) / 4);
            rows->decodeRows(block.first, block.width, buffer.data.get(), reinterpret_cast<std::byte*>(buffer.data.get() + count));
            dnnl::memory source(given, cpuEngine(), buffer.data.get());
            dnnl::reorder(source, block.weights).execute(t.stream, source, block.weights);
            t.stream.wait();
            layoutScratch().give(std::move(buffer));
        }
    });
    phase.emplace(ProgramProfile::LoadPhase::createPrimitives);
    (void)shapesFor(m);
}

ConstantProduct::~ConstantProduct() = default;

std::size_t ConstantProduct::weightBytes() const {
    if (panels_) return panels_->bytes;
    std::size_t bytes = 0;
    for (const auto& block : blocks_) bytes += block->weightsDesc.get_size();
    return bytes;
}

const ConstantProduct::Shapes& ConstantProduct::shapesFor(std::int64_t m) const {
    std::lock_guard lock(shapesMutex_);
    for (const auto& s : shapes_) {
        if (s->m == m) return *s;
    }
    auto s = std::make_unique<Shapes>();
    s->m = m;
    const auto add = [&](std::int64_t width, const dnnl::memory::desc& weights) {
        const auto pd = describe(m, k_, width, weights, !epilogue_.bias.empty(), epilogue_, precision_);
        s->primitives.emplace_back(pd);
        s->scratchBytes.push_back(pd.scratchpad_desc().get_size());
        if (s->implementation.empty()) s->implementation = pd.impl_info_str();
    };
    s->byBlock = groups_.empty() || multipliesUnpacked(m, groups_.front().width);
    if (s->byBlock) {
        // Blocks of one width share one description; only the last may differ.
        for (const auto& block : blocks_) add(block->width, block->weightsDesc);
    } else {
        for (const Group& group : groups_) add(group.width, dnnl::memory::desc({k_, group.width}, DataType::f32, Tag::ab));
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
    // The blocks the results are defined by: the groups where the weights are laid out in
    // narrower blocks, else the blocks.
    const auto count = static_cast<std::int64_t>(groups_.empty() ? blocks_.size() : groups_.size());
    const bool direct = count == 1 && blocks_.size() == 1 && residual == nullptr && yView.columnStride == 1 && yView.rowStride == n_;
    // Fewer column blocks than threads over many rows (a pointwise convolution with few output
    // channels over a long sequence): the rows are cut into pieces too, each worth a call.
    const std::int64_t threads = pool.workerCount() + 1;
    std::int64_t rowsPer = m;
    if (count < threads) {
        const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(k_) * static_cast<double>(n_);
        const std::int64_t worth = static_cast<std::int64_t>(flops / (minimumBlockFlops * static_cast<double>(count)));
        const std::int64_t pieces = std::min({(2 * threads + count - 1) / count, worth, m / 64});
        if (pieces > 1) rowsPer = ((m + pieces - 1) / pieces + 15) / 16 * 16;
    }
    const std::int64_t chunks = (m + rowsPer - 1) / rowsPer;
    const Shapes& full = shapesFor(rowsPer);
    const Shapes& last = m % rowsPer == 0 ? full : shapesFor(m % rowsPer);
    // Tasks per piece of rows: one per primitive (every block, or every group).
    const auto tasksOf = [](const Shapes& shape) { return static_cast<std::int64_t>(shape.primitives.size()); };
    const std::int64_t fullTasks = tasksOf(full);
    const std::size_t elementBytes = in == DataType::bf16 ? 2 : 4;
    const auto runTask = [&](std::int64_t task) {
        const std::int64_t chunk = std::min(task / fullTasks, chunks - 1);
        const auto index = static_cast<std::size_t>(task - chunk * fullTasks);
        const std::int64_t r0 = chunk * rowsPer, rows = std::min(rowsPer, m - r0);
        const Shapes& shape = rows == rowsPer ? full : last;
        ThreadState& t = threadState();
        const std::size_t scratch = shape.scratchBytes[index];
        std::int64_t first = 0, width = 0;
        dnnl::memory weights, bias;
        if (shape.byBlock) {
            const Block& block = *blocks_[index];
            first = block.first, width = block.width, weights = block.weights, bias = block.bias;
        } else {
            // The group's blocks' weights side by side again, as one plain matrix.
            const Group& group = groups_[index];
            first = group.first, width = group.width, bias = group.bias;
            t.joinedWeights.resize(static_cast<std::size_t>(k_ * width));
            for (std::size_t b = group.firstBlock; b < group.firstBlock + group.blockCount; ++b) {
                const Block& block = *blocks_[b];
                const auto* from = static_cast<const float*>(block.weights.get_data_handle());
                float* to = t.joinedWeights.data() + (block.first - first);
                for (std::int64_t r = 0; r < k_; ++r) {
                    std::memcpy(to + r * width, from + r * block.width, static_cast<std::size_t>(block.width) * 4);
                }
            }
            weights = dnnl::memory(dnnl::memory::desc({k_, width}, DataType::f32, Tag::ab), cpuEngine(), t.joinedWeights.data());
        }
        if (t.scratch.size() < scratch) t.scratch.resize(scratch);
        float* tile = y + r0 * n_;
        if (!direct) {
            t.tile.resize(static_cast<std::size_t>(rows * width));
            tile = t.tile.data();
        }
        const dnnl::memory src(dnnl::memory::desc({rows, k_}, in, Tag::ab), cpuEngine(),
                               const_cast<char*>(static_cast<const char*>(source)) + static_cast<std::size_t>(r0 * k_) * elementBytes);
        const dnnl::memory dst(dnnl::memory::desc({rows, width}, DataType::f32, Tag::ab), cpuEngine(), tile);
        const dnnl::memory pad(dnnl::memory::desc({static_cast<dnnl::memory::dim>(scratch)}, DataType::u8, Tag::a), cpuEngine(),
                               t.scratch.data());
        std::unordered_map<int, dnnl::memory> args{
            {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}, {DNNL_ARG_SCRATCHPAD, pad}};
        if (!epilogue_.bias.empty()) args.emplace(DNNL_ARG_BIAS, bias);
        shape.primitives[index].execute(t.stream, args);
        if (direct) return;
        // Store the tile through the output's strides, adding the residual on the way.
        const std::int64_t offset = first * yView.columnStride + r0 * yView.rowStride;
        storeTile(tile, width, rows, width, y + offset, yView, residual ? residual + offset : nullptr);
    };
    const std::int64_t tasks = (chunks - 1) * fullTasks + tasksOf(last);
    // A product small in both arithmetic and weights (laid out in blocks for more rows than it
    // was given, or for a small model) runs on the calling thread: handing its blocks to the
    // workers, asleep between a small model's calls, costs more than the blocks take.
    const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(k_) * static_cast<double>(n_);
    const double bytes = static_cast<double>(k_) * static_cast<double>(n_) * static_cast<double>(elementBytes);
    if (tasks == 1 || (flops < 2 * minimumBlockFlops && bytes < 4 * minimumBlockBytes)) {
        for (std::int64_t task = 0; task < tasks; ++task) runTask(task);
        return;
    }
    // Every thread claims one task at a time until none are left, so that a thread parked by
    // the scheduler holds back no more than the task it has.
    std::atomic<std::int64_t> next{0};
    pool.parallelFor(std::min(tasks, threads), 1, [&](std::int64_t, std::int64_t) {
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
    const double panelBytes = static_cast<double>(k_ * panels::panelWidth) * (panels_->half ? 2.0 : 4.0);
    const auto runPieces = [&](std::int64_t begin, std::int64_t end) {
        ThreadState& t = threadState();
        const std::int64_t stride = (end - begin) * panels::panelWidth;
        t.tile.resize(static_cast<std::size_t>(m * stride));
        float* tile = t.tile.data();
        if (panels_->half) panels::multiply(source, xStride, m, k_, static_cast<const std::uint16_t*>(weightStorage_.get()), begin, end, tile, stride);
        else panels::multiply(source, xStride, m, k_, static_cast<const float*>(weightStorage_.get()), begin, end, tile, stride);
        const std::int64_t first = begin * panels::panelWidth, width = std::min(n_, end * panels::panelWidth) - first;
        for (std::int64_t r = 0; r < m; ++r) finishRow(epilogue_, tile + r * stride, width, first);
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
    s->a = dnnl::memory::desc({rows, k}, in, dnnl::memory::dims{aView.rowStride, aView.columnStride});
    s->b = dnnl::memory::desc({k, n}, in, dnnl::memory::dims{bView.rowStride, bView.columnStride});
    s->c = dnnl::memory::desc({rows, n}, DataType::f32, Tag::ab);
    dnnl::primitive_attr attr;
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
    if (k == 0) {
        std::memset(c, 0, static_cast<std::size_t>(batches * m * n) * 4);
        return;
    }
    const bool half = precision_ == ConstantProduct::Precision::bfloat16;
    // Enough tasks to keep every thread busy, none below 32 rows.
    const std::int64_t threads = pool.workerCount() + 1;
    const double flops = 2.0 * static_cast<double>(batches * m) * static_cast<double>(k) * static_cast<double>(n);
    const std::int64_t wanted = flops < 2e6 ? 1 : 2 * threads;
    const std::int64_t blocks = std::clamp<std::int64_t>((wanted + batches - 1) / batches, 1, std::max<std::int64_t>(1, m / 32));
    const std::int64_t rowsPerBlock = (m + blocks - 1) / blocks;
    const Shape& full = shapeFor(rowsPerBlock, k, n, a.view, b.view);
    const std::int64_t lastRows = m - (blocks - 1) * rowsPerBlock;
    const Shape& last = lastRows == rowsPerBlock ? full : shapeFor(lastRows, k, n, a.view, b.view);
    // The span of one operand's batch entry (rows [first, first + rows) of it), as laid out.
    const auto span = [](const Operand& o, std::int64_t rows, std::int64_t columns, std::int64_t first) {
        const std::int64_t begin = first * o.view.rowStride;
        return std::pair{begin, begin + (rows - 1) * o.view.rowStride + (columns - 1) * o.view.columnStride + 1};
    };
    const auto runTask = [&](std::int64_t task) {
        const std::int64_t batch = task / blocks, block = task % blocks;
        const std::int64_t first = block * rowsPerBlock;
        if (first >= m) return;
        const Shape& shape = block == blocks - 1 ? last : full;
        ThreadState& t = threadState();
        if (t.scratch.size() < shape.scratchBytes) t.scratch.resize(shape.scratchBytes);
        const float* aFrom = a.data + batch * a.batchStride;
        const float* bFrom = b.data + batch * b.batchStride;
        void* aData = const_cast<float*>(aFrom + first * a.view.rowStride);
        void* bData = const_cast<float*>(bFrom);
        if (half) {
            // Each task converts what it reads (its rows of A, its entry of B), layout kept, so
            // the call needs no pass of its own over the operands.
            const auto [aBegin, aEnd] = span(a, shape.rows, k, first);
            const auto [bBegin, bEnd] = span(b, k, n, 0);
            t.halfOperands.resize(static_cast<std::size_t>((aEnd - aBegin) + (bEnd - bBegin)));
            std::uint16_t* aHalf = t.halfOperands.data();
            std::uint16_t* bHalf = aHalf + (aEnd - aBegin);
            vectormath::toBfloat16(aFrom + aBegin, aHalf, aEnd - aBegin);
            vectormath::toBfloat16(bFrom + bBegin, bHalf, bEnd - bBegin);
            aData = aHalf;
            bData = bHalf;
        }
        const dnnl::memory src(shape.a, cpuEngine(), aData);
        const dnnl::memory weights(shape.b, cpuEngine(), bData);
        const dnnl::memory dst(shape.c, cpuEngine(), c + (batch * m + first) * n);
        const dnnl::memory pad(dnnl::memory::desc({static_cast<dnnl::memory::dim>(shape.scratchBytes)}, DataType::u8, Tag::a),
                               cpuEngine(), t.scratch.data());
        shape.primitive.execute(t.stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}, {DNNL_ARG_SCRATCHPAD, pad}});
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

ConstantProduct::Kernel ConstantProduct::kernelFor(std::int64_t rowsHint, int maxBlocks, const ProcessorFeatures& processor) {
    return rowsHint <= panelRowsLimit && maxBlocks == 0 && processor.avx2 ? Kernel::panels : Kernel::oneDnn;
}

std::string ConstantProduct::description() const {
    const std::string precision = precision_ == Precision::bfloat16 ? "bfloat16" : "float32";
    if (panels_) return precision + " on the panel kernels, " + (panels_->half ? "bfloat16" : "float32") + " weights";
    std::string implementation;
    {
        std::lock_guard lock(shapesMutex_);
        if (!shapes_.empty()) implementation = shapes_.front()->implementation;
    }
    return precision + " on oneDNN " + implementation + ", " + precision + " weights";
}

}  // namespace coreml
