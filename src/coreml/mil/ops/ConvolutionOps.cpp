// Convolution (im2col + BLAS), transposed convolution (BLAS + col2im) and pooling, for one
// to three spatial dimensions. Spatial shapes are handled as three dimensions with leading
// ones, so one code path serves 1-D, 2-D and 3-D.


#include <cmath>
#include <cstring>

#include "coreml/mil/ops/Blas.hpp"
#include "coreml/mil/ops/ConvolutionProduct.hpp"
#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

// The window of one call, aligned to the last slots: a 1-D input of length 100 is in = {1, 1,
// 100}. Unused leading slots keep size 1, stride 1 and no padding, so loops over three dimensions
// pass through them once. readWindow must run first; computePadding or transposedPadding then
// fills the padding and the output sizes.
struct Geometry {
    int spatial = 0;                     // 1..3 as given
    std::int64_t in[3] = {1, 1, 1};      // input spatial sizes
    std::int64_t out[3] = {1, 1, 1};     // output spatial sizes
    std::int64_t kernel[3] = {1, 1, 1};
    std::int64_t stride[3] = {1, 1, 1};
    std::int64_t dilation[3] = {1, 1, 1};
    // For a transposed convolution these two hold what is cropped from the full output rather than
    // what is added to the input.
    std::int64_t padBefore[3] = {0, 0, 0};
    std::int64_t padAfter[3] = {0, 0, 0};

    std::int64_t inCount() const { return in[0] * in[1] * in[2]; }
    std::int64_t outCount() const { return out[0] * out[1] * out[2]; }
    std::int64_t kernelCount() const { return kernel[0] * kernel[1] * kernel[2]; }
};

// Reads strides, dilations, pad_type and pad for `spatial` dims into the geometry (placed in
// its last dims) and computes the padding; `transposed` uses the conv_transpose rules later.
void readWindow(const OpContext& ctx, Geometry& g, const Dims& inSizes, const Dims& kernel, bool withDilation) {
    const int s = inSizes.size();
    if (s < 1 || s > 3) ctx.fail("supports one to three spatial dimensions");
    g.spatial = s;
    // The first slot in use: 2 for one spatial dimension, 1 for two, 0 for three.
    const int o = 3 - s;
    bool have = false;
    const Dims strides = ctx.intsParam("strides", &have);
    if (have && strides.size() != s) ctx.fail("strides need one entry per spatial dimension");
    const Dims dilations = withDilation ? ctx.intsParam("dilations", &have) : Dims{};
    // When dilations are not read, have still holds the answer for strides, which is why
    // withDilation is tested first.
    if (withDilation && have && dilations.size() != s) ctx.fail("dilations need one entry per spatial dimension");
    for (int k = 0; k < s; ++k) {
        g.in[o + k] = inSizes[k];
        g.kernel[o + k] = kernel[k];
        g.stride[o + k] = strides.empty() ? 1 : strides[k];
        g.dilation[o + k] = dilations.empty() ? 1 : dilations[k];
        // Later code divides by the stride and takes kernel − 1, so zero or negative values must
        // stop here.
        if (g.stride[o + k] < 1 || g.dilation[o + k] < 1 || g.kernel[o + k] < 1) ctx.fail("strides, dilations and kernel sizes must be positive");
    }
}

// Sets both padding and output size for the forward window. It needs the input sizes, kernel,
// stride and dilation that readWindow stored.
void computePadding(const OpContext& ctx, Geometry& g, std::string_view padType) {
    const int o = 3 - g.spatial;
    const Dims pad = ctx.intsParam("pad");
    for (int k = o; k < 3; ++k) {
        // Parameters: every sum and product of them is checked.
        const std::int64_t ke = ctx.sum({ctx.product({g.kernel[k] - 1, g.dilation[k]}), 1});
        if (padType == "valid") {
            g.padBefore[k] = g.padAfter[k] = 0;
        } else if (padType == "custom") {
            if (pad.size() != 2 * g.spatial) ctx.fail("pad needs a before/after pair per spatial dimension");
            // Pairs follow the dimensions in order: for 2-D, pad [1, 2, 3, 4] puts 1 before and 2
            // after the first dimension, 3 before and 4 after the second.
            g.padBefore[k] = pad[2 * (k - o)];
            g.padAfter[k] = pad[2 * (k - o) + 1];
            if (g.padBefore[k] < 0 || g.padAfter[k] < 0) ctx.fail("negative padding");
        } else if (padType == "same" || padType == "same_lower") {
            // The target size is the input divided by the stride, rounded up: input 10 with stride
            // 2 gives 5.
            const std::int64_t outSize = ctx.sum({g.in[k], g.stride[k], -1}) / g.stride[k];
            // Padding needed for that size: with kernel 3 the total is 4 · 2 + 3 − 10 = 1. A
            // stride larger than the window can make it negative, as with input 10, stride 5 and
            // kernel 1, and then nothing is padded.
            const std::int64_t total = std::max<std::int64_t>(0, ctx.sum({ctx.product({outSize - 1, g.stride[k]}), ke, -g.in[k]}));
            const std::int64_t small = total / 2;
            // An odd total puts the spare element after the input for same and before it for
            // same_lower: a total of 1 splits into 0 and 1, or 1 and 0.
            g.padBefore[k] = padType == "same" ? small : total - small;
            g.padAfter[k] = total - g.padBefore[k];
        } else {
            throw MilError(MilError::Kind::unsupportedOperation, std::string(ctx.type()) + ": pad_type '" + std::string(padType) + "' is not supported");
        }
        const std::int64_t span = ctx.sum({g.in[k], g.padBefore[k], g.padAfter[k], -ke});
        // Must come before the division: −1 / 2 truncates to 0 and would yield one output for a
        // window that does not fit.
        if (span < 0) ctx.fail("kernel is larger than the padded input");
        // The division rounds down, so input left over at the end is dropped: input 10, kernel 3
        // and stride 2 give 7 / 2 + 1 = 4.
        g.out[k] = span / g.stride[k] + 1;
    }
}

