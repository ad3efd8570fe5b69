#include "coreml/mil/ops/ConvolutionProduct.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "coreml/mil/ops/OneDnnThreads.hpp"
#include "coreml/mil/ops/VectorMath.hpp"

namespace coreml {
namespace {

using DataType = dnnl::memory::data_type;
using Tag = dnnl::memory::format_tag;
using DnnlDims = dnnl::memory::dims;
using onednn::cpuEngine;
using onednn::threadState;

// Floats a tile's input rows and output rows may take together: both stay in the core's
// second-level cache between the gather, the product and the store.
constexpr std::int64_t tileFloats = 256 * 1024;
// Output positions below which a tile's call costs more than it computes.
constexpr std::int64_t minimumTilePositions = 256;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// to[c · toStride + r] = from[r · fromStride + c] (+ add[c · toStride + r]) for r < rows,
// c < cols.
void transpose(const float* from, std::int64_t fromStride, std::int64_t rows, std::int64_t cols, float* to, std::int64_t toStride,
               const float* add) {
    vectormath::transpose(from, fromStride, rows, cols, to, toStride, add);
}
void transpose(const float* from, std::int64_t fromStride, std::int64_t rows, std::int64_t cols, std::uint16_t* to,
               std::int64_t toStride, const float*) {
    vectormath::transpose(from, fromStride, rows, cols, to, toStride);
}
// to[k] = from[k] for k < count, in the window's element type.
void copyRows(const float* from, std::int64_t count, float* to) { std::copy(from, from + count, to); }
void copyRows(const float* from, std::int64_t count, std::uint16_t* to) { vectormath::toBfloat16(from, to, count); }

std::int64_t kernelCount(const ConstantConvolution::Shape& s) { return s.kernel[0] * (s.spatial == 2 ? s.kernel[1] : 1); }

// The weights as the program holds them, described for oneDNN: [Cout, Cin/g, *K] is goiw
// (oiw without groups); a transposed convolution's [Cin, Cout/g, *K] is the same with the
// two channel axes swapped.
dnnl::memory::desc programWeights(const ConstantConvolution::Shape& s) {
    const std::int64_t g = s.groups, cin = s.inChannels / g, cout = s.outChannels / g, k = kernelCount(s);
    DnnlDims dims, strides;
    if (g > 1) {
        dims.push_back(g);
        strides.push_back(cin * cout * k);
    }
    dims.push_back(cout);
    dims.push_back(cin);
    if (s.transposed) {
        strides.push_back(k);
        strides.push_back(cout * k);
    } else {
        strides.push_back(cin * k);
        strides.push_back(k);
    }
    for (int a = 0; a < s.spatial; ++a) {
        dims.push_back(s.kernel[a]);
        strides.push_back(a + 1 < s.spatial ? s.kernel[1] : 1);
    }
    return dnnl::memory::desc(dims, DataType::f32, strides);
}

}  // namespace

// How one call is cut: every tile computes `rows` output rows from `window` input rows. A
// 2-D convolution with too few rows for the threads also cuts its rows into `columnTiles`
// pieces of `innerOut` columns, each read from `innerIn` input columns gathered with zeros
// past the edges (the primitive then pads nothing itself).
struct ConstantConvolution::Tiling {
    std::int64_t rows = 1;
    std::int64_t window = 1;
    std::int64_t innerIn = 1, innerOut = 1;
    std::int64_t innerPadBefore = 0, innerPadAfter = 0;
    std::int64_t rowPadBefore = 0, rowPadAfter = 0;  // the primitive's own, transposed only
    std::int64_t firstOffset = 0;  // first input row of the tile at output row o0: o0·s + this (o0 / s + this when transposed)
    std::int64_t columnTiles = 1;
    std::int64_t firstColumn = 0;  // first input column of the piece at output column w0: w0·s + this

