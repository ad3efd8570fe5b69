/*
 * Writes the operations and weights of a speech encoder into a Bundle, with each step handed on as
 * a Var that carries a name and a shape. A caller runs positionEncodings() once, since attention
 * reads the constant it stores, then passes the mel input through subsampling() and its result
 * through layer() as many times as it wants layers. The time axis comes from the configuration
 * rather than from the input, so what layer() receives must be c.frames() long. Names are built
 * from the prefix given to layer(), so each layer needs a prefix of its own.
 */
#include "FastConformer.hpp"

#include <cmath>

namespace milbundle {
namespace {

// conv with the same stride and symmetric padding on every spatial axis.
Var conv(Bundle& b, const std::string& name, const Var& x, const Var& w, const Var& bias, std::int64_t stride, std::int64_t pad,
         std::int64_t groups) {
    // The first two axes are batch and channels, the rest spatial. A [1, C, T] input gives one
    // spatial axis and two pads, a [1, C, H, W] input two axes and four pads, a begin and an end
    // for each.
    const std::size_t spatial = x.shape.size() - 2;
    Window window;
    window.strides.assign(spatial, stride);
    window.dilations.assign(spatial, 1);
    window.pads.assign(2 * spatial, pad);
    window.groups = groups;
    return b.conv(name, x, w, &bias, window);
}

}  // namespace

// Layers ask for their matrices and kernels here, so the int8 switch reaches all of them; biases
// and normalisation values go to randomWeight directly and stay floats.
Var FastConformer::weight(const std::string& name, const Shape& shape, double fanIn) {
    return c.int8Weights ? b.int8Weight(name, shape, fanIn) : b.layerWeight(name, shape, fanIn);
}

// Row r holds offset T − 1 − r, so offsets fall from T − 1 to −(T − 1): with 188 frames, row 0 is
// +187, row 187 is 0 and row 374 is −187. The shift in attention() counts on this falling order.
void FastConformer::positionEncodings() {
    const std::int64_t count = c.positions(), t = c.frames();
    std::vector<float> pe(static_cast<std::size_t>(count * c.width));
    for (std::int64_t r = 0; r < count; ++r) {
        const double offset = double(t - 1 - r);
        // Sine and cosine go in as a pair per rate, so the width has to be even; an odd one would
        // write past the row.
        for (std::int64_t i = 0; i < c.width; i += 2) {
            const double rate = std::exp(-std::log(10000.0) * double(i) / double(c.width));
            pe[static_cast<std::size_t>(r * c.width + i)] = static_cast<float>(std::sin(offset * rate));
            pe[static_cast<std::size_t>(r * c.width + i + 1)] = static_cast<float>(std::cos(offset * rate));
        }
    }
    position = b.floatWeight("pos_emb", {1, count, c.width}, pe);
}

Var FastConformer::layer(const std::string& p, const Var& input) {
    Var x = feedForward(p + "_ff1", input);
    x = attention(p + "_att", x);
    x = convolution(p + "_conv", x);
    x = feedForward(p + "_ff2", x);
    return b.layerNorm(p + "_out", x);
}

Var FastConformer::feedForward(const std::string& p, const Var& x) {
    const Var n = b.layerNorm(p + "_ln", x);
    const Var w1 = weight(p + "_w1", {c.feedForward, c.width}, c.width);
    const Var b1 = b.randomWeight(p + "_b1", {c.feedForward}, 0.02);
    const Var h = b.unary(p + "_act", "silu", b.linear(p + "_up", n, w1, &b1));
    const Var w2 = weight(p + "_w2", {c.width, c.feedForward}, c.feedForward);
    const Var b2 = b.randomWeight(p + "_b2", {c.width}, 0.02);
    // Only half of the module's output is added to the input, as two such modules frame each
    // layer.
    return b.binary(p + "_res", "add", x, b.scaled(p + "_half", b.linear(p + "_down", h, w2, &b2), 0.5));
}

// Splits [1, t, width] into [1, heads, t, headWidth]. The time length is read from x, so the same
// code serves the queries with T rows and the position encodings with 2T − 1. The width must
// divide evenly by the heads.
Var FastConformer::heads(const std::string& name, const Var& x) {
    const std::int64_t t = x.shape[1];
    return b.transpose(name + "_t", b.reshape(name + "_h", x, {1, t, c.heads, c.headWidth()}), {0, 2, 1, 3});
}

// Relative-position self-attention (Transformer-XL form with the learnt u and v biases).
Var FastConformer::attention(const std::string& p, const Var& x) {
    const std::int64_t t = c.frames();
    const Var n = b.layerNorm(p + "_ln", x);
    const auto project = [&](const std::string& what, const Var& in, bool bias) {
        const Var w = weight(p + "_w" + what, {c.width, c.width}, c.width);
        if (!bias) return b.linear(p + "_" + what, in, w, nullptr);
        const Var bv = b.randomWeight(p + "_b" + what, {c.width}, 0.02);
        return b.linear(p + "_" + what, in, w, &bv);
    };
    const Var q = heads(p + "_q", project("q", n, true));
    const Var k = heads(p + "_k", project("k", n, true));
    const Var v = heads(p + "_v", project("v", n, true));
    const Var pos = heads(p + "_p", project("pos", position, false));  // constant: folded at load
    const Var u = b.randomWeight(p + "_pos_u", {1, c.heads, 1, c.headWidth()}, 0.02);
    const Var vb = b.randomWeight(p + "_pos_v", {1, c.heads, 1, c.headWidth()}, 0.02);
    const Var qu = b.binary(p + "_qu", "add", q, u);
    const Var qv = b.binary(p + "_qv", "add", q, vb);
    const Var ac = b.op(p + "_ac", "matmul", {1, c.heads, t, t},
                        "transpose_x = bool(false), transpose_y = bool(true), x = " + qu.name + ", y = " + k.name);
    const Var bd = b.op(p + "_bd", "matmul", {1, c.heads, t, c.positions()},
                        "transpose_x = bool(false), transpose_y = bool(true), x = " + qv.name + ", y = " + pos.name);
    // Relative shift: row i keeps offsets i … i − (t − 1), i.e. columns t−1−i … 2t−2−i.
    const Var padded = b.op(p + "_bd_pad", "pad", {1, c.heads, t, c.positions() + 1},
                            "constant_val = fp32(0x0p+0), mode = string(\"constant\"), pad = " + ints({0, 0, 0, 0, 0, 0, 1, 0}) +
                                ", x = " + bd.name);
    // Worked for T = 3: the padded rows are 6 wide, and dropping the first folded row skips 3
    // values. Read again in rows of 5, row 0 starts at original column 2 (offset 0) and row 1 at
    // column 1 (offset 1). Entry (i, j) thus ends up with offset i − j, without a gather.
    const Var folded = b.reshape(p + "_bd_fold", padded, {1, c.heads, c.positions() + 1, t});
    const Var dropped = b.slice(p + "_bd_drop", folded, {0, 0, 1, 0}, {1, c.heads, c.positions() + 1, t});
    const Var shifted = b.reshape(p + "_bd_shift", dropped, {1, c.heads, t, c.positions()});
    const Var bdt = b.slice(p + "_bd_keep", shifted, {0, 0, 0, 0}, {1, c.heads, t, t});
    // Content and position scores are summed before one common scaling, 1/√128 at the default head
    // width.
    const Var scores = b.scaled(p + "_scores", b.binary(p + "_sum", "add", ac, bdt), 1.0 / std::sqrt(double(c.headWidth())));
    const Var weights = b.op(p + "_softmax", "softmax", scores.shape, "axis = int32(-1), x = " + scores.name);
    const Var context = b.op(p + "_context", "matmul", {1, c.heads, t, c.headWidth()},
                             "transpose_x = bool(false), transpose_y = bool(false), x = " + weights.name + ", y = " + v.name);
    const Var merged = b.reshape(p + "_merged", b.transpose(p + "_context_t", context, {0, 2, 1, 3}), {1, t, c.width});
    return b.binary(p + "_res", "add", x, project("o", merged, true));
}

Var FastConformer::convolution(const std::string& p, const Var& x) {
    const std::int64_t t = c.frames();
    const Var n = b.transpose(p + "_nt", b.layerNorm(p + "_ln", x), {0, 2, 1});  // [1, 1024, t]
    const Var w1 = weight(p + "_pw1", {2 * c.width, c.width, 1}, c.width);
    const Var b1 = b.randomWeight(p + "_pw1_b", {2 * c.width}, 0.02);
    const Var up = conv(b, p + "_up", n, w1, b1, 1, 0, 1);
    // The second half of the doubled channels goes through the sigmoid and gates the first half,
    // which brings the width back to c.width.
    const Var gate = b.unary(p + "_gate", "sigmoid", b.slice(p + "_glu_b", up, {0, c.width, 0}, {1, 2 * c.width, t}));
    const Var glu = b.binary(p + "_glu", "mul", b.slice(p + "_glu_a", up, {0, 0, 0}, {1, c.width, t}), gate);
    const Var wd = weight(p + "_dw", {c.width, 1, c.depthwiseKernel}, c.depthwiseKernel);
    const Var bd = b.randomWeight(p + "_dw_b", {c.width}, 0.02);
    // Padding by half the kernel keeps the length at t only for an odd kernel: 9 takes 4 on each
    // side. One group per channel makes it depthwise, hence the 1 in the weight's shape.
    const Var dw = conv(b, p + "_dwconv", glu, wd, bd, 1, c.depthwiseKernel / 2, c.width);
    const Var mean = b.randomWeight(p + "_bn_mean", {c.width}, 0.05);
    const Var var = b.randomWeight(p + "_bn_var", {c.width}, 0.2, 1.0);
    const Var g = b.randomWeight(p + "_bn_g", {c.width}, 0.05, 1.0);
    const Var beta = b.randomWeight(p + "_bn_b", {c.width}, 0.05);
    const Var norm = b.op(p + "_bn", "batch_norm", dw.shape,
                          "beta = " + beta.name + ", epsilon = " + b.fp(1e-5) + ", gamma = " + g.name + ", mean = " + mean.name +
                              ", variance = " + var.name + ", x = " + dw.name);
    const Var act = b.unary(p + "_act", "silu", norm);
    const Var w2 = weight(p + "_pw2", {c.width, c.width, 1}, c.width);
    const Var b2 = b.randomWeight(p + "_pw2_b", {c.width}, 0.02);
    const Var down = b.transpose(p + "_down_t", conv(b, p + "_down", act, w2, b2, 1, 0, 1), {0, 2, 1});
    return b.binary(p + "_res", "add", x, down);
}

Var FastConformer::subsampling(const Var& mel) {
    const std::int64_t channels = c.subsamplingChannels;
    const Var x = b.reshape("sub_in", b.transpose("mel_t", mel, {0, 2, 1}), {1, 1, c.melFrames, c.mels});
    Var h = b.unary("sub_relu0", "relu",
                    conv(b, "sub_conv0", x, weight("sub_conv0_w", {channels, 1, 3, 3}, 9), b.randomWeight("sub_conv0_b", {channels}, 0.02), 2, 1, 1));
    // Each 3×3 convolution with stride 2 and padding 1 turns n into (n − 1) / 2 + 1, which is what
    // halve() computes. With the first one above, 1501 frames become 751, 376 and 188, and 128
    // mels become 64, 32 and 16.
    for (int k = 1; k <= 2; ++k) {
        const std::string s = std::to_string(k);
        h = conv(b, "sub_dw" + s, h, weight("sub_dw" + s + "_w", {channels, 1, 3, 3}, 9),
                   b.randomWeight("sub_dw" + s + "_b", {channels}, 0.02), 2, 1, channels);
        h = b.unary("sub_relu" + s, "relu",
                    conv(b, "sub_pw" + s, h, weight("sub_pw" + s + "_w", {channels, channels, 1, 1}, double(channels)),
                           b.randomWeight("sub_pw" + s + "_b", {channels}, 0.02), 1, 0, 1));
    }
    // Time moves ahead of the channels before flattening, so that each frame keeps its own
    // channels and bands together: 256 × 16 = 4096 values by default.
    const Var flat = b.reshape("sub_flat", b.transpose("sub_t", h, {0, 2, 1, 3}), {1, c.frames(), channels * c.bands()});
    const Var w = weight("sub_out_w", {c.width, channels * c.bands()}, double(channels * c.bands()));
    const Var bias = b.randomWeight("sub_out_b", {c.width}, 0.02);
    return b.scaled("sub_scaled", b.linear("sub_out", flat, w, &bias), std::sqrt(double(c.width)));
}

}  // namespace milbundle