// conv_transpose's padding (a crop of the full output) and output sizes, after readWindow.
void transposedPadding(const OpContext& ctx, Geometry& g) {
    const int o = 3 - g.spatial;
    std::int64_t full[3] = {1, 1, 1};
    for (int k = o; k < 3; ++k) {
        // Size before cropping: 4 inputs with stride 2 and kernel 3 reach 3 · 2 + 2 + 1 = 9
        // outputs.
        full[k] = ctx.sum({ctx.product({g.in[k] - 1, g.stride[k]}), ctx.product({g.kernel[k] - 1, g.dilation[k]}), 1});
    }
    // For valid the crop stays at the zeros a new Geometry starts with, so the full output is
    // kept.
    const std::string_view padType = ctx.stringParam("pad_type", "valid");
    const Dims pad = ctx.intsParam("pad");
    bool haveOutputShape = false;
    const Dims outputShape = ctx.intsParam("output_shape", &haveOutputShape);
    for (int k = o; k < 3; ++k) {
        if (padType == "custom") {
            if (pad.size() != 2 * g.spatial) ctx.fail("pad needs a before/after pair per spatial dimension");
            g.padBefore[k] = pad[2 * (k - o)];
            g.padAfter[k] = pad[2 * (k - o) + 1];
            if (g.padBefore[k] < 0 || g.padAfter[k] < 0) ctx.fail("negative padding");
        } else if (padType == "same") {
            // Here same aims at input times stride: a full size of 9 against 4 · 2 = 8 crops one
            // element, taken from the end because crop / 2 is 0.
            const std::int64_t crop = std::max<std::int64_t>(0, full[k] - ctx.product({g.in[k], g.stride[k]}));
            g.padBefore[k] = crop / 2;
            g.padAfter[k] = crop - crop / 2;
        } else if (padType != "valid") {
            throw MilError(MilError::Kind::unsupportedOperation, "conv_transpose: pad_type '" + std::string(padType) + "' is not supported");
        }
        g.out[k] = ctx.sum({full[k], -g.padBefore[k], -g.padAfter[k]});
        if (haveOutputShape) {
            if (outputShape.size() != g.spatial + 2) ctx.fail("output_shape must be a full shape");
            // An explicit output_shape replaces the computed size; its first two entries are batch
            // and channels, hence the offset of 2.
            g.out[k] = outputShape[k - o + 2];
        }
        if (g.out[k] < 0) ctx.fail("padding exceeds the output");
    }
}

