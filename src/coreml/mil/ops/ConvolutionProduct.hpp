#pragma once
// Convolutions and transposed convolutions with constant weights over one or two spatial
// axes, on oneDNN, with the operations that follow them folded in (ops/MatrixProduct.hpp's
// Epilogue: bias, activation, scale, one residual add, a relu of the sum).
//
// The weights are laid out once, at load, for oneDNN's kernels on channels-last tiles. A call
// cuts the output along its first spatial axis (time, or rows of a 2-D map) into tiles and
// runs them on the runtime's pool, each a single-threaded oneDNN call: a task gathers the
// input rows its tile reads into a channels-last buffer (zeros where the window reaches past
// the input, bfloat16 when the product is), runs the primitive, and stores the tile into the
// output through a transpose, adding the residual on the way. Tiles overlap only by the
// kernel's reach, so a long sequence costs one pass over its input and one over its output
// besides the arithmetic, and every tile has the same shape: one primitive serves a whole
// call whatever its length. Between convolutions the tensors may stay channels last (Call's
// flags): the gather and the store are then plain copies instead of transposes.
//
// A 1-D transposed convolution without groups or dilation runs as an ordinary one: output
// position s·q + p (stride s) sums taps p, p + s, … over inputs q, q − 1, …, so one
// convolution of ⌈K/s⌉ taps with s·Cout outputs, phase-major, yields s positions per input
// row, already channels last in the order of the output (oneDNN's direct transposed kernels
// are several times slower than its convolutions).
//
// Immutable after construction; run() may be called from many threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "coreml/mil/ThreadPool.hpp"
#include "coreml/mil/ops/MatrixProduct.hpp"
#include "coreml/mil/ops/OpKernel.hpp"

namespace coreml {

// A convolution's input computed while a tile gathers it instead of read from memory (an
// element-wise run fused into the convolution): row (batch n, channel c), `count` positions
// from `first`, into `out`. Called from many threads at once.
using InputRows = std::function<void(std::int64_t n, std::int64_t c, std::int64_t first, std::int64_t count, float* out)>;

class ConstantConvolution {
public:
    // What stays fixed from call to call. Spatial axes are given in order (one or two); the
    // first is the one tiles are cut along.
    struct Shape {
        bool transposed = false;  // conv_transpose
        int spatial = 1;
        std::int64_t inChannels = 0, outChannels = 0, groups = 1;
        std::int64_t kernel[2] = {1, 1}, stride[2] = {1, 1}, dilation[2] = {1, 1};
    };
    // One call's sizes and padding. Padding crops a transposed convolution's output.
    struct Call {
        std::int64_t batches = 1;
        std::int64_t in[2] = {1, 1}, out[2] = {1, 1};
        std::int64_t padBefore[2] = {0, 0}, padAfter[2] = {0, 0};
        // Channels last ([N, *S, C] in memory) instead of the program's [N, C, *S], for x, y
        // and the residual each: a tensor that passes only between convolutions is never
        // turned. Transposed convolutions read and write channels first only.
        bool inputChannelsLast = false, outputChannelsLast = false, residualChannelsLast = false;
    };

    // `weights` as the program holds them: [Cout, Cin/groups, *K] for a convolution,
    // [Cin, Cout/groups, *K] for a transposed one. `hint` is the call the layout is chosen
    // for (the declared shapes); its primitive is made now, others on first use.
    // Throws MilError unsupportedOperation when oneDNN has no kernel for the hinted call.
    ConstantConvolution(const float* weights, const Shape& shape, Epilogue epilogue, ConstantProduct::Precision precision,
                        ThreadPool& pool, const Call& hint);
    ~ConstantConvolution();
    ConstantConvolution(const ConstantConvolution&) = delete;
    ConstantConvolution& operator=(const ConstantConvolution&) = delete;

    const Shape& shape() const { return shape_; }
    const Epilogue& epilogue() const { return epilogue_; }
    ConstantProduct::Precision precision() const { return precision_; }

    // y [N, Cout, *out] = epilogue(convolution of x [N, Cin, *in]); `residual` (when the
    // epilogue has one) has y's shape. x, y and residual must not overlap. With `rows` (1-D
    // only), x is not read: the input is what rows computes. Throws MilError executionFailed
    // when oneDNN has no kernel for this call's geometry.
    void run(ThreadPool& pool, const float* x, const Call& call, float* y, const float* residual, const InputRows* rows = nullptr) const;

    // How a call is cut into tiles (defined with the kernels).
    struct Tiling;

private:
    struct Primitive;
    // The call as kernelShape_ sees it (a transposed one run as a convolution: its outputs
    // are the rows of phases that cover the cropped output).
    Call kernelCall(const Call& call) const;
    Tiling tilingFor(const Call& call) const;
    const Primitive& primitiveFor(const Tiling& tiling) const;

    Shape shape_;
    Shape kernelShape_;  // what oneDNN runs: shape_, or the convolution a transposed one runs as
    bool phased_ = false;
    std::int64_t phases_ = 1;  // output positions per row of kernelShape_'s output
    Epilogue epilogue_;
    ConstantProduct::Precision precision_;
    const float* programWeights_;  // the program's weights, read only while the constructor lays them out
    std::vector<float> bias_;
    mutable std::mutex mutex_;
    mutable std::vector<std::unique_ptr<Primitive>> primitives_;
    std::int64_t threads_;
};

// Computes a 1-D convolution step's input x [N, Cin, L] from the step's "prologue" operands
// while the convolution gathers it.
class ConvolutionPrologue {
public:
    virtual ~ConvolutionPrologue() = default;
    virtual const Dims& shape() const = 0;  // of the x it computes
    // Binds one call's operands; what the function reads stays valid while the step runs.
    virtual InputRows bind(const OpContext& ctx) const = 0;
};

// A conv or conv_transpose step on `convolution`'s weights; the step keeps its window
// operands (strides, dilations, padding, output_shape), read per call, and may carry a
// "residual" operand added to its result. Throws MilError unsupportedOperation when oneDNN
// has no kernel for the hinted call.
std::shared_ptr<const PreparedKernel> prepareConvolution(const float* weights, const ConstantConvolution::Shape& shape,
                                                         Epilogue epilogue, ConstantProduct::Precision precision,
                                                         const ConstantConvolution::Call& hint);

// Where a convolution step keeps the channels of what it reads and writes (Call's flags).
struct ConvolutionLayouts {
    bool input = false, output = false, residual = false;  // channels last
};
// Whether `prepared` is a (not transposed) convolution step of prepareConvolution, which can
// read and write channels last.
bool takesChannelsLast(const PreparedKernel& prepared);
// The same convolution step, sharing its weights, with its tensors in `layouts`; `prepared`
// must pass takesChannelsLast.
std::shared_ptr<const PreparedKernel> withLayouts(const PreparedKernel& prepared, ConvolutionLayouts layouts);

// The step `convolution` (made by prepareConvolution, with its layouts) taking its input x
// from `prologue` instead of an operand; null when it cannot (a 2-D one, one that reads x
// channels last, or x of another shape).
std::shared_ptr<const PreparedKernel> withPrologue(const PreparedKernel& convolution, std::shared_ptr<const ConvolutionPrologue> prologue);

}  // namespace coreml