    bool sameKernel(const Tiling& o) const {
        return rows == o.rows && window == o.window && innerIn == o.innerIn && innerOut == o.innerOut &&
               innerPadBefore == o.innerPadBefore && innerPadAfter == o.innerPadAfter && rowPadBefore == o.rowPadBefore &&
               rowPadAfter == o.rowPadAfter;
    }
};

struct ConstantConvolution::Primitive {
    Tiling tiling;
    dnnl::primitive primitive;
    dnnl::memory::desc src, dst;
    dnnl::memory weights;
    std::size_t scratchBytes = 0;
};

namespace {

struct Described {
    dnnl::primitive primitive;
    dnnl::memory::desc src, weights, dst, scratch;
    std::string implementation;
};

}  // namespace

static Described describeConvolution(const ConstantConvolution::Shape& s, const ConstantConvolution::Tiling& t,
                                     const dnnl::memory::desc& weights, bool bias, const Epilogue& epilogue, DataType in) {
    const bool two = s.spatial == 2;
    const DnnlDims src = two ? DnnlDims{1, s.inChannels, t.window, t.innerIn} : DnnlDims{1, s.inChannels, t.window};
    const DnnlDims dst = two ? DnnlDims{1, s.outChannels, t.rows, t.innerOut} : DnnlDims{1, s.outChannels, t.rows};
    const Tag layout = two ? Tag::nhwc : Tag::nwc;
    const dnnl::memory::desc srcDesc(src, in, layout), dstDesc(dst, DataType::f32, layout);
    const dnnl::memory::desc biasDesc = bias ? dnnl::memory::desc({s.outChannels}, DataType::f32, Tag::a) : dnnl::memory::desc();
    DnnlDims strides{s.stride[0]}, dilations{s.dilation[0] - 1}, padL{t.rowPadBefore}, padR{t.rowPadAfter};
    if (two) {
        strides.push_back(s.stride[1]);
        dilations.push_back(s.dilation[1] - 1);
        padL.push_back(t.innerPadBefore);
        padR.push_back(t.innerPadAfter);
    }
    const ProgramProfile::PhaseTimer timer(ProgramProfile::LoadPhase::createPrimitives);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    attr.set_post_ops(onednn::postOps(epilogue));
    Described d;
    if (s.transposed) {
        const dnnl::deconvolution_forward::primitive_desc pd(
            dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct, srcDesc,
                                              weights, biasDesc, dstDesc, strides, dilations, padL, padR),
            attr, cpuEngine());
        d = {dnnl::deconvolution_forward(pd), pd.src_desc(), pd.weights_desc(), pd.dst_desc(), pd.scratchpad_desc(), pd.impl_info_str()};
    } else {
        const dnnl::convolution_forward::primitive_desc pd(
            dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, srcDesc,
                                            weights, biasDesc, dstDesc, strides, dilations, padL, padR),
            attr, cpuEngine());
        d = {dnnl::convolution_forward(pd), pd.src_desc(), pd.weights_desc(), pd.dst_desc(), pd.scratchpad_desc(), pd.impl_info_str()};
    }
    return d;
}