// col[(c·K + k), p] = x[c, position of output p and tap k] (0 outside).
void im2col(const OpContext& ctx, const float* x, std::int64_t channels, const Geometry& g, float* col) {
    // Each row of col is one channel and kernel tap seen from all outputs. Rows do not overlap, so
    // the pool can fill them in any order, in pieces of roughly 16384 elements.
    const std::int64_t kc = g.kernelCount();
    const std::int64_t oc = g.outCount();
    parallelRange(ctx, channels * kc, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(oc, 1)),
                  [&](std::int64_t begin, std::int64_t end) {
                      for (std::int64_t row = begin; row < end; ++row) {
                          const std::int64_t c = row / kc;
                          const std::int64_t k = row % kc;
                          // Splits the flat tap number into coordinates: in a 1×3×3 kernel, k = 5
                          // is (0, 1, 2).
                          const std::int64_t k0 = k / (g.kernel[1] * g.kernel[2]);
                          const std::int64_t k1 = (k / g.kernel[2]) % g.kernel[1];
                          const std::int64_t k2 = k % g.kernel[2];
                          const float* xc = x + c * g.inCount();
                          float* dst = col + row * oc;
                          for (std::int64_t a = 0; a < g.out[0]; ++a) {
                              // The input coordinate is output · stride − padding + tap ·
                              // dilation; a value outside the input stands for padding.
                              const std::int64_t i0 = a * g.stride[0] - g.padBefore[0] + k0 * g.dilation[0];
                              for (std::int64_t b = 0; b < g.out[1]; ++b) {
                                  const std::int64_t i1 = b * g.stride[1] - g.padBefore[1] + k1 * g.dilation[1];
                                  float* line = dst + (a * g.out[1] + b) * g.out[2];
                                  // The zeros have to be written, because the buffer is reused and
                                  // still holds the values of an earlier group or call.
                                  if (i0 < 0 || i0 >= g.in[0] || i1 < 0 || i1 >= g.in[1]) {
                                      std::fill(line, line + g.out[2], 0.0f);
                                      continue;
                                  }
                                  const float* src = xc + (i0 * g.in[1] + i1) * g.in[2];
                                  const std::int64_t base = k2 * g.dilation[2] - g.padBefore[2];
                                  const std::int64_t st = g.stride[2];
                                  // Outputs whose tap lands inside the input: d in [lo, hi).
                                  const std::int64_t lo = std::min(g.out[2], base >= 0 ? 0 : (-base + st - 1) / st);
                                  // With 5 inputs, base −1 and stride 2, lo is 1 and hi is 3:
                                  // outputs 1 and 2 read inputs 1 and 3, while output 3 would read
                                  // 5. The outer max keeps hi from falling below lo, so the two
                                  // zero fills around the range stay within the line.
                                  const std::int64_t hi = std::max(lo, std::min(g.out[2], g.in[2] - base <= 0 ? 0 : (g.in[2] - base + st - 1) / st));
                                  std::fill(line, line + lo, 0.0f);
                                  // At stride 1 the wanted inputs are adjacent and can be copied
                                  // as one run.
                                  if (st == 1) {
                                      std::copy(src + lo + base, src + hi + base, line + lo);
                                  } else {
                                      for (std::int64_t d = lo; d < hi; ++d) line[d] = src[d * st + base];
                                  }
                                  std::fill(line + hi, line + g.out[2], 0.0f);
                              }
                          }
                      }
                  });
}

