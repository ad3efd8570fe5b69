/*
 * Checks convolution, transposed convolution and pooling against slow reference loops that follow
 * the definitions and sum in double. Each table case builds random tensors from its own seeds,
 * formats a statement, runs it and compares the result with the reference for the same window.
 * Weights reach the operation in two ways: as runtime inputs through runOp, or as constants
 * through runWithConstantWeights, which also reports how many products were planned so that a test
 * can tell the planned path was taken. The remaining tests cover ceil-mode window counts and the
 * number of threads alive after a convolution is loaded and run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <thread>

#include "OpHarness.hpp"
#include "coreml/mil/ProgramModel.hpp"
#include "coreml/mil/ThreadPool.hpp"

using namespace testsupport;
using coreml::Dims;

namespace {

// Window parameters with padding already resolved to numbers, since the reference loops know
// nothing of padding modes such as "same".
struct Window {
    // Each vector has one entry per spatial dimension, outermost first. The statement's pad list
    // is ordered differently, as before and after pairs: pad {1, 0, 2, 1} corresponds to before
    // {1, 2} and after {0, 1}.
    std::vector<std::int64_t> stride, dilation, before, after;
};

// Straightforward cross-correlation over 1–2 spatial dims (treated as [1, D] when 1-D).
RefTensor refConv(const RefTensor& x, const RefTensor& w, const RefTensor* bias, int groups, const Window& win) {
    // Two of the dimensions are batch and channel; what is left is the spatial rank, which must be
    // 1 or 2.
    const std::size_t s = x.shape.size() - 2;
    // Reads a spatial size from a full shape, so it skips the first two entries; a 1-D shape gets
    // a leading axis of size 1.
    const auto dim = [&](const std::vector<std::int64_t>& v, std::size_t k) { return s == 1 ? (k == 0 ? 1 : v[2]) : v[2 + k]; };
    // Reads a window parameter, whose vector has no batch or channel entries. For the added axis
    // of a 1-D case the caller passes a neutral fallback, 1 for stride and dilation and 0 for
    // padding, which keeps that axis at output size 1.
    const auto at = [&](const std::vector<std::int64_t>& v, std::size_t k, std::int64_t fallback) { return s == 1 ? (k == 0 ? fallback : v[0]) : v[k]; };
    const std::int64_t n = x.shape[0], cin = x.shape[1], cout = w.shape[0];
    std::int64_t out[2];
    for (std::size_t k = 0; k < 2; ++k) {
        // Extent the dilated kernel covers: 3 taps with dilation 3 reach over (3 - 1) * 3 + 1 = 7
        // positions.
        const std::int64_t ke = (dim(w.shape, k) - 1) * at(win.dilation, k, 1) + 1;
        // The division rounds down, so a last window that does not fit is dropped. Length 12 with
        // pads 2 and 1 and extent 7 at stride 1 gives (12 + 3 - 7) / 1 + 1 = 9.
        out[k] = (dim(x.shape, k) + at(win.before, k, 0) + at(win.after, k, 0) - ke) / at(win.stride, k, 1) + 1;
    }
    RefTensor r;
    // The added axis is left out of the result shape for 1-D input, so the rank matches that of x.
    r.shape = {n, cout};
    if (s == 2) r.shape.push_back(out[0]);
    r.shape.push_back(out[1]);
    const std::int64_t cinG = cin / groups, coutG = cout / groups;
    // Values are appended, so the loop order batch, channel, row, column is what makes the result
    // row-major; reordering these loops would scramble it.
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t oc = 0; oc < cout; ++oc)
            for (std::int64_t p = 0; p < out[0]; ++p)
                for (std::int64_t q = 0; q < out[1]; ++q) {
                    double acc = bias ? bias->values[static_cast<std::size_t>(oc)] : 0.0;
                    // An output channel sees only the inputs of its group. With 4 inputs, 6
                    // outputs and 2 groups, output 4 is in group 4 / 3 = 1 and reads input
                    // channels 2 and 3.
                    const std::int64_t g = oc / coutG;
                    for (std::int64_t ic = 0; ic < cinG; ++ic)
                        for (std::int64_t u = 0; u < dim(w.shape, 0); ++u)
                            for (std::int64_t v = 0; v < dim(w.shape, 1); ++v) {
                                // Position in the unpadded input, so it goes negative inside the
                                // leading padding: with padding 2, output 0 and tap 0 give -2.
                                const std::int64_t i = p * at(win.stride, 0, 1) - at(win.before, 0, 0) + u * at(win.dilation, 0, 1);
                                const std::int64_t j = q * at(win.stride, 1, 1) - at(win.before, 1, 0) + v * at(win.dilation, 1, 1);
                                // Padding counts as zeros, so a tap that falls outside the input
                                // adds nothing and can be skipped.
                                if (i < 0 || i >= dim(x.shape, 0) || j < 0 || j >= dim(x.shape, 1)) continue;
                                const double xv = s == 1 ? x.at({b, g * cinG + ic, j}) : x.at({b, g * cinG + ic, i, j});
                                // The weight's second index runs within the group, while the
                                // input's index above is offset by the group's first channel.
                                const double wv = s == 1 ? w.at({oc, ic, v}) : w.at({oc, ic, u, v});
                                acc += xv * wv;
                            }
                    r.values.push_back(acc);
                }
    return r;
}

// Formats a vector as an int32 tensor literal for the program text: {1, 0} becomes tensor<int32,
// [2]>([1, 0]).
std::string list(const std::vector<std::int64_t>& v) {
    std::string t = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t k = 0; k < v.size(); ++k) t += (k ? ", " : "") + std::to_string(v[k]);
    return t + "])";
}

TEST(ConvolutionOps, ConvMatchesTheDirectSumForEveryPaddingMode) {
    // The expected window is written by hand instead of being computed from padType, so the
    // padding rule itself is under test. For "same", length 10, kernel 4 and stride 2 give 5
    // outputs, which need (5 - 1) * 2 + 4 - 10 = 2 pads, one per side. For length 7, kernel 4 and
    // stride 1 the total is 3, and the odd one goes after for "same" but before for "same_lower".
    const struct {
        const char* name;
        Dims x, w;
        int groups;
        std::string padType;
        std::vector<std::int64_t> stride, dilation, pad;  // pad: custom only
        Window expected;                                    // resolved padding for the reference
    } cases[] = {
        {"1d valid", {2, 3, 9}, {4, 3, 3}, 1, "valid", {1}, {1}, {}, {{1}, {1}, {0}, {0}}},
        {"1d same stride 2", {1, 2, 10}, {3, 2, 4}, 1, "same", {2}, {1}, {}, {{2}, {1}, {1}, {1}}},
        {"1d same_lower", {1, 2, 10}, {3, 2, 4}, 1, "same_lower", {2}, {1}, {}, {{2}, {1}, {1}, {1}}},
        {"1d same odd total", {1, 2, 7}, {2, 2, 4}, 1, "same", {1}, {1}, {}, {{1}, {1}, {1}, {2}}},
        {"1d same_lower odd total", {1, 2, 7}, {2, 2, 4}, 1, "same_lower", {1}, {1}, {}, {{1}, {1}, {2}, {1}}},
        {"1d custom dilated", {1, 2, 12}, {2, 2, 3}, 1, "custom", {1}, {3}, {2, 1}, {{1}, {3}, {2}, {1}}},
        {"1d groups", {1, 4, 8}, {6, 2, 3}, 2, "valid", {1}, {1}, {}, {{1}, {1}, {0}, {0}}},
        {"1d depthwise", {2, 5, 11}, {5, 1, 5}, 5, "custom", {2}, {1}, {2, 2}, {{2}, {1}, {2}, {2}}},
        {"1d pointwise", {2, 6, 7}, {4, 6, 1}, 1, "valid", {1}, {1}, {}, {{1}, {1}, {0}, {0}}},
        {"2d custom strided", {1, 3, 7, 8}, {4, 3, 3, 2}, 1, "custom", {2, 1}, {1, 2}, {1, 0, 2, 1}, {{2, 1}, {1, 2}, {1, 2}, {0, 1}}},
        {"2d same", {2, 2, 6, 5}, {3, 2, 3, 3}, 1, "same", {1, 1}, {1, 1}, {}, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {"2d depthwise multiplier", {1, 2, 5, 5}, {4, 1, 3, 3}, 2, "valid", {1, 1}, {1, 1}, {}, {{1, 1}, {1, 1}, {0, 0}, {0, 0}}},
    };
    unsigned seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed advances for each tensor, so x, weight and bias differ within a case. Inserting
        // a case shifts the data of the cases after it.
        const auto x = randomFloats(c.x, seed++);
        const auto w = randomFloats(c.w, seed++);
        const auto b = randomFloats({c.w[0]}, seed++);
        std::string params = "bias = b, dilations = " + list(c.dilation) + ", groups = int32(" + std::to_string(c.groups) + "), ";
        // The pad argument is written only when the case has one; the other modes derive their
        // padding from the sizes.
        if (!c.pad.empty()) params += "pad = " + list(c.pad) + ", ";
        params += "pad_type = string(\"" + c.padType + "\"), strides = " + list(c.stride) + ", weight = w, x = x";
        // Weight and bias are passed as runtime inputs here, unlike the constant-weight tests
        // further down.
        const auto z = runOp({{"x", x}, {"w", w}, {"b", b}}, "tensor<fp32, [?]> z = conv(" + params + ")[name = string(\"z\")];");
        const RefTensor rb = toRef(b);
        expectClose(z, refConv(toRef(x), toRef(w), &rb, c.groups, c.expected), 2e-5);
    }
}

TEST(ConvolutionOps, ConvTransposeScattersAndCrops) {
    const auto x = randomFloats({1, 2, 4}, 90);
    const auto w = randomFloats({2, 3, 3}, 91);  // [Cin, Cout, K]
    const RefTensor rx = toRef(x), rw = toRef(w);
    // Builds the uncropped result. Input i adds its product with tap k at i * stride + k, so
    // neighbours overlap where the kernel is longer than the stride: at stride 2, input 0 with tap
    // 2 and input 1 with tap 0 both land on position 2.
    const auto full = [&](std::int64_t stride) {
        // (4 - 1) * stride + 3 for 4 inputs and 3 taps, which is 9 at stride 2.
        const std::int64_t length = 3 * stride + 3;
        RefTensor r{{1, 3, length}, std::vector<double>(static_cast<std::size_t>(3 * length), 0.0)};
        for (std::int64_t ic = 0; ic < 2; ++ic)
            for (std::int64_t oc = 0; oc < 3; ++oc)
                for (std::int64_t i = 0; i < 4; ++i)
                    for (std::int64_t k = 0; k < 3; ++k)
                        r.values[static_cast<std::size_t>(oc * length + i * stride + k)] += rx.at({0, ic, i}) * rw.at({ic, oc, k});
        return r;
    };
    const auto valid = runOp({{"x", x}, {"w", w}}, "tensor<fp32, [1, 3, 9]> z = conv_transpose(pad_type = string(\"valid\"), strides = tensor<int32, [1]>([2]), weight = w, x = x)[name = string(\"z\")];");
    expectClose(valid, full(2), 1e-5);
    const auto cropped = runOp({{"x", x}, {"w", w}}, "tensor<fp32, [1, 3, 6]> z = conv_transpose(pad = tensor<int32, [2]>([1, 2]), pad_type = string(\"custom\"), strides = tensor<int32, [1]>([2]), weight = w, x = x)[name = string(\"z\")];");
    // Pads of a transposed convolution remove output instead of adding input: pads 1 and 2 cut the
    // full 9 positions to 6, keeping 1 to 6.
    RefTensor f = full(2), c{{1, 3, 6}, {}};
    for (std::int64_t oc = 0; oc < 3; ++oc)
        for (std::int64_t k = 1; k < 7; ++k) c.values.push_back(f.values[static_cast<std::size_t>(oc * 9 + k)]);
    expectClose(cropped, c, 1e-5);
}

TEST(ConvolutionOps, ConvTransposeWithGroupsDilationsBiasAndEachLengthRule) {
    // x [1, 4, D], weight [Cin 4, Cout/groups, K]; the reference scatters every tap into the full
    // output of length (D − 1)·s + (K − 1)·d + 1, then crops from pad_before. The long ones
    // span several of the kernel's output blocks.
    const struct {
        const char* name;
        std::int64_t d, groups, coutPerGroup, kernel, stride, dilation;
        std::string params;
        std::int64_t padBefore, length;  // of the result
    } cases[] = {
        {"two groups, dilated, valid", 4, 2, 3, 3, 2, 2, "pad_type = string(\"valid\")", 0, 3 * 2 + 2 * 2 + 1},
        {"same", 4, 1, 2, 4, 3, 1, "pad_type = string(\"same\")", 0, 4 * 3},
        {"custom pads", 4, 4, 1, 3, 2, 1, "pad = tensor<int32, [2]>([1, 2]), pad_type = string(\"custom\")", 1, 3 * 2 + 3 - 3},
        {"output shape past the full length", 4, 1, 2, 2, 2, 1,
         "output_shape = tensor<int32, [3]>([1, 2, 10]), pad = tensor<int32, [2]>([1, 0]), pad_type = string(\"custom\")", 1, 10},
        {"long, one output channel", 4000, 1, 1, 20, 5, 1, "pad = tensor<int32, [2]>([8, 7]), pad_type = string(\"custom\")", 8, 20000},
        {"long depthwise", 9000, 4, 1, 3, 2, 1, "pad = tensor<int32, [2]>([1, 0]), pad_type = string(\"custom\")", 1, 18000},
    };
    unsigned seed = 120;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The input always has 4 channels, so a case's group count must divide 4.
        const std::int64_t cin = 4, d = c.d, cout = c.groups * c.coutPerGroup, cinG = cin / c.groups;
        const auto x = randomFloats({1, cin, d}, seed++);
        const auto w = randomFloats({cin, c.coutPerGroup, c.kernel}, seed++);
        const auto b = randomFloats({cout}, seed++);
        const std::string statement = "tensor<fp32, [?]> z = conv_transpose(bias = b, dilations = tensor<int32, [1]>([" + std::to_string(c.dilation) +
                                      "]), groups = int32(" + std::to_string(c.groups) + "), " + c.params + ", strides = tensor<int32, [1]>([" +
                                      std::to_string(c.stride) + "]), weight = w, x = x)[name = string(\"z\")];";
        const auto z = runOp({{"x", x}, {"w", w}, {"b", b}}, statement);
        const RefTensor rx = toRef(x), rw = toRef(w);
        const std::int64_t full = (d - 1) * c.stride + (c.kernel - 1) * c.dilation + 1;
        std::vector<double> sums(static_cast<std::size_t>(cout * full), 0.0);
        for (std::int64_t ic = 0; ic < cin; ++ic) {
            // Weights are stored per input channel, with outputs counted inside the group. With 2
            // groups of 3 outputs, input channel 3 is in group 3 / 2 = 1 and scatters to output
            // channels 3 to 5.
            const std::int64_t group = ic / cinG;
            for (std::int64_t o = 0; o < c.coutPerGroup; ++o)
                for (std::int64_t i = 0; i < d; ++i)
                    for (std::int64_t k = 0; k < c.kernel; ++k)
                        sums[static_cast<std::size_t>((group * c.coutPerGroup + o) * full + i * c.stride + k * c.dilation)] += rx.at({0, ic, i}) * rw.at({ic, o, k});
        }
        RefTensor e{{1, cout, c.length}, {}};
        for (std::int64_t oc = 0; oc < cout; ++oc)
            for (std::int64_t t = 0; t < c.length; ++t) {
                const std::int64_t at = t + c.padBefore;
                // Bias is added once per output position, including positions past the full length
                // where no tap lands. In the output-shape case the full length is 8 and cropping
                // starts at 1, so outputs 7, 8 and 9 of the 10 are bias alone.
                e.values.push_back(b.f()[oc] + (at < full ? sums[static_cast<std::size_t>(oc * full + at)] : 0.0));
            }
        expectClose(z, e, 1e-5);
    }
}

TEST(ConvolutionOps, PoolingWindows) {
    const auto x = randomFloats({1, 2, 5, 6}, 95);
    const RefTensor rx = toRef(x);
    // Reference for square windows with equal padding on all sides, fixed to the 5 by 6 input
    // above. isMax and l2 choose the reduction and are not meant to be combined; exclude matters
    // only for the average.
    const auto window = [&](bool isMax, bool l2, std::int64_t k, std::int64_t s, std::int64_t pad, bool exclude) {
        // Rounds down, as the ceil_mode = false calls require: for kernel 3, stride 2 and pad 1
        // the width is (6 + 2 - 3) / 2 + 1 = 3.
        const std::int64_t oh = (5 + 2 * pad - k) / s + 1, ow = (6 + 2 * pad - k) / s + 1;
        RefTensor r{{1, 2, oh, ow}, {}};
        for (std::int64_t c = 0; c < 2; ++c)
            for (std::int64_t i = 0; i < oh; ++i)
                for (std::int64_t j = 0; j < ow; ++j) {
                    // Starting the maximum at minus infinity instead of 0 keeps padding from
                    // winning when a window's real values are all negative.
                    double acc = isMax ? -INFINITY : 0;
                    int real = 0;
                    for (std::int64_t u = 0; u < k; ++u)
                        for (std::int64_t v = 0; v < k; ++v) {
                            const std::int64_t a = i * s - pad + u, b = j * s - pad + v;
                            if (a < 0 || a >= 5 || b < 0 || b >= 6) continue;
                            const double xv = rx.at({0, c, a, b});
                            // Counts the cells that lie inside the input. The padding used here is
                            // smaller than the kernel, so each window covers at least one and the
                            // count can serve as a divisor.
                            ++real;
                            acc = isMax ? std::max(acc, xv) : acc + (l2 ? xv * xv : xv);
                        }
                    // The L2 form is the root of the sum of squares, with no averaging. For the
                    // average, a corner window of kernel 2 and pad 1 holds one real cell: it is
                    // divided by 1 when padding is excluded and by 4 when it is not.
                    if (l2) acc = std::sqrt(acc);
                    else if (!isMax) acc /= exclude ? real : k * k;
                    r.values.push_back(acc);
                }
        return r;
    };
    const auto mx = runOp({{"x", x}}, "tensor<fp32, [?]> z = max_pool(ceil_mode = bool(false), kernel_sizes = tensor<int32, [2]>([3, 3]), pad = tensor<int32, [4]>([1, 1, 1, 1]), pad_type = string(\"custom\"), strides = tensor<int32, [2]>([2, 2]), x = x)[name = string(\"z\")];");
    expectClose(mx, window(true, false, 3, 2, 1, false), 1e-6);
    const auto avg = runOp({{"x", x}}, "tensor<fp32, [?]> z = avg_pool(exclude_padding_from_average = bool(false), kernel_sizes = tensor<int32, [2]>([2, 2]), pad = tensor<int32, [4]>([1, 1, 1, 1]), pad_type = string(\"custom\"), strides = tensor<int32, [2]>([1, 1]), x = x)[name = string(\"z\")];");
    expectClose(avg, window(false, false, 2, 1, 1, false), 1e-6);
    const auto ex = runOp({{"x", x}}, "tensor<fp32, [?]> z = avg_pool(exclude_padding_from_average = bool(true), kernel_sizes = tensor<int32, [2]>([2, 2]), pad = tensor<int32, [4]>([1, 1, 1, 1]), pad_type = string(\"custom\"), strides = tensor<int32, [2]>([1, 1]), x = x)[name = string(\"z\")];");
    // Same window as the previous call, so the two averages can differ only at the border, where
    // windows reach into padding.
    expectClose(ex, window(false, false, 2, 1, 1, true), 1e-6);
    const auto l2 = runOp({{"x", x}}, "tensor<fp32, [?]> z = l2_pool(kernel_sizes = tensor<int32, [2]>([2, 2]), pad_type = string(\"valid\"), strides = tensor<int32, [2]>([2, 2]), x = x)[name = string(\"z\")];");
    expectClose(l2, window(false, true, 2, 2, 0, false), 1e-6);
}

}  // namespace

namespace {

// In ceil mode a last window must still start inside the input (or its left padding): a
// window starting past the end would pool nothing. x [1, 1, 5], kernel 1, stride 3 pools
// positions 0 and 3 only.
TEST(ConvolutionOps, CeilModePoolingDropsAWindowStartingPastTheEnd) {
    coreml::Tensor x(coreml::DType::float32, {1, 1, 5});
    // Values 1 to 5 are one more than their index, so an expected value shows which position was
    // pooled.
    for (int k = 0; k < 5; ++k) x.f()[k] = static_cast<float>(k + 1);
    for (const char* op : {"max_pool", "avg_pool"}) {
        SCOPED_TRACE(op);
        const auto z = runOp({{"x", x}}, std::string("tensor<fp32, [?, ?, ?]> z = ") + op +
                                             "(ceil_mode = bool(true), kernel_sizes = tensor<int32, [1]>([1]), pad = tensor<int32, [2]>([0, 0]), "
                                             "pad_type = string(\"valid\"), strides = tensor<int32, [1]>([3]), x = x)[name = string(\"z\")];");
        // Rounding (5 - 1) / 3 up would give 3 windows, the third starting at 6, past the end.
        // Only the values at 0 and 3 remain, and with kernel 1 maximum and average agree.
        expectClose(z, RefTensor{{1, 1, 2}, {1, 4}}, 0);
    }
    // A last window that starts inside the input stays, even when it runs past the end:
    // kernel 2, stride 2 gives windows at 0, 2 and 4.
    const auto kept = runOp({{"x", x}}, "tensor<fp32, [?, ?, ?]> z = max_pool(ceil_mode = bool(true), kernel_sizes = tensor<int32, [1]>([2]), pad = tensor<int32, [2]>([0, 0]), pad_type = string(\"valid\"), strides = tensor<int32, [1]>([2]), x = x)[name = string(\"z\")];");
    // The window at 4 covers a single real value, so its maximum is 5.
    expectClose(kept, RefTensor{{1, 1, 3}, {2, 4, 5}}, 0);
}

}  // namespace

namespace {

// Runs `statement` (output z) over input x with its weight W and bias B as constants, so that
// planning lays them out for oneDNN; also says how many products were planned.
coreml::Tensor runWithConstantWeights(const coreml::Tensor& x, const coreml::Tensor& w, const coreml::Tensor& b, const std::string& statement,
                                      int* planned) {
    // Only x is a program input; the statement must refer to the weight as W and the bias as B and
    // must produce z.
    const std::string text = "program(1.0)\n{\n    func main<ios17>(" + typeOf(x) + " x) {\n" + constant("W", w) + constant("B", b) +
                             statement + "\n    } -> (z);\n}\n";
    // The plan exists once the model is built, so the count is stored before predict runs. The
    // pointer is written unconditionally and must not be null.
    const auto model = coreml::ProgramModel::fromText(text, "/nonexistent");
    *planned = model->plannedProducts();
    return model->predict({{"x", x}}).at("z");
}

// The transposed convolution by its definition: every input value times every tap, added at
// i·s + k·d of the full output, which is then cropped from pad_before to the output length.
RefTensor refConvTranspose(const RefTensor& x, const RefTensor& w, const RefTensor& bias, int groups, const Window& win,
                           const std::vector<std::int64_t>& outSizes) {
    const std::size_t s = x.shape.size() - 2;
    const std::int64_t n = x.shape[0], cin = x.shape[1], coutG = w.shape[1], cout = coutG * groups, cinG = cin / groups;
    // Spatial size of x along axis a, with 1-D input treated as a single row. In 1-D, axis 1 maps
    // to shape index 2 + 1 - 1 = 2. The kernel lookup below follows the same mapping.
    const auto size = [&](std::size_t a) { return s == 1 && a == 0 ? std::int64_t{1} : x.shape[2 + a - (s == 1 ? 1 : 0)]; };
    const auto kernel = [&](std::size_t a) { return s == 1 && a == 0 ? std::int64_t{1} : w.shape[2 + a - (s == 1 ? 1 : 0)]; };
    // Window parameters have no batch or channel entries; the added row gets the neutral fallback,
    // 1 for stride and dilation and 0 for padding.
    const auto param = [&](const std::vector<std::int64_t>& v, std::size_t a, std::int64_t fallback) {
        return s == 1 ? (a == 0 ? fallback : v[0]) : v[a];
    };
    std::int64_t out[2];
    // The output size is given by the caller, not derived from the window, because output_shape
    // may ask for more than the full length. For that reason win.after is never read here.
    for (std::size_t a = 0; a < 2; ++a) out[a] = s == 1 && a == 0 ? 1 : outSizes[a - (s == 1 ? 1 : 0)];
    RefTensor r;
    r.shape = {n, cout};
    for (std::int64_t v : outSizes) r.shape.push_back(v);
    r.values.assign(static_cast<std::size_t>(n * cout * out[0] * out[1]), 0.0);
    // Every position starts at its bias before any product is added, so gaps between taps and
    // positions past the full length end up with exactly the bias.
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t oc = 0; oc < cout; ++oc)
            for (std::int64_t p = 0; p < out[0] * out[1]; ++p) r.values[static_cast<std::size_t>((b * cout + oc) * out[0] * out[1] + p)] = bias.values[static_cast<std::size_t>(oc)];
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t ic = 0; ic < cin; ++ic)
            for (std::int64_t o = 0; o < coutG; ++o)
                for (std::int64_t i0 = 0; i0 < size(0); ++i0)
                    for (std::int64_t i1 = 0; i1 < size(1); ++i1)
                        for (std::int64_t k0 = 0; k0 < kernel(0); ++k0)
                            for (std::int64_t k1 = 0; k1 < kernel(1); ++k1) {
                                // Output position after cropping. With stride 3 and 7 cropped in
                                // front, input 0 with tap 0 lands on -7 and is skipped, while
                                // input 1 with tap 4 lands on 3 + 4 - 7 = 0 and is kept.
                                const std::int64_t p0 = i0 * param(win.stride, 0, 1) + k0 * param(win.dilation, 0, 1) - param(win.before, 0, 0);
                                const std::int64_t p1 = i1 * param(win.stride, 1, 1) + k1 * param(win.dilation, 1, 1) - param(win.before, 1, 0);
                                if (p0 < 0 || p0 >= out[0] || p1 < 0 || p1 >= out[1]) continue;
                                // The weight's output index counts inside the group, so the
                                // group's first output channel is added to it.
                                const std::int64_t oc = (ic / cinG) * coutG + o;
                                const double xv = s == 1 ? x.at({b, ic, i1}) : x.at({b, ic, i0, i1});
                                const double wv = s == 1 ? w.at({ic, o, k1}) : w.at({ic, o, k0, k1});
                                r.values[static_cast<std::size_t>(((b * cout + oc) * out[0] + p0) * out[1] + p1)] += xv * wv;
                            }
    return r;
}

// Convolutions whose weights are constant run on oneDNN over tiles of the output; every
// window parameter, both spatial ranks, groups and batches give what the direct sum gives.
// Outputs span several tiles, the last one partial.
TEST(ConvolutionOps, ConvolutionsWithConstantWeightsMatchTheDirectSum) {
    // Padding in expected is resolved by hand. For "same_lower" with length 901, kernel 4 and
    // stride 2 there are 451 outputs, needing 450 * 2 + 4 - 901 = 3 pads, so 2 go before and 1
    // after. For the grouped case, 7 taps with dilation 2 cover 13 positions, which gives 6 on
    // each side.
    const struct {
        const char* name;
        Dims x, w;
        int groups;
        std::string padType;
        std::vector<std::int64_t> stride, dilation, pad;
        Window expected;
    } cases[] = {
        {"1d same", {1, 16, 700}, {32, 16, 5}, 1, "same", {1}, {1}, {}, {{1}, {1}, {2}, {2}}},
        {"1d dilated custom, two batches", {2, 24, 530}, {32, 24, 3}, 1, "custom", {1}, {4}, {4, 3}, {{1}, {4}, {4}, {3}}},
        {"1d strided valid, long kernel", {1, 1, 4001}, {24, 1, 251}, 1, "valid", {10}, {1}, {}, {{10}, {1}, {0}, {0}}},
        {"1d one channel in frames, two batches", {2, 1, 3001}, {96, 1, 40}, 1, "valid", {16}, {1}, {}, {{16}, {1}, {0}, {0}}},
        {"1d one channel in frames, zero pads", {1, 1, 2500}, {64, 1, 48}, 1, "custom", {40}, {1}, {0, 0}, {{40}, {1}, {0}, {0}}},
        {"1d grouped", {1, 32, 600}, {64, 8, 7}, 4, "same", {1}, {2}, {}, {{1}, {2}, {6}, {6}}},
        {"1d strided same_lower", {1, 32, 901}, {16, 32, 4}, 1, "same_lower", {2}, {1}, {}, {{2}, {1}, {2}, {1}}},
        {"2d same", {1, 16, 40, 33}, {16, 16, 3, 3}, 1, "same", {1, 1}, {1, 1}, {}, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {"2d strided custom", {2, 16, 51, 20}, {24, 16, 3, 3}, 1, "custom", {2, 2}, {1, 1}, {1, 1, 1, 1}, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}},
        {"2d dilated rows", {1, 24, 60, 9}, {24, 24, 3, 2}, 1, "custom", {1, 1}, {2, 1}, {2, 2, 0, 1}, {{1, 1}, {2, 1}, {2, 0}, {2, 1}}},
    };
    unsigned seed = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = randomFloats(c.x, seed++);
        const auto w = randomFloats(c.w, seed++, -0.5, 0.5);
        const auto b = randomFloats({c.w[0]}, seed++);
        std::string params = "bias = B, dilations = " + list(c.dilation) + ", groups = int32(" + std::to_string(c.groups) + "), ";
        if (!c.pad.empty()) params += "pad = " + list(c.pad) + ", ";
        params += "pad_type = string(\"" + c.padType + "\"), strides = " + list(c.stride) + ", weight = W, x = x";
        int planned = 0;
        const auto z = runWithConstantWeights(x, w, b, "tensor<fp32, [?]> z = conv(" + params + ")[name = string(\"z\")];", &planned);
        // Correct values alone would not show that the planned path was used, so the count is
        // checked as well.
        EXPECT_EQ(planned, 1);
        const RefTensor rb = toRef(b);
        expectClose(z, refConv(toRef(x), toRef(w), &rb, c.groups, c.expected), 1e-4);
    }
}

// oneDNN runs a primitive with the thread count of the thread that described it. A model
// loaded and run from a thread of the caller's own starts no thread besides the runtime's
// pool: no convolution starts an OpenMP team, on the loading thread or on the pool's.
TEST(ConvolutionOps, ConvolutionsLoadedOnAnyThreadStartNoThreads) {
    (void)coreml::ThreadPool::shared();
    // On Linux this directory has one entry per live thread of the process, so its length is the
    // thread count.
    const auto threads = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); };
    // Written by the caller thread and read only after join, which makes the plain variables
    // properly ordered without a lock.
    std::ptrdiff_t before = 0, after = 0;
    std::thread caller([&] {
        // Counted from inside the caller thread, so that thread is part of both numbers and
        // cancels out. The pool is requested beforehand for the same reason.
        before = threads();
        const auto x = randomFloats({1, 32, 40, 50}, 500);
        const auto w = randomFloats({32, 32, 3, 3}, 501, -0.5, 0.5);
        const auto b = randomFloats({32}, 502);
        int planned = 0;
        (void)runWithConstantWeights(x, w, b, "tensor<fp32, [?]> z = conv(bias = B, pad_type = string(\"same\"), weight = W, x = x)[name = string(\"z\")];",
                                     &planned);
        EXPECT_EQ(planned, 1);
        // Taken after loading and prediction have both finished, while the caller thread is still
        // running.
        after = threads();
    });
    caller.join();
    EXPECT_EQ(after, before);
}

TEST(ConvolutionOps, TransposedConvolutionsWithConstantWeightsMatchTheScatteredSum) {
    // The output sizes are written out by hand. Upsampling by ten has a full length of 79 * 10 +
    // 20 = 810, and pads 5 and 5 leave 800. The "same" case has 256 * 2 + 4 = 516 and keeps 257 *
    // 2 = 514, one cropped from each end. With 2 taps at stride 4, two of every four positions
    // between inputs receive no product and must hold the bias alone.
    const struct {
        const char* name;
        Dims x, w;  // w [Cin, Cout/groups, *K]
        int groups;
        std::string params;  // besides bias, groups, strides, dilations, weight, x
        std::vector<std::int64_t> stride, dilation;
        std::vector<std::int64_t> before, outSizes;
    } cases[] = {
        {"upsampling by ten", {1, 32, 80}, {32, 16, 20}, 1, "pad = tensor<int32, [2]>([5, 5]), pad_type = string(\"custom\")", {10}, {1}, {5}, {800}},
        {"by six, two batches", {2, 16, 150}, {16, 12, 12}, 1, "pad = tensor<int32, [2]>([3, 3]), pad_type = string(\"custom\")", {6}, {1}, {3}, {900}},
        {"valid, grouped, dilated", {1, 32, 300}, {32, 12, 6}, 2, "pad_type = string(\"valid\")", {3}, {2}, {0}, {299 * 3 + 11}},
        {"same", {1, 24, 257}, {24, 24, 4}, 1, "pad_type = string(\"same\")", {2}, {1}, {1}, {514}},
        {"output shape past the full length", {1, 32, 200}, {32, 16, 5}, 1,
         "output_shape = tensor<int32, [3]>([1, 16, 410]), pad = tensor<int32, [2]>([1, 0]), pad_type = string(\"custom\")", {2}, {1}, {1}, {410}},
        {"2d", {1, 16, 30, 12}, {16, 16, 4, 3}, 1, "pad = tensor<int32, [4]>([1, 1, 1, 1]), pad_type = string(\"custom\")", {2, 2}, {1, 1}, {1, 1}, {60, 23}},
        {"crop past a whole stride, many tiles", {1, 32, 1100}, {32, 16, 5}, 1, "pad = tensor<int32, [2]>([7, 4]), pad_type = string(\"custom\")", {3}, {1}, {7}, {3291}},
        {"stride one", {1, 32, 300}, {32, 24, 3}, 1, "pad = tensor<int32, [2]>([1, 1]), pad_type = string(\"custom\")", {1}, {1}, {1}, {300}},
        {"kernel shorter than the stride", {1, 64, 100}, {64, 16, 2}, 1, "pad_type = string(\"valid\")", {4}, {1}, {0}, {398}},
    };
    unsigned seed = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = randomFloats(c.x, seed++);
        const auto w = randomFloats(c.w, seed++, -0.5, 0.5);
        // One bias per output channel over all groups: the grouped case has 12 outputs in each of
        // 2 groups, so 24 values.
        const auto b = randomFloats({c.w[1] * c.groups}, seed++);
        const std::string statement = "tensor<fp32, [?]> z = conv_transpose(bias = B, dilations = " + list(c.dilation) + ", groups = int32(" +
                                      std::to_string(c.groups) + "), " + c.params + ", strides = " + list(c.stride) + ", weight = W, x = x)[name = string(\"z\")];";
        int planned = 0;
        const auto z = runWithConstantWeights(x, w, b, statement, &planned);
        // As for plain convolutions, this ensures that the comparison below exercises the planned
        // path.
        EXPECT_EQ(planned, 1);
        // The trailing padding stays empty because the output sizes already determine where the
        // crop ends.
        const Window win{c.stride, c.dilation, c.before, {}};
        expectClose(z, refConvTranspose(toRef(x), toRef(w), toRef(b), c.groups, win, c.outSizes), 1e-4);
    }
}

}  // namespace
