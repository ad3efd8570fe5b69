// PocketTTS-class programs: one step of the flow language model (a six-layer causal
// transformer over a growing key-value cache, and the flow head that turns its output and a
// noise vector into the next 32-value latent frame), and the Mimi-style audio decoder that
// turns eight latent frames (0.64 s at 12.5 Hz) into 24 kHz samples.

#include <cmath>

#include "Families.hpp"

namespace fullsize {
namespace {

using milbundle::Bundle;
using milbundle::Random;
using milbundle::Shape;
using milbundle::Var;
using milbundle::Window;

constexpr std::int64_t latentWidth = 32;
// width must equal heads times headWidth (16 * 64 = 1024), because splitHeads and the merging
// reshape only regroup the same elements.
constexpr std::int64_t layers = 6, width = 1024, heads = 16, headWidth = 64, inner = 4096;
constexpr std::int64_t maxCache = 1024;
constexpr std::int64_t decoderFrames = 8, decoderWidth = 512, decoderLayers = 8, decoderHeads = 8;
// The product of the decoder's upsampling steps, 2 * 8 * 6 * 5 * 4. It is only reported in the
// programs file, so a change to those ratios must be repeated here.
constexpr std::int64_t samplesPerFrame = 1920;

// Turns [1, positions, h * d] into [1, h, positions, d], so that matmul works on each head
// separately. The last axis of x must be exactly h * d.
Var splitHeads(Bundle& b, const std::string& name, const Var& x, std::int64_t positions, std::int64_t h, std::int64_t d) {
    return b.transpose(name + "_t", b.reshape(name + "_h", x, {1, positions, h, d}), {0, 2, 1, 3});
}

// Rotary position embedding of x [1, H, 1, 64] at the angles' cos and sin [1, 1, 1, 32].
Var rotate(Bundle& b, const std::string& p, const Var& x, const Var& cosine, const Var& sine) {
    // Element k is paired with element k + 32, not with its neighbour, so the vector is cut into
    // two halves. The fixed bounds allow a single position only.
    const Var first = b.slice(p + "_x1", x, {0, 0, 0, 0}, {1, heads, 1, headWidth / 2});
    const Var second = b.slice(p + "_x2", x, {0, 0, 0, headWidth / 2}, {1, heads, 1, headWidth});
    // Each pair turns by its angle: first * cos - second * sin here, and second * cos + first *
    // sin below. At angle 0 the input comes back unchanged.
    const Var a = b.binary(p + "_a", "sub", b.binary(p + "_1c", "mul", first, cosine), b.binary(p + "_2s", "mul", second, sine));
    const Var c = b.binary(p + "_c", "add", b.binary(p + "_2c", "mul", second, cosine), b.binary(p + "_1s", "mul", first, sine));
    return b.concat(p + "_rot", {a, c}, -1);
}

// latent [1, 1, 32], noise [1, 32], keys and values [6, 16, S, 64] (S frames so far, 1 … 1024)
// → next_latent [1, 32], eos [1, 1], new_keys and new_values [6, 16, 1, 64] (this frame's, for
// the host to append).
void writeFlowStep(const std::filesystem::path& folder, Random& random, const std::string& precision) {
    Bundle b(folder, "PocketFlowStep", random);
    // Must come before the first input, because types are written into the program text as values
    // are made.
    b.setFloatType(precision);
    const Var latent = b.toFloatType(b.input("latent", {1, 1, latentWidth}, "fp32", "Float32"));
    const Var noise = b.toFloatType(b.input("noise", {1, latentWidth}, "fp32", "Float32"));
    // The entries are matched to axes by position, so fixed axes are listed with equal ends and
    // only axis 2, the cached frames, varies.
    const std::vector<std::pair<std::int64_t, std::int64_t>> range{{layers, layers}, {heads, heads}, {1, maxCache}, {headWidth, headWidth}};
    const Var keys = b.toFloatType(b.input("keys", {layers, heads, -1, headWidth}, "fp32", "Float32", range));
    const Var values = b.toFloatType(b.input("values", {layers, heads, -1, headWidth}, "fp32", "Float32", range));
    // The frame's position is the cache's length.
    const Var shape = b.op("cache_shape", "shape", {4}, "x = " + keys.name, "int32");
    // Picks entry 2 of the shape [6, 16, S, 64]. With S frames cached at positions 0 to S - 1, the
    // new frame stands at S.
    const Var length = b.op("cache_length", "gather", {1}, "axis = int32(0), indices = tensor<int32, [1]>([2]), x = " + shape.name, "int32");
    // The angles need a float position. Half precision represents integers exactly up to 2048, so
    // a cache of up to 1024 frames loses nothing.
    const Var position = b.op("position", "cast", {1}, "dtype = string(\"" + b.floatType() + "\"), x = " + length.name);
    std::vector<float> rates(static_cast<std::size_t>(headWidth / 2));
    // One rate for each pair of elements, falling geometrically: 1 for k = 0, 0.01 for k = 16 and
    // about 0.00013 for k = 31.
    for (std::size_t k = 0; k < rates.size(); ++k) rates[k] = static_cast<float>(std::pow(10000.0, -2.0 * double(k) / double(headWidth)));
    // The position [1] broadcasts over the 32 rates, and the reshape to four axes lets the angles
    // broadcast over the heads in rotate.
    const Var angles = b.reshape("angles4", b.binary("angles", "mul", position, b.floatWeight("rope_rates", {headWidth / 2}, rates)),
                                 {1, 1, 1, headWidth / 2});
    const Var cosine = b.unary("rope_cos", "cos", angles), sine = b.unary("rope_sin", "sin", angles);
    Var x = b.dense("input_proj", latent, width);
    std::vector<Var> newKeys, newValues;
    for (std::int64_t l = 0; l < layers; ++l) {
        const std::string p = "layer" + std::to_string(l);
        const Var n = b.layerNorm(p + "_ln1", x);
        // Only queries and keys are rotated; the values carry no position.
        const Var q = rotate(b, p + "_rq", splitHeads(b, p + "_q", b.dense(p + "_q", n, width, false), 1, heads, headWidth), cosine, sine);
        const Var k = rotate(b, p + "_rk", splitHeads(b, p + "_k", b.dense(p + "_k", n, width, false), 1, heads, headWidth), cosine, sine);
        const Var v = splitHeads(b, p + "_v", b.dense(p + "_v", n, width, false), 1, heads, headWidth);
        // The key is collected after its rotation, so the cached keys already hold their own
        // positions and must not be rotated again when they come back as input.
        newKeys.push_back(k);
        newValues.push_back(v);
        const auto cached = [&](const std::string& name, const Var& all) {
            // A scalar index drops the layer axis, giving [16, S, 64]. The expand_dims that
            // follows puts a batch axis of 1 in front, to match the new key and value.
            const Var one = b.op(name + "_layer", "gather", {heads, -1, headWidth},
                                 "axis = int32(0), indices = int32(" + std::to_string(l) + "), x = " + all.name);
            return b.op(name + "_4", "expand_dims", {1, heads, -1, headWidth}, "axes = " + milbundle::ints({0}) + ", x = " + one.name);
        };
        // The new frame goes after the cached ones, giving S + 1 positions. No causal mask is
        // needed, since the single query is the latest frame. Keys and values must be joined in
        // the same order.
        const Var keysAll = b.concat(p + "_keys", {cached(p + "_kc", keys), k}, 2);
        const Var valuesAll = b.concat(p + "_values", {cached(p + "_vc", values), v}, 2);
        // The factor is 1/√headWidth, with √64 = 8 written out, so it has to follow a change of
        // headWidth.
        const Var scores = b.scaled(p + "_scores", b.matmul(p + "_qk", q, keysAll, false, true), 1.0 / 8.0);
        const Var context = b.matmul(p + "_ctx", b.softmax(p + "_softmax", scores), valuesAll);
        // Undoes splitHeads: [1, 16, 1, 64] goes to [1, 1, 16, 64] and then to [1, 1, 1024].
        // Without the transpose first, a reshape would mix heads and positions when there is more
        // than one position.
        const Var merged = b.reshape(p + "_merged", b.transpose(p + "_ctx_t", context, {0, 2, 1, 3}), {1, 1, width});
        x = b.binary(p + "_res1", "add", x, b.dense(p + "_o", merged, width, false));
        // Goes through op because gelu takes a mode argument, which unary cannot pass.
        const Var h = b.op(p + "_gelu", "gelu", {1, 1, inner}, "mode = string(\"EXACT\"), x = " + b.dense(p + "_up", b.layerNorm(p + "_ln2", x), inner).name);
        x = b.binary(p + "_res2", "add", x, b.dense(p + "_down", h, width));
    }
    // Drops the time axis, so the condition has two axes like the noise that the flow head works
    // on.
    const Var condition = b.reshape("condition", b.layerNorm("out_ln", x), {1, width});
    // Left as a raw logit with no sigmoid, so the reader of the output applies the threshold.
    const Var eos = b.dense("eos", condition, 1);
    // The flow head: a residual MLP with adaptive layer norm over the condition.
    constexpr std::int64_t flowWidth = 512;
    const Var c = b.unary("flow_cond_act", "silu", b.dense("flow_cond", condition, flowWidth));
    Var h = b.dense("flow_in", noise, flowWidth);
    for (int block = 0; block < 6; ++block) {
        const std::string p = "flow" + std::to_string(block);
        // One projection gives 1536 numbers for each block, cut into shift (0 to 511), scale (512
        // to 1023) and gate (1024 to 1535).
        const Var modulation = b.dense(p + "_mod", c, 3 * flowWidth);
        const Var shift = b.slice(p + "_shift", modulation, {0, 0}, {1, flowWidth});
        const Var scale = b.slice(p + "_scale", modulation, {0, flowWidth}, {1, 2 * flowWidth});
        const Var gate = b.slice(p + "_gate", modulation, {0, 2 * flowWidth}, {1, 3 * flowWidth});
        // Computes norm(h) * (1 + scale) + shift. The added 1 means that a scale of zero keeps the
        // normalised value instead of wiping it out.
        const Var normed = b.binary(p + "_modulated", "add", b.binary(p + "_scaled", "mul", b.layerNorm(p + "_ln", h), b.shifted(p + "_one", scale, 1.0)), shift);
        const Var y = b.dense(p + "_fc2", b.unary(p + "_act", "silu", b.dense(p + "_fc1", normed, flowWidth)), flowWidth);
        // The gate weighs the block's contribution for each element; at zero, h passes through
        // unchanged.
        h = b.binary(p + "_res", "add", h, b.binary(p + "_gated", "mul", y, gate));
    }
    const Var next = b.dense("flow_out", b.layerNorm("flow_out_ln", h), latentWidth);
    b.output(b.toFloat32("next_latent", next), "Float32");
    b.output(b.toFloat32("eos_logit", eos), "Float32");
    // Joins the six [1, 16, 1, 64] pieces on axis 0 in layer order, the order in which the gather
    // above reads the cache.
    b.output(b.toFloat32("new_keys", b.concat("new_keys16", newKeys, 0)), "Float32");
    b.output(b.toFloat32("new_values", b.concat("new_values16", newValues, 0)), "Float32");
    b.finish();
}

// latents [1, 32, 8] → audio [1, 1, 15360]: a projection, ×2 upsampling to 25 Hz, an
// eight-layer causal transformer, and a SEANet decoder (×8, ×6, ×5, ×4 transposed
// convolutions, each followed by a residual unit).
void writeAudioDecoder(const std::filesystem::path& folder, Random& random, const std::string& precision) {
    Bundle b(folder, "PocketAudioDecoder", random);
    b.setFloatType(precision);
    const Var latents = b.toFloatType(b.input("latents", {1, latentWidth, decoderFrames}, "fp32", "Float32"));
    // dense works on the last axis, so the channels are moved there and back: [1, 32, 8] to [1, 8,
    // 32], then [1, 8, 512], then [1, 512, 8].
    Var x = b.transpose("proj_cf", b.dense("proj", b.transpose("latents_t", latents, {0, 2, 1}), decoderWidth), {0, 2, 1});
    // With one group per channel, the weight has a single channel on axis 1. Kernel 4 at stride 2
    // lets two inputs reach each output sample, hence the fan-in of 2.
    const Var upW = b.layerWeight("upsample_w", {decoderWidth, 1, 4}, 2.0);
    x = b.convTranspose("upsample", x, upW, nullptr, Window{{2}, {1}, {1, 1}, decoderWidth});  // [1, 512, 16]
    const std::int64_t t = 2 * decoderFrames, dh = decoderWidth / decoderHeads;
    std::vector<float> mask(static_cast<std::size_t>(t * t));
    for (std::int64_t i = 0; i < t; ++i) {
        // Row i may look at columns up to i. Elsewhere the score drops by 30000, which leaves
        // practically no weight after the softmax and still fits the fp16 range of ±65504.
        for (std::int64_t j = 0; j < t; ++j) mask[static_cast<std::size_t>(i * t + j)] = j <= i ? 0.0f : -30000.0f;
    }
    const Var causal = b.floatWeight("causal_mask", {1, 1, t, t}, mask);
    Var h = b.transpose("tr_in", x, {0, 2, 1});  // [1, 16, 512]
    for (std::int64_t l = 0; l < decoderLayers; ++l) {
        const std::string p = "tr" + std::to_string(l);
        const Var n = b.layerNorm(p + "_ln1", h);
        const Var q = splitHeads(b, p + "_q", b.dense(p + "_q", n, decoderWidth, false), t, decoderHeads, dh);
        const Var k = splitHeads(b, p + "_k", b.dense(p + "_k", n, decoderWidth, false), t, decoderHeads, dh);
        const Var v = splitHeads(b, p + "_v", b.dense(p + "_v", n, decoderWidth, false), t, decoderHeads, dh);
        // The mask has to be added before the softmax; its [1, 1, 16, 16] shape broadcasts over
        // the eight heads. These layers see the 16 positions at once, so they need the mask that
        // the one-frame step does without.
        const Var scores = b.binary(p + "_masked", "add", b.scaled(p + "_scores", b.matmul(p + "_qk", q, k, false, true), 1.0 / std::sqrt(double(dh))), causal);
        const Var context = b.matmul(p + "_ctx", b.softmax(p + "_softmax", scores), v);
        const Var merged = b.reshape(p + "_merged", b.transpose(p + "_ctx_t", context, {0, 2, 1, 3}), {1, t, decoderWidth});
        h = b.binary(p + "_res1", "add", h, b.dense(p + "_o", merged, decoderWidth, false));
        const Var f = b.op(p + "_gelu", "gelu", {1, t, 4 * decoderWidth}, "mode = string(\"EXACT\"), x = " + b.dense(p + "_up", b.layerNorm(p + "_ln2", h), 4 * decoderWidth).name);
        h = b.binary(p + "_res2", "add", h, b.dense(p + "_down", f, decoderWidth, false));
    }
    x = b.transpose("tr_out", h, {0, 2, 1});
    const auto conv = [&](const std::string& name, const Var& in, std::int64_t out, std::int64_t kernel) {
        // Padding kernel - 1 in front and none behind keeps the length and lets no output depend
        // on later input. The residual sum below relies on the equal length.
        return b.convLayer(name, in, out, {kernel}, Window{{1}, {1}, {kernel - 1, 0}, 1});  // causal padding
    };
    x = conv("seanet_in", x, 1024, 7);
    // The length grows from 16 to 128, 768, 3840 and 15360, while the channels halve at each
    // stage. Both lists are read with the same index and need four entries.
    const std::int64_t ratios[] = {8, 6, 5, 4}, channels[] = {512, 256, 128, 64};
    for (int stage = 0; stage < 4; ++stage) {
        const std::string p = "seanet" + std::to_string(stage);
        const std::int64_t r = ratios[stage], c = channels[stage];
        // The kernel is twice the stride, so two inputs overlap in each output sample and the
        // fan-in is twice the input channels.
        const Var w = b.layerWeight(p + "_up_w", {x.dim(1), c, 2 * r}, double(x.dim(1) * 2));
        const Var bias = b.randomWeight(p + "_up_b", {c}, 0.02);
        // The pads add up to r, so the length becomes (L - 1) * r + 2r - r = L * r. For the odd
        // ratio 5 they are 2 and 3.
        x = b.convTranspose(p + "_up", b.unary(p + "_act", "elu", x), w, &bias, Window{{r}, {1}, {r / 2, r - r / 2}, 1});
        // The residual branch narrows to half the channels with kernel 3 and returns to c with
        // kernel 1, so that its shape matches x for the sum.
        const Var y = conv(p + "_res_c2", b.unary(p + "_res_a2", "elu", conv(p + "_res_c1", b.unary(p + "_res_a1", "elu", x), c / 2, 3)), c, 1);
        x = b.binary(p + "_res", "add", x, y);
    }
    // Reduces to one channel, and tanh bounds the samples to the range from -1 to 1.
    const Var audio = b.unary("audio16", "tanh", conv("seanet_out", b.unary("out_act", "elu", x), 1, 3));
    b.output(b.toFloat32("audio", audio), "Float32");
    b.finish();
}

}  // namespace

void writePocketTtsClass(const std::filesystem::path& folder, const GeneratorOptions& options) {
    // Both programs draw from this one generator in turn, so the decoder's weights depend on how
    // many numbers the flow step took. Swapping the two calls would change the weights of both for
    // the same seed.
    Random random(options.seed);
    writeFlowStep(folder, random, options.precision);
    writeAudioDecoder(folder, random, options.precision);
    // Names and shapes here must match the bundles written above. The cache gets a concrete 250
    // frames, within the declared 1 to 1024, and 0.08 s per frame is 1920 samples at 24 kHz.
    writeProgramsFile(folder, "pockettts",
                      {{"PocketFlowStep",
                        {{"latent", "fp32", {1, 1, latentWidth}, "normal"},
                         {"noise", "fp32", {1, latentWidth}, "normal"},
                         {"keys", "fp32", {layers, heads, 250, headWidth}, "normal"},
                         {"values", "fp32", {layers, heads, 250, headWidth}, "normal"}},
                        "flow LM step after 250 frames (a 10 s voice prompt and 10 s of speech), 6 layers of 1024"},
                       {"PocketAudioDecoder", {{"latents", "fp32", {1, latentWidth, decoderFrames}, "normal"}}, "audio decoder, 8 frames (0.64 s)"}},
                      {{"frameSeconds", 0.08}, {"samplesPerFrame", samplesPerFrame}, {"decoderFrames", decoderFrames},
                       {"layers", layers}, {"heads", heads}, {"headWidth", headWidth}, {"promptFrames", 125}});
}

}  // namespace fullsize