// Takes one of three routes after checking the shapes, which the raw pointer arithmetic below
// depends on. A pointwise window multiplies x directly, a depthwise one correlates each channel on
// its own, and the rest gathers x with im2col and multiplies by the weights.
void convOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& w = ctx.input("weight");
    const Tensor* bias = ctx.optional("bias");
    if (x.dtype() != DType::float32 || w.dtype() != DType::float32) ctx.fail("x and weight must be float");
    if (x.rank() < 3 || w.rank() != x.rank()) ctx.fail("x [N, C, *D] and weight [Cout, Cin/groups, *K] must have equal rank >= 3");
    const std::int64_t groups = ctx.intParam("groups", 1);
    const std::int64_t n = x.dim(0), cin = x.dim(1), cout = w.dim(0);
    // groups is tested first because the following terms divide by it. With 8 input channels and 4
    // groups, dimension 1 of the weight must be 2.
    if (groups < 1 || cin % groups != 0 || cout % groups != 0 || w.dim(1) != cin / groups)
        ctx.fail("weight " + w.shape().toString() + " does not fit x " + x.shape().toString() + " with " + std::to_string(groups) + " groups");
    if (bias && bias->count() != cout) ctx.fail("bias needs one value per output channel");
    Geometry g;
    readWindow(ctx, g, Dims(x.shape().begin() + 2, x.shape().end()), Dims(w.shape().begin() + 2, w.shape().end()), true);
    computePadding(ctx, g, ctx.stringParam("pad_type", "valid"));
    Dims shape{n, cout};
    for (int k = 3 - g.spatial; k < 3; ++k) shape.push_back(g.out[k]);
    Tensor& out = ctx.output();
    out.reset(DType::float32, shape);
    const std::int64_t cinG = cin / groups, coutG = cout / groups;
    const std::int64_t kc = g.kernelCount(), oc = g.outCount(), ic = g.inCount();
    // With one tap, stride 1 and no padding, im2col would reproduce x exactly, so x itself can be
    // the right-hand matrix. Testing the sum of the paddings is enough because none of them is
    // negative.
    const bool pointwise = kc == 1 && g.stride[0] * g.stride[1] * g.stride[2] == 1 &&
                           g.padBefore[0] + g.padBefore[1] + g.padBefore[2] + g.padAfter[0] + g.padAfter[1] + g.padAfter[2] == 0;
    // Keeps its capacity between calls on this thread. Pool threads must get it through a pointer,
    // as im2col does: naming col in a lambda they run would reach their own separate vector.
    thread_local std::vector<float> col;
    if (!pointwise && cinG > 1) col.resize(static_cast<std::size_t>(cinG * kc * oc));
    for (std::int64_t b = 0; b < n; ++b) {
        float* ob = out.f() + b * cout * oc;
        // One input and one output channel per group means cin, cout and groups are equal, so a
        // single index c finds the input channel, the kernel and the output channel.
        if (cinG == 1 && coutG == 1 && !pointwise) {
            // Depthwise: one small correlation per channel, run across channels in parallel.
            parallelRange(ctx, cout, 1, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t c = begin; c < end; ++c) {
                    const float* xc = x.f() + (b * cin + c) * ic;
                    const float* wc = w.f() + c * kc;
                    float* oc0 = ob + c * oc;
                    const float bv = bias ? bias->f()[c] : 0.0f;
                    // The taps below are added on top, so the output must begin at the bias, or at
                    // zero without one.
                    std::fill(oc0, oc0 + oc, bv);
                    // Tap by tap over whole output rows: the innermost loop is a strided
                    // multiply-add the compiler vectorises, with the padding cut off by range.
                    for (std::int64_t a = 0; a < g.out[0]; ++a) {
                        for (std::int64_t bb = 0; bb < g.out[1]; ++bb) {
                            float* row = oc0 + (a * g.out[1] + bb) * g.out[2];
                            for (std::int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
                                const std::int64_t i0 = a * g.stride[0] - g.padBefore[0] + k0 * g.dilation[0];
                                // A tap in the padding would add zero, so it is skipped; the same
                                // holds for the next dimension.
                                if (i0 < 0 || i0 >= g.in[0]) continue;
                                for (std::int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
                                    const std::int64_t i1 = bb * g.stride[1] - g.padBefore[1] + k1 * g.dilation[1];
                                    if (i1 < 0 || i1 >= g.in[1]) continue;
                                    const float* src = xc + (i0 * g.in[1] + i1) * g.in[2];
                                    for (std::int64_t k2 = 0; k2 < g.kernel[2]; ++k2) {
                                        const float wv = wc[(k0 * g.kernel[1] + k1) * g.kernel[2] + k2];
                                        const std::int64_t base = k2 * g.dilation[2] - g.padBefore[2];
                                        const std::int64_t st = g.stride[2];
                                        const std::int64_t lo = std::min(g.out[2], base >= 0 ? 0 : (-base + st - 1) / st);
                                        // The same range as in im2col: outputs d in [lo, hi) read
                                        // inside the input, so the loops below need no test per
                                        // element.
                                        const std::int64_t hi = std::max(lo, std::min(g.out[2], g.in[2] - base <= 0 ? 0 : (g.in[2] - base + st - 1) / st));
                                        if (st == 1) {
                                            for (std::int64_t d = lo; d < hi; ++d) row[d] += wv * src[d + base];
                                        } else {
                                            for (std::int64_t d = lo; d < hi; ++d) row[d] += wv * src[d * st + base];
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            });
            // All groups of this batch entry were done in one pass, so the group loop is skipped.
            continue;
        }
        for (std::int64_t grp = 0; grp < groups; ++grp) {
            const float* xg = x.f() + (b * cin + grp * cinG) * ic;
            const float* wg = w.f() + grp * coutG * cinG * kc;
            float* og = ob + grp * coutG * oc;
            const float* colData = xg;
            if (!pointwise) {
                // A group with one input channel but several output channels comes this way, and
                // the sizing before the batch loop left it out.
                if (cinG == 1) col.resize(static_cast<std::size_t>(kc * oc));
                im2col(ctx, xg, cinG, g, col.data());
                colData = col.data();
            }
            float beta = 0.0f;
            if (bias) {
                // The product adds to what the output holds when beta is 1, so the bias is laid
                // down first. Without a bias, beta 0 makes the product overwrite the output.
                for (std::int64_t c = 0; c < coutG; ++c) std::fill(og + c * oc, og + (c + 1) * oc, bias->f()[grp * coutG + c]);
                beta = 1.0f;
            }
            // Per group, output [coutG × oc] = weights [coutG × cinG·kc] · gathered input [cinG·kc
            // × oc].
            parallelSgemm(ctx, false, false, coutG, oc, cinG * kc, 1.0f, wg, cinG * kc, colData, oc, beta, og, oc);
        }
    }
}

// A 1-D transposed convolution: per group col = W_gᵀ · x_g (a depthwise one multiplies
// as it goes instead), then each output block of each channel gathers its taps in kernel
// order, so that every output adds the same terms in the same order as a scatter would,
// spread over the pool by channel and block.
void convTranspose1d(const OpContext& ctx, const Tensor& x, const Tensor& w, const Tensor* bias, const Geometry& g, Tensor& out) {
    const std::int64_t n = x.dim(0), cin = x.dim(1), groups = ctx.intParam("groups", 1);
    const std::int64_t coutG = w.dim(1), cout = coutG * groups, cinG = cin / groups;
    const std::int64_t length = g.in[2], outLength = g.out[2], taps = g.kernel[2];
    const std::int64_t stride = g.stride[2], dilation = g.dilation[2], pad = g.padBefore[2];
    const bool depthwise = cinG == 1 && coutG == 1;
    constexpr std::int64_t block = 16384;
    // An output length of 40000 makes three blocks, ending at 16384, 32768 and 40000. An empty
    // output still counts as one block with nothing to write.
    const std::int64_t blocks = std::max<std::int64_t>(1, (outLength + block - 1) / block);
    // ⌈a / b⌉ for any sign of a.
    const auto ceilDiv = [](std::int64_t a, std::int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); };
    thread_local std::vector<float> col;
    for (std::int64_t b = 0; b < n; ++b) {
        // Depthwise: every group at once, its one channel's taps read straight from x and w.
        const std::int64_t rounds = depthwise ? 1 : groups, channels = depthwise ? groups : coutG;
        for (std::int64_t grp = 0; grp < rounds; ++grp) {
            if (!depthwise) {
                // One row per output channel and tap, one column per input position; the gathering
                // below reads it as (c · taps + k) · length + i.
                col.resize(static_cast<std::size_t>(coutG * taps * length));
                // The weights are stored with input channels first, so they go in transposed to
                // give output channel and tap as rows.
                parallelSgemm(ctx, true, false, coutG * taps, length, cinG, 1.0f, w.f() + grp * cinG * coutG * taps, coutG * taps,
                              x.f() + (b * cin + grp * cinG) * length, length, 0.0f, col.data(), length);
            }
            const float* columns = col.data();  // this thread's buffer, read by the pool's
            parallelRange(ctx, channels * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t task = begin; task < end; ++task) {
                    // Each task owns outputs [o0, o1) of one channel and writes nowhere else, so
                    // tasks need no locking although their inputs overlap.
                    const std::int64_t c = task / blocks, o0 = (task % blocks) * block, o1 = std::min(outLength, o0 + block);
                    const std::int64_t channel = depthwise ? c : grp * coutG + c;
                    float* y = out.f() + (b * cout + channel) * outLength;
                    std::fill(y + o0, y + o1, bias ? bias->f()[channel] : 0.0f);
                    for (std::int64_t k = 0; k < taps; ++k) {
                        // Inputs i whose tap k lands in [o0, o1): o = i·s + k·d − pad.
                        const std::int64_t shift = k * dilation - pad;
                        // Example with stride 2 and shift −1: for o0 = 0 the lowest input is ⌈1 /
                        // 2⌉ = 1, which lands on output 1, while input 0 would land on −1.
                        const std::int64_t lo = std::max<std::int64_t>(0, ceilDiv(o0 - shift, stride));
                        // Rounding up here as well makes the bound exclusive: an input landing
                        // exactly on o1 belongs to the next block, so neighbouring blocks neither
                        // repeat nor miss a term.
                        const std::int64_t hi = std::min(length, ceilDiv(o1 - shift, stride));
                        if (depthwise) {
                            const float* xc = x.f() + (b * cin + c) * length;
                            const float wk = w.f()[c * taps + k];
                            // The depthwise product is formed in place, so this route needs
                            // neither the matrix product nor its buffer.
                            for (std::int64_t i = lo; i < hi; ++i) y[i * stride + shift] += wk * xc[i];
                        } else {
                            const float* src = columns + (c * taps + k) * length;
                            for (std::int64_t i = lo; i < hi; ++i) y[i * stride + shift] += src[i];
                        }
                    }
                }
            });
        }
    }
}

void convTransposeOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& w = ctx.input("weight");
    const Tensor* bias = ctx.optional("bias");
    if (x.dtype() != DType::float32 || w.dtype() != DType::float32) ctx.fail("x and weight must be float");
    if (x.rank() < 3 || w.rank() != x.rank()) ctx.fail("x and weight must have equal rank >= 3");
    const std::int64_t groups = ctx.intParam("groups", 1);
    const std::int64_t n = x.dim(0), cin = x.dim(1);
    // The channel order is the reverse of conv's: dimension 0 of the weight is the input channels
    // and dimension 1 the output channels of one group.
    if (groups < 1 || cin % groups != 0 || w.dim(0) != cin) ctx.fail("weight [Cin, Cout/groups, *K] does not fit x");
    const std::int64_t coutG = w.dim(1), cout = coutG * groups, cinG = cin / groups;
    if (bias && bias->count() != cout) ctx.fail("bias needs one value per output channel");
    Geometry g;
    readWindow(ctx, g, Dims(x.shape().begin() + 2, x.shape().end()), Dims(w.shape().begin() + 2, w.shape().end()), true);
    transposedPadding(ctx, g);
    const int o = 3 - g.spatial;
    Dims shape{n, cout};
    for (int k = o; k < 3; ++k) shape.push_back(g.out[k]);
    Tensor& out = ctx.output();
    out.reset(DType::float32, shape);
    const std::int64_t kc = g.kernelCount(), ic = g.inCount(), oc = g.outCount();
    // The 1-D case leaves before col is sized, since it has its own buffer and spreads its
    // gathering over the pool.
    if (g.spatial == 1) return convTranspose1d(ctx, x, w, bias, g, out);
    thread_local std::vector<float> col;
    col.resize(static_cast<std::size_t>(coutG * kc * ic));
    for (std::int64_t b = 0; b < n; ++b) {
        for (std::int64_t grp = 0; grp < groups; ++grp) {
            // col [coutG·K, in] = W_gᵀ [coutG·K, cinG] · x_g [cinG, in]
            const float* xg = x.f() + (b * cin + grp * cinG) * ic;
            const float* wg = w.f() + grp * cinG * coutG * kc;
            parallelSgemm(ctx, true, false, coutG * kc, ic, cinG, 1.0f, wg, coutG * kc, xg, ic, 0.0f, col.data(), ic);
            for (std::int64_t c = 0; c < coutG; ++c) {
                float* oc0 = out.f() + (b * cout + grp * coutG + c) * oc;
                // Contributions are added below, and positions that no tap reaches keep this
                // value.
                std::fill(oc0, oc0 + oc, bias ? bias->f()[grp * coutG + c] : 0.0f);
                for (std::int64_t k = 0; k < kc; ++k) {
                    // The flat tap number k, and likewise the input position p below, is split
                    // into three coordinates with the last dimension varying fastest.
                    const std::int64_t t[3] = {k / (g.kernel[1] * g.kernel[2]), (k / g.kernel[2]) % g.kernel[1], k % g.kernel[2]};
                    const float* src = col.data() + (c * kc + k) * ic;
                    for (std::int64_t p = 0; p < ic; ++p) {
                        const std::int64_t i[3] = {p / (g.in[1] * g.in[2]), (p / g.in[2]) % g.in[1], p % g.in[2]};
                        std::int64_t pos[3];
                        bool inside = true;
                        for (int d = 0; d < 3; ++d) {
                            // Where this input and tap land after cropping: input 1, stride 2, tap
                            // 2, dilation 1 and crop 1 give 2 + 2 − 1 = 3.
                            pos[d] = i[d] * g.stride[d] + t[d] * g.dilation[d] - g.padBefore[d];
                            inside = inside && pos[d] >= 0 && pos[d] < g.out[d];
                        }
                        // Landings in the cropped border are dropped. Several inputs can land on
                        // one output when the kernel is wider than the stride, so they add up.
                        if (inside) oc0[(pos[0] * g.out[1] + pos[1]) * g.out[2] + pos[2]] += src[p];
                    }
                }
            }
        }
    }
}