ConstantConvolution::ConstantConvolution(const float* weights, const Shape& shape, Epilogue epilogue,
                                         ConstantProduct::Precision precision, ThreadPool& pool, const Call& hint)
    : shape_(shape), epilogue_(std::move(epilogue)), precision_(precision), programWeights_(weights), threads_(pool.workerCount() + 1) {
    if (shape_.spatial < 1 || shape_.spatial > 2 || shape_.groups < 1 || shape_.inChannels % shape_.groups != 0 ||
        shape_.outChannels % shape_.groups != 0) {
        throw MilError(MilError::Kind::unsupportedOperation, "convolution: no oneDNN kernel for this shape");
    }
    kernelShape_ = shape_;
    bias_ = epilogue_.bias;
    std::vector<float> phased;
    if (shape_.transposed && shape_.spatial == 1 && shape_.groups == 1 && shape_.dilation[0] == 1) {
        // Phase p's output channel c, tap j (reading input q − J + 1 + j) is the program's
        // tap p + s·(J − 1 − j), or zero past the kernel.
        const std::int64_t s = shape_.stride[0], k = shape_.kernel[0], taps = ceilDiv(k, s);
        const std::int64_t cin = shape_.inChannels, cout = shape_.outChannels;
        phased_ = true;
        phases_ = s;
        kernelShape_ = Shape{};
        kernelShape_.inChannels = cin;
        kernelShape_.outChannels = s * cout;
        kernelShape_.kernel[0] = taps;
        phased.assign(static_cast<std::size_t>(s * cout * cin * taps), 0.0f);
        for (std::int64_t p = 0; p < s; ++p) {
            for (std::int64_t c = 0; c < cout; ++c) {
                for (std::int64_t i = 0; i < cin; ++i) {
                    for (std::int64_t j = 0; j < taps; ++j) {
                        const std::int64_t tap = p + s * (taps - 1 - j);
                        if (tap < k) phased[static_cast<std::size_t>(((p * cout + c) * cin + i) * taps + j)] = weights[(i * cout + c) * k + tap];
                    }
                }
            }
        }
        programWeights_ = phased.data();
        if (!bias_.empty()) {
            std::vector<float> repeated;
            for (std::int64_t p = 0; p < s; ++p) repeated.insert(repeated.end(), bias_.begin(), bias_.end());
            bias_ = std::move(repeated);
        }
    }
    // The hinted call's primitive lays the weights out; a refusal surfaces here, at load.
    try {
        (void)primitiveFor(tilingFor(kernelCall(hint)));
    } catch (const dnnl::error& e) {
        throw MilError(MilError::Kind::unsupportedOperation, std::string("convolution: no oneDNN kernel: ") + e.what());
    }
    programWeights_ = nullptr;
}

ConstantConvolution::~ConstantConvolution() = default;

ConstantConvolution::Call ConstantConvolution::kernelCall(const Call& call) const {
    if (!phased_) return call;
    // Output o is position o + padBefore of the full output: phase row q = (o + padBefore) / s,
    // which reads inputs q − J + 1 … q.
    Call k = call;
    const std::int64_t first = floorDiv(call.padBefore[0], phases_), last = floorDiv(call.padBefore[0] + call.out[0] - 1, phases_);
    k.out[0] = std::max<std::int64_t>(last - first + 1, 0);
    k.padBefore[0] = kernelShape_.kernel[0] - 1 - first;
    k.padAfter[0] = 0;
    return k;
}