// conv or conv_transpose with its weights laid out for oneDNN; reads its window parameters
// per call like the plain kernels. With a prologue, x is not an operand: the prologue
// computes it from operands of its own while the convolution gathers it.
class PreparedConvolution final : public PreparedKernel {
public:
    PreparedConvolution(std::shared_ptr<const ConstantConvolution> convolution, ConvolutionLayouts layouts,
                        std::shared_ptr<const ConvolutionPrologue> prologue = nullptr)
        : convolution_(std::move(convolution)), layouts_(layouts), prologue_(std::move(prologue)) {}

    // The prepared weights are held by shared pointer, so withLayouts and withPrologue can build
    // another kernel around the same ones without preparing them again.
    const std::shared_ptr<const ConstantConvolution>& convolution() const { return convolution_; }
    const ConvolutionLayouts& layouts() const { return layouts_; }
    const std::shared_ptr<const ConvolutionPrologue>& prologue() const { return prologue_; }

    // Checks the call against the shape the weights were prepared for, works out padding and
    // output size with the same helpers as the plain kernels, and hands over to
    // ConstantConvolution.
    void run(OpContext& ctx) const override {
        const ConstantConvolution::Shape& shape = convolution_->shape();
        // With a prologue there is no x to ask for, so the input shape comes from the prologue
        // instead.
        const Tensor* x = prologue_ ? nullptr : &ctx.input("x");
        const Dims xShape = x ? x->shape() : prologue_->shape();
        const Tensor* residual = ctx.optional("residual");
        if (x && x->dtype() != DType::float32) ctx.fail("x must be float");
        if (xShape.size() != shape.spatial + 2 || xShape[1] != shape.inChannels) {
            ctx.fail("x " + xShape.toString() + " does not fit the weight's " + std::to_string(shape.inChannels) + " input channels");
        }
        Geometry g;
        // The kernel sizes come from the prepared shape, as the weight tensor is not read in this
        // method.
        const Dims kernel = shape.spatial == 1 ? Dims{shape.kernel[0]} : Dims{shape.kernel[0], shape.kernel[1]};
        readWindow(ctx, g, Dims(xShape.begin() + 2, xShape.end()), kernel, true);
        const int o = 3 - g.spatial;
        for (int k = 0; k < g.spatial; ++k) {
            // Stride and dilation belong to the prepared shape, so a call with other values must
            // fail; padding is taken afresh from each call.
            if (g.stride[o + k] != shape.stride[k] || g.dilation[o + k] != shape.dilation[k]) ctx.fail("window parameters changed");
        }
        if (shape.transposed) transposedPadding(ctx, g);
        else computePadding(ctx, g, ctx.stringParam("pad_type", "valid"));
        Dims outShape{xShape[0], shape.outChannels};
        ConstantConvolution::Call call;
        call.batches = xShape[0];
        call.inputChannelsLast = layouts_.input;
        call.outputChannelsLast = layouts_.output;
        call.residualChannelsLast = layouts_.residual;
        // Geometry fills its last slots while Call fills its first ones, so a 1-D length moves
        // from slot 2 to index 0.
        for (int k = 0; k < g.spatial; ++k) {
            outShape.push_back(g.out[o + k]);
            call.in[k] = g.in[o + k];
            call.out[k] = g.out[o + k];
            call.padBefore[k] = g.padBefore[o + k];
            call.padAfter[k] = g.padAfter[o + k];
        }
        Tensor& out = ctx.output();
        out.reset(DType::float32, outShape);
        // Compared after the reset because the residual has to match the output shape worked out
        // for this call.
        if (residual != nullptr && (residual->dtype() != DType::float32 || !(residual->shape() == out.shape()))) {
            ctx.fail("the added tensor " + residual->shape().toString() + " does not match the convolution " + out.shape().toString());
        }
        if (prologue_) {
            // The prologue is bound on each call because it reads operands from this context. rows
            // is a local passed by address and stays alive until run returns.
            const InputRows rows = prologue_->bind(ctx);
            convolution_->run(ctx.pool(), nullptr, call, out.f(), residual ? residual->f() : nullptr, &rows);
            return;
        }
        convolution_->run(ctx.pool(), x->f(), call, out.f(), residual ? residual->f() : nullptr);
    }

private:
    std::shared_ptr<const ConstantConvolution> convolution_;
    ConvolutionLayouts layouts_;
    std::shared_ptr<const ConvolutionPrologue> prologue_;
};

enum class Pool { average, max, l2 };

// Pools each channel of each batch entry as a separate plane. The kind is a template argument, so
// the maximum gets a loop of its own while average and l2 share the general one.
template <Pool kind>
void poolOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() != DType::float32 || x.rank() < 3) ctx.fail("x must be float [N, C, *D]");
    const Dims kernel = ctx.intsParam("kernel_sizes");
    Geometry g;
    // Pooling reads no dilations, so they stay 1 and the window covers exactly the kernel size.
    readWindow(ctx, g, Dims(x.shape().begin() + 2, x.shape().end()), kernel, false);
    if (kernel.size() != g.spatial) ctx.fail("kernel_sizes need one entry per spatial dimension");
    computePadding(ctx, g, ctx.stringParam("pad_type", "valid"));
    if (ctx.boolParam("ceil_mode", false)) {
        for (int k = 3 - g.spatial; k < 3; ++k) {
            const std::int64_t span = ctx.sum({g.in[k], g.padBefore[k], g.padAfter[k], -g.kernel[k]});
            // Rounds up instead of down: input 5, kernel 2 and stride 2 give a span of 3 and so 3
            // outputs, where rounding down gives 2. With kernel 1 and stride 3 it gives 3 as well,
            // but that window would start at 6, past the input, so the count drops to 2.
            std::int64_t o = ctx.sum({span, g.stride[k], -1}) / g.stride[k] + 1;
            // The last window must start inside the input or its left padding, padded or not.
            if (ctx.product({o - 1, g.stride[k]}) >= g.in[k] + g.padBefore[k]) --o;
            g.out[k] = o;
        }
    }
    const bool excludePadding = ctx.boolParam("exclude_padding_from_average", false);
    Dims shape{x.dim(0), x.dim(1)};
    for (int k = 3 - g.spatial; k < 3; ++k) shape.push_back(g.out[k]);
    Tensor& out = ctx.output();
    out.reset(DType::float32, shape);
    const std::int64_t planes = x.dim(0) * x.dim(1), ic = g.inCount(), oc = g.outCount();
    if constexpr (kind == Pool::max) {
        // The window of each output clamped to the input once, then a plain scan: what
        // std::max over the doubles gives (a NaN never wins), without a division per element.
        parallelRange(ctx, planes, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(oc, 1)), [&](std::int64_t begin, std::int64_t end) {
            const auto span = [&](int d, std::int64_t o) {
                // With padding 1, kernel 3 and output 0 the window starts at −1 and is cut to [0,
                // 2); its end is likewise held to the input size.
                const std::int64_t start = o * g.stride[d] - g.padBefore[d];
                return std::pair<std::int64_t, std::int64_t>{start + std::max<std::int64_t>(0, -start),
                                                             start + std::min(g.kernel[d], g.in[d] - start)};
            };
            for (std::int64_t plane = begin; plane < end; ++plane) {
                const float* src = x.f() + plane * ic;
                float* dst = out.f() + plane * oc;
                for (std::int64_t o0 = 0; o0 < g.out[0]; ++o0) {
                    const auto [a0, a1] = span(0, o0);
                    for (std::int64_t o1 = 0; o1 < g.out[1]; ++o1) {
                        const auto [b0, b1] = span(1, o1);
                        for (std::int64_t o2 = 0; o2 < g.out[2]; ++o2) {
                            const auto [c0, c1] = span(2, o2);
                            // The neutral start for a maximum; a window with no input element
                            // under it returns this value.
                            float acc = -INFINITY;
                            for (std::int64_t a = a0; a < a1; ++a) {
                                for (std::int64_t b = b0; b < b1; ++b) {
                                    const float* line = src + (a * g.in[1] + b) * g.in[2];
                                    for (std::int64_t c = c0; c < c1; ++c) acc = acc < line[c] ? line[c] : acc;
                                }
                            }
                            *dst++ = acc;
                        }
                    }
                }
            }
        });
        return;
    }
    const std::int64_t taps = ctx.product({g.kernel[0], g.kernel[1], g.kernel[2]});  // sizes a parameter gives
    parallelRange(ctx, planes, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t plane = begin; plane < end; ++plane) {
            const float* src = x.f() + plane * ic;
            float* dst = out.f() + plane * oc;
            for (std::int64_t p = 0; p < oc; ++p) {
                const std::int64_t o[3] = {p / (g.out[1] * g.out[2]), (p / g.out[2]) % g.out[1], p % g.out[2]};
                // Sums are kept in double and narrowed to float once at the end, which limits
                // rounding error in large windows.
                double acc = kind == Pool::max ? -INFINITY : 0.0;
                std::int64_t real = 0;
                for (std::int64_t a = 0; a < g.kernel[0]; ++a) {
                    for (std::int64_t b = 0; b < g.kernel[1]; ++b) {
                        for (std::int64_t c = 0; c < g.kernel[2]; ++c) {
                            const std::int64_t i0 = o[0] * g.stride[0] - g.padBefore[0] + a;
                            const std::int64_t i1 = o[1] * g.stride[1] - g.padBefore[1] + b;
                            const std::int64_t i2 = o[2] * g.stride[2] - g.padBefore[2] + c;
                            // Positions in the padding contribute nothing and are not counted in
                            // real.
                            if (i0 < 0 || i0 >= g.in[0] || i1 < 0 || i1 >= g.in[1] || i2 < 0 || i2 >= g.in[2]) continue;
                            const double v = src[(i0 * g.in[1] + i1) * g.in[2] + i2];
                            ++real;
                            if (kind == Pool::max) acc = std::max(acc, v);
                            else if (kind == Pool::l2) acc += v * v;
                            else acc += v;
                        }
                    }
                }
                // With kernel 3 and padding 1, a first window holding 3 and 6 averages to 9 / 3 =
                // 3, or to 9 / 2 = 4.5 when padding is excluded. The lower bound of 1 avoids 0 / 0
                // for a window without input elements.
                if (kind == Pool::average) acc /= static_cast<double>(excludePadding ? std::max<std::int64_t>(real, 1) : taps);
                // The root of the plain sum of squares, not of their mean: 3 and 4 give 5.
                if (kind == Pool::l2) acc = std::sqrt(acc);
                dst[p] = static_cast<float>(acc);
            }
        }
    });
}

}  // namespace