ConstantConvolution::Tiling ConstantConvolution::tilingFor(const Call& call) const {
    const Shape& s = kernelShape_;
    Tiling t;
    const bool two = s.spatial == 2;
    if (two) {
        t.innerIn = call.in[1];
        t.innerOut = call.out[1];
        t.innerPadBefore = call.padBefore[1];
        t.innerPadAfter = s.transposed ? (call.in[1] - 1) * s.stride[1] + (s.kernel[1] - 1) * s.dilation[1] + 1 - call.padBefore[1] - call.out[1]
                                       : call.padAfter[1];
    }
    const std::int64_t out = std::max<std::int64_t>(call.out[0], 1), reach = (s.kernel[0] - 1) * s.dilation[0];
    const std::int64_t stride = s.stride[0];
    const std::int64_t perRowOut = t.innerOut * s.outChannels, perRowIn = t.innerIn * s.inChannels;
    // Enough tiles for every thread twice over, none too small to pay for its call, none so
    // large that its rows leave the cache.
    const std::int64_t wantedPerItem = std::max<std::int64_t>(1, ceilDiv(2 * threads_, std::max<std::int64_t>(call.batches, 1)));
    // (A row of phases is as many output positions as the stride.)
    std::int64_t rows = std::max(ceilDiv(out, wantedPerItem), ceilDiv(minimumTilePositions, std::max<std::int64_t>(t.innerOut, 1) * phases_));
    const double rowFloats = s.transposed ? double(perRowOut) + double(perRowIn) / double(stride) : double(perRowOut) + double(perRowIn) * double(stride);
    const double fixedFloats = double(reach + stride) * double(perRowIn);
    rows = std::min(rows, std::max<std::int64_t>(1, static_cast<std::int64_t>((double(tileFloats) - fixedFloats) / rowFloats)));
    // Powers of two, so that calls of many lengths share a few primitives.
    std::int64_t quantised = 1;
    while (quantised < rows) quantised *= 2;
    rows = std::min(quantised, out);
    if (s.transposed) {
        // Tiles start at multiples of the stride, so that every tile meets the same taps.
        rows = ceilDiv(rows, stride) * stride;
        t.firstOffset = floorDiv(call.padBefore[0] - reach, stride);
        t.rowPadBefore = call.padBefore[0] - t.firstOffset * stride;
        t.window = floorDiv(rows - 1 + call.padBefore[0], stride) - t.firstOffset + 1;
        t.rowPadAfter = (t.window - 1) * stride + reach + 1 - t.rowPadBefore - rows;
        while (t.rowPadAfter < 0) {
            ++t.window;
            t.rowPadAfter += stride;
        }
    } else {
        t.firstOffset = -call.padBefore[0];
        t.window = (rows - 1) * stride + reach + 1;
    }
    t.rows = rows;
    // Maps of few rows (a ResNet's later stages) leave threads idle, or the last round of
    // tiles half full: their rows are cut into pieces of whole vector widths too, as many as
    // keep the threads busiest. The pool hands tasks out in order to whichever thread is
    // free, so the cut is judged by that schedule's span (each piece costing its columns and
    // the columns its window repeats).
    const std::int64_t items = std::max<std::int64_t>(call.batches, 1) * ceilDiv(out, rows);
    if (two && !s.transposed && threads_ > 1) {
        constexpr std::int64_t width = 16;
        const std::int64_t wide = call.out[1], repeated = (s.kernel[1] - 1) * s.dilation[1];
        const auto span = [&](std::int64_t columns) {
            std::vector<std::int64_t> busy(static_cast<std::size_t>(threads_), 0);
            for (std::int64_t item = 0; item < items; ++item) {
                for (std::int64_t w0 = 0; w0 < wide; w0 += columns) {
                    *std::min_element(busy.begin(), busy.end()) += std::min(columns, wide - w0) + repeated;
                }
            }
            return *std::max_element(busy.begin(), busy.end());
        };
        std::int64_t columns = wide, best = span(wide);
        for (std::int64_t pieces = 2; pieces <= ceilDiv(wide, width) && items * pieces <= 8 * threads_; ++pieces) {
            const std::int64_t candidate = ceilDiv(ceilDiv(wide, pieces), width) * width;
            if (ceilDiv(wide, candidate) != pieces) continue;
            // A cut must save a twentieth to pay for its calls.
            if (const std::int64_t cost = span(candidate); 20 * cost < 19 * best) {
                best = cost;
                columns = candidate;
            }
        }
        if (columns < call.out[1]) {
            t.columnTiles = ceilDiv(call.out[1], columns);
            t.innerOut = columns;
            t.innerIn = (columns - 1) * s.stride[1] + (s.kernel[1] - 1) * s.dilation[1] + 1;
            t.innerPadBefore = t.innerPadAfter = 0;
            t.firstColumn = -call.padBefore[1];
        }
    }
    return t;
}

const ConstantConvolution::Primitive& ConstantConvolution::primitiveFor(const Tiling& tiling) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : primitives_) {
        if (p->tiling.sameKernel(tiling)) return *p;
    }
    const DataType in = precision_ == ConstantProduct::Precision::bfloat16 ? DataType::bf16 : DataType::f32;
    const DataType stored = in;
    const bool bias = !bias_.empty();
    auto p = std::make_unique<Primitive>();
    p->tiling = tiling;
    Described d;
    if (!primitives_.empty()) {
        // The weights' layout is kept when the kernel for this tiling reads it; else they are
        // laid out again from the first layout.
        const dnnl::memory& laid = primitives_.front()->weights;
        try {
            d = describeConvolution(kernelShape_, tiling, laid.get_desc(), bias, epilogue_, in);
            p->weights = laid;
        } catch (const dnnl::error&) {
            d = describeConvolution(kernelShape_, tiling, dnnl::memory::desc(laid.get_desc().dims(), stored, Tag::any), bias, epilogue_, in);
            p->weights = dnnl::memory(d.weights, cpuEngine());
            const ProgramProfile::PhaseTimer timer(ProgramProfile::LoadPhase::layOutWeights);
            onednn::ThreadState& t = threadState();
            dnnl::memory from = laid;
            dnnl::reorder(from, p->weights).execute(t.stream, from, p->weights);
            t.stream.wait();
        }
    } else {
        const dnnl::memory::desc given = programWeights(kernelShape_);
        d = describeConvolution(kernelShape_, tiling, dnnl::memory::desc(given.dims(), stored, Tag::any), bias, epilogue_, in);
        // A reference kernel would be slower than the loops it replaces.
        if (d.implementation.rfind("ref", 0) == 0) {
            throw MilError(MilError::Kind::unsupportedOperation, "convolution: oneDNN has only its reference kernel for this shape");
        }
        const ProgramProfile::PhaseTimer timer(ProgramProfile::LoadPhase::layOutWeights);
        p->weights = dnnl::memory(d.weights, cpuEngine());
        onednn::adviseHugePages(p->weights.get_data_handle(), d.weights.get_size());
        onednn::ThreadState& t = threadState();
        dnnl::memory source(given, cpuEngine(), const_cast<float*>(programWeights_));
        dnnl::reorder(source, p->weights).execute(t.stream, source, p->weights);
        t.stream.wait();
    }
    p->primitive = d.primitive;
    p->src = d.src;
    p->dst = d.dst;
    p->scratchBytes = d.scratch.get_size();
    primitives_.push_back(std::move(p));
    return *primitives_.back();
}