// The new kernel starts with default layouts and no prologue; withLayouts and withPrologue derive
// variants from it. The epilogue is moved into the convolution.
std::shared_ptr<const PreparedKernel> prepareConvolution(const float* weights, const ConstantConvolution::Shape& shape,
                                                         Epilogue epilogue, ConstantProduct::Precision precision,
                                                         const ConstantConvolution::Call& hint) {
    return std::make_shared<PreparedConvolution>(
        std::make_shared<const ConstantConvolution>(weights, shape, std::move(epilogue), precision, ThreadPool::shared(), hint),
        ConvolutionLayouts{});
}

bool takesChannelsLast(const PreparedKernel& prepared) {
    // The pointer form of the cast yields null for another kind of kernel, so such a kernel
    // answers false instead of throwing.
    const auto* convolution = dynamic_cast<const PreparedConvolution*>(&prepared);
    return convolution != nullptr && !convolution->convolution()->shape().transposed;
}

std::shared_ptr<const PreparedKernel> withLayouts(const PreparedKernel& prepared, ConvolutionLayouts layouts) {
    // The reference form of the cast throws std::bad_cast for another kind of kernel, so callers
    // must pass a prepared convolution. The given layouts replace the old ones as a whole, while a
    // prologue is carried over.
    const auto& convolution = dynamic_cast<const PreparedConvolution&>(prepared);
    return std::make_shared<PreparedConvolution>(convolution.convolution(), layouts, convolution.prologue());
}