void ConstantConvolution::run(ThreadPool& pool, const float* x, const Call& call, float* y, const float* residual, const InputRows* rows) const {
    const Shape& s = kernelShape_;
    const Call kernel = kernelCall(call);
    const std::int64_t out = kernel.out[0];
    const std::int64_t innerOut = s.spatial == 2 ? call.out[1] : 1;
    if (call.batches <= 0 || out <= 0 || innerOut <= 0) return;
    const Tiling tiling = tilingFor(kernel);
    const Primitive* primitive = nullptr;
    try {
        primitive = &primitiveFor(tiling);
    } catch (const dnnl::error& e) {
        throw MilError(MilError::Kind::executionFailed, std::string("convolution: no oneDNN kernel for this call: ") + e.what());
    }
    const Primitive& p = *primitive;
    const std::int64_t in = call.in[0], innerIn = tiling.innerIn, width = s.spatial == 2 ? call.in[1] : 1;
    const std::int64_t cin = s.inChannels, cout = s.outChannels;
    const std::int64_t rowIn = innerIn * cin, rowOut = tiling.innerOut * cout;
    const std::int64_t pieces = tiling.columnTiles;
    const std::int64_t tiles = ceilDiv(out, tiling.rows) * pieces;
    const bool half = precision_ == ConstantProduct::Precision::bfloat16;
    const bool lastRelu = epilogue_.reluAfterResidual;
    const bool transposedLayouts = shape_.transposed && (call.inputChannelsLast || call.outputChannelsLast || call.residualChannelsLast);
    if (transposedLayouts) throw MilError(MilError::Kind::executionFailed, "convolution: a transposed convolution reads channels first");
    const dnnl::memory bias = bias_.empty() ? dnnl::memory()
                                            : dnnl::memory(dnnl::memory::desc({cout}, DataType::f32, Tag::a), cpuEngine(),
                                                           const_cast<float*>(bias_.data()));
    const auto runTile = [&](std::int64_t task) {
        const std::int64_t n = task / tiles, o0 = (task % tiles) / pieces * tiling.rows, w0 = (task % pieces) * tiling.innerOut;
        onednn::ThreadState& t = threadState();
        // The input rows this tile reads, channels last, zero outside the input.
        const std::int64_t first = s.transposed ? o0 / s.stride[0] + tiling.firstOffset : o0 * s.stride[0] + tiling.firstOffset;
        const std::int64_t lo = std::clamp<std::int64_t>(first, 0, in), hi = std::clamp<std::int64_t>(first + tiling.window, 0, in);
        const float* xn = x == nullptr ? nullptr : x + n * cin * in * width;
        const std::int64_t from = w0 * s.stride[1] + tiling.firstColumn;  // a piece's first input column
        const std::int64_t left = std::clamp<std::int64_t>(from, 0, width), right = std::clamp<std::int64_t>(from + innerIn, 0, width);
        const auto gather = [&](auto& window) {
            window.resize(static_cast<std::size_t>(tiling.window * rowIn));
            using Element = typename std::decay_t<decltype(window)>::value_type;
            Element* w = window.data();
            std::fill(w, w + (lo - first) * rowIn, Element{0});
            std::fill(w + std::max<std::int64_t>(hi - first, 0) * rowIn, w + tiling.window * rowIn, Element{0});
            if (hi <= lo) return static_cast<void*>(w);
            if (rows != nullptr) {
                // Blocks of positions, every channel's computed into a buffer that stays in
                // the cache, then turned channels last; inner block edges at multiples of 16
                // positions, where the computation's own vector groups start.
                thread_local std::vector<float> computed;
                const std::int64_t block = std::clamp<std::int64_t>(65536 / cin / 16 * 16, 16, 512);
                computed.resize(static_cast<std::size_t>(cin * block));
                for (std::int64_t b0 = lo; b0 < hi;) {
                    const std::int64_t b1 = b0 + block >= hi ? hi : (b0 + block) / 16 * 16;
                    for (std::int64_t c = 0; c < cin; ++c) (*rows)(n, c, b0, b1 - b0, computed.data() + c * block);
                    transpose(computed.data(), block, cin, b1 - b0, w + (b0 - first) * rowIn, cin, nullptr);
                    b0 = b1;
                }
                return static_cast<void*>(w);
            }
            if (pieces == 1) {
                if (call.inputChannelsLast) copyRows(xn + lo * rowIn, (hi - lo) * rowIn, w + (lo - first) * rowIn);
                else transpose(xn + lo * width, in * width, cin, (hi - lo) * width, w + (lo - first) * rowIn, cin, nullptr);
                return static_cast<void*>(w);
            }
            // A piece of each row, zero where its columns reach past the input.
            for (std::int64_t r = lo; r < hi; ++r) {
                Element* line = w + (r - first) * rowIn;
                if (right <= left) {
                    std::fill(line, line + rowIn, Element{0});
                    continue;
                }
                std::fill(line, line + (left - from) * cin, Element{0});
                std::fill(line + (right - from) * cin, line + rowIn, Element{0});
                if (call.inputChannelsLast) copyRows(xn + (r * width + left) * cin, (right - left) * cin, line + (left - from) * cin);
                else transpose(xn + r * width + left, in * width, cin, right - left, line + (left - from) * cin, cin, nullptr);
            }
            return static_cast<void*>(w);
        };
        // Channels-last rows wholly inside the input are read where they are.
        void* source = !half && call.inputChannelsLast && pieces == 1 && lo == first && hi == first + tiling.window
                           ? const_cast<float*>(xn + first * rowIn)
                           : half ? gather(t.halfWindow) : gather(t.floatWindow);
        t.tile.resize(static_cast<std::size_t>(tiling.rows * rowOut));
        std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, dnnl::memory(p.src, cpuEngine(), source)},
                                                   {DNNL_ARG_WEIGHTS, p.weights},
                                                   {DNNL_ARG_DST, dnnl::memory(p.dst, cpuEngine(), t.tile.data())},
                                                   {DNNL_ARG_SCRATCHPAD, onednn::scratchpad(t, p.scratchBytes)}};
        if (bias) args.emplace(DNNL_ARG_BIAS, bias);
        p.primitive.execute(t.stream, args);
        if (phased_) {
            // The tile's rows of phases are output positions (q·s + p) − padBefore, channels last.
            const std::int64_t yOut = call.out[0], yChannels = shape_.outChannels;
            const std::int64_t start = (o0 + floorDiv(call.padBefore[0], phases_)) * phases_ - call.padBefore[0];
            const std::int64_t skip = std::max<std::int64_t>(0, -start);
            const std::int64_t count = std::min(tiling.rows * phases_, yOut - start) - skip;
            if (count <= 0) return;
            const std::int64_t at = n * yChannels * yOut + start + skip;
            transpose(t.tile.data() + skip * yChannels, yChannels, count, yChannels, y + at, yOut, residual ? residual + at : nullptr);
            if (lastRelu) {
                for (std::int64_t c = 0; c < yChannels; ++c) vectormath::relu(y + at + c * yOut, y + at + c * yOut, count);
            }
            return;
        }
        // Store the valid rows, adding the residual on the way: a run of whole rows at once, or
        // each row's piece.
        const std::int64_t valid = std::min(tiling.rows, out - o0);
        const std::int64_t columns = std::min(tiling.innerOut, innerOut - w0);
        const std::int64_t runs = pieces == 1 ? 1 : valid, positions = pieces == 1 ? valid * innerOut : columns;
        for (std::int64_t r = 0; r < runs; ++r) {
            const float* tile = t.tile.data() + r * rowOut;
            // Where the run's first value goes, channels first and channels last.
            const std::int64_t at = n * cout * out * innerOut + (o0 + r) * innerOut + w0;
            const std::int64_t last = ((n * out + o0 + r) * innerOut + w0) * cout;
            const float* add = residual ? residual + (call.residualChannelsLast ? last : at) : nullptr;
            if (call.outputChannelsLast) {
                float* to = y + last;
                if (add == nullptr) std::copy(tile, tile + positions * cout, to);
                else if (call.residualChannelsLast) vectormath::arithmetic(vectormath::Arithmetic::add, tile, 0.0f, add, 0.0f, to, positions * cout);
                else {
                    transpose(add, out * innerOut, cout, positions, to, cout, nullptr);
                    vectormath::arithmetic(vectormath::Arithmetic::add, to, 0.0f, tile, 0.0f, to, positions * cout);
                }
                if (lastRelu) vectormath::relu(to, to, positions * cout);
                continue;
            }
            if (add != nullptr && call.residualChannelsLast) {
                float* sum = t.tile.data() + r * rowOut;
                vectormath::arithmetic(vectormath::Arithmetic::add, sum, 0.0f, add, 0.0f, sum, positions * cout);
                add = nullptr;
            }
            transpose(tile, cout, positions, cout, y + at, out * innerOut, add);
            if (lastRelu) {
                for (std::int64_t c = 0; c < cout; ++c) vectormath::relu(y + at + c * out * innerOut, y + at + c * out * innerOut, positions);
            }
        }
    };
    const std::int64_t tasks = call.batches * tiles;
    if (tasks == 1) {
        runTile(0);
        return;
    }
    pool.parallelFor(tasks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t task = begin; task < end; ++task) runTile(task);
    });
}

}  // namespace coreml