std::shared_ptr<const PreparedKernel> withPrologue(const PreparedKernel& convolution, std::shared_ptr<const ConvolutionPrologue> prologue) {
    const auto* prepared = dynamic_cast<const PreparedConvolution*>(&convolution);
    // Null tells the caller that the two cannot be joined; the kernel passed in is unchanged
    // either way.
    if (prepared == nullptr || prologue == nullptr) return nullptr;
    const ConstantConvolution::Shape& shape = prepared->convolution()->shape();
    const Dims& x = prologue->shape();
    // Accepted only for a 1-D convolution whose input layout flag is unset and a prologue of shape
    // [N, C, L] with the weight's input channel count.
    if (shape.spatial != 1 || x.size() != 3 || x[1] != shape.inChannels || prepared->layouts().input) return nullptr;
    return std::make_shared<PreparedConvolution>(prepared->convolution(), prepared->layouts(), std::move(prologue));
}

void registerConvolutionOps(OpRegistry& r) {
    // These are the plain kernels, which read their weights as an operand on each call; the
    // kernels with weights laid out beforehand come from prepareConvolution instead.
    r.add("conv", convOp);
    r.add("conv_transpose", convTransposeOp);
    r.add("avg_pool", poolOp<Pool::average>);
    r.add("max_pool", poolOp<Pool::max>);
    r.add("l2_pool", poolOp<Pool::l2>);
}

}  // namespace coreml
