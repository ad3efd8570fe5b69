// Kokoro-class synthesizer stages (a StyleTTS2 text encoder and prosody predictor, an
// iSTFTNet decoder; about 80 M parameters) for one 10 s utterance: 160 phoneme tokens,
// 400 frames at 40 Hz, 24 kHz audio.

#include <cmath>
#include <numbers>

#include "Families.hpp"

namespace fullsize {
namespace {

using milbundle::Bundle;
using milbundle::Random;
using milbundle::Shape;
using milbundle::Var;
using milbundle::Window;

constexpr std::int64_t vocabulary = 178;
// The host contract depends on these sizes. Graph shapes are fixed when written, so changing one
// means the caller must pad or cut to the new length.
constexpr std::int64_t tokens = 160;
constexpr std::int64_t frames = 400;       // 40 Hz
constexpr std::int64_t styleWidth = 128;   // each half of the voice's 256-value style vector
// Tied to frames by the decoder's fixed upsampling: 400 frames double to 800, then ×10 gives 8000,
// ×6 gives 48000 spectral frames, and a hop of 5 gives 240000 samples. Changing frames alone
// breaks the shapes there.
constexpr std::int64_t samples = 240000;   // 10 s at 24 kHz
// A real transform of 20 points has 20 / 2 + 1 = 11 distinct bins. Real and imaginary parts are
// stored as separate channels, hence the 2 * bins = 22 seen in the decoder.
constexpr std::int64_t fftSize = 20, hop = 5, bins = fftSize / 2 + 1;

// The building blocks shared by the stages.
struct Blocks {
    // Held by reference, so the Bundle must outlive the Blocks. Each writer declares its Bundle
    // first for that reason.
    Bundle& b;

    // x [1, T, C] → [1, C, T] and back.
    Var channelsFirst(const std::string& name, const Var& x) { return b.transpose(name, x, {0, 2, 1}); }

    // A style-conditioned affine pair [1, C, 1] from style [1, 128].
    std::pair<Var, Var> styleAffine(const std::string& p, const Var& style, std::int64_t channels) {
        // One dense layer yields both halves at once. The trailing axis of length 1 lets the pair
        // broadcast over all time steps of a [1, C, T] tensor.
        const Var h = b.reshape(p + "_h3", b.dense(p + "_fc", style, 2 * channels), {1, 2 * channels, 1});
        // The bounds are begin and end indices, not sizes: with 512 channels, gamma covers 0 to
        // 512 and beta 512 to 1024.
        return {b.slice(p + "_gamma", h, {0, 0, 0}, {1, channels, 1}), b.slice(p + "_beta", h, {0, channels, 0}, {1, 2 * channels, 1})};
    }

    // Adaptive instance normalisation: instance_norm(x) · (1 + γ(s)) + β(s).
    Var adain(const std::string& p, const Var& x, const Var& style) {
        const auto [gamma, beta] = styleAffine(p, style, x.dim(1));
        const Var normed = b.instanceNorm(p + "_in", x, false);
        // Adding 1 makes gamma an offset from unit gain, so a gamma of zero leaves the normalised
        // signal at its own scale.
        const Var scaled = b.binary(p + "_scale", "mul", normed, b.shifted(p + "_one", gamma, 1.0));
        return b.binary(p + "_out", "add", scaled, beta);
    }

    // Snake: x + sin²(α·x) / α, α one value per channel.
    Var snake(const std::string& p, const Var& x) {
        const std::int64_t c = x.dim(1);
        std::vector<float> alpha(static_cast<std::size_t>(c)), inverse(alpha.size());
        for (std::size_t k = 0; k < alpha.size(); ++k) {
            alpha[k] = static_cast<float>(1.0 + 0.3 * b.random().uniform());
            // The reciprocal is stored as a second weight so that the graph multiplies instead of
            // dividing. The two tables must stay in step; alpha cannot be altered alone.
            inverse[k] = 1.0f / alpha[k];
        }
        const Var a = b.floatWeight(p + "_alpha", {1, c, 1}, alpha);
        const Var ia = b.floatWeight(p + "_inv_alpha", {1, c, 1}, inverse);
        const Var s = b.unary(p + "_sin", "sin", b.binary(p + "_ax", "mul", x, a));
        return b.binary(p + "_out", "add", x, b.binary(p + "_scaled", "mul", b.binary(p + "_sq", "mul", s, s), ia));
    }

    Var conv1d(const std::string& name, const Var& x, std::int64_t outChannels, std::int64_t kernel, std::int64_t dilation = 1,
               std::int64_t stride = 1) {
        // The total padding of (kernel - 1) * dilation keeps the length at stride 1; an odd total
        // puts the extra element at the end. Kernel 3 with dilation 5 pads 5 and 5. At stride 2,
        // kernel 3 turns 800 steps into (800 + 2 - 3) / 2 + 1 = 400.
        const std::int64_t pad = (kernel - 1) * dilation / 2;
        return b.convLayer(name, x, outChannels, {kernel}, Window{{stride}, {dilation}, {pad, (kernel - 1) * dilation - pad}, 1});
    }

    // StyleTTS2's AdainResBlk1d: (residual + shortcut) / √2, optionally upsampling ×2.
    Var adainResBlk(const std::string& p, const Var& x, const Var& style, std::int64_t outChannels, bool upsample) {
        // Taken from the input before anything is written, because the shortcut needs the original
        // channel count and length after h has changed both.
        const std::int64_t in = x.dim(1), length = x.dim(2);
        Var h = b.leakyRelu(p + "_a1", adain(p + "_n1", x, style), 0.2);
        if (upsample) {
            // One filter of width 3 per channel, matching the group count of in passed to the
            // transposed convolution below. Each channel is upsampled on its own, and channels mix
            // only in the next convolution.
            const Var w = b.layerWeight(p + "_pool_w", {in, 1, 3}, 3.0);
            const Var bias = b.randomWeight(p + "_pool_b", {in}, 0.02);
            // The uneven padding {1, 0} makes the length exactly double: (400 - 1) * 2 + 3 - 1 =
            // 800. Padding both ends by 1 would give 799, which could not be added to the
            // shortcut.
            h = b.convTranspose(p + "_pool", h, w, &bias, Window{{2}, {1}, {1, 0}, in});
        }
        h = conv1d(p + "_c1", h, outChannels, 3);
        h = b.leakyRelu(p + "_a2", adain(p + "_n2", h, style), 0.2);
        h = conv1d(p + "_c2", h, outChannels, 3);
        Var shortcut = x;
        if (upsample) {
            // The resize works on height and width, so time is placed in the width of a 4-D tensor
            // with height 1. The hexadecimal factors are 1 for height and 2 for width.
            const Var four = b.reshape(p + "_sc4", x, {1, in, 1, length});
            shortcut = b.reshape(p + "_sc_up", b.op(p + "_sc_near", "upsample_nearest_neighbor", {1, in, 1, 2 * length},
                                                    "scale_factor_height = fp32(0x1p+0), scale_factor_width = fp32(0x1p+1), x = " + four.name),
                                 {1, in, 2 * length});
        }
        // The sum needs equal channel counts, so a width-1 convolution adapts the shortcut only
        // when they differ. Otherwise the input passes through without weights of its own.
        if (in != outChannels) shortcut = b.convLayer(p + "_sc", shortcut, outChannels, {1}, Window{}, false);
        // Adding two independent signals of similar variance doubles the variance; dividing by √2
        // brings it back, so levels do not grow from block to block.
        return b.scaled(p + "_out", b.binary(p + "_sum", "add", h, shortcut), 1.0 / std::sqrt(2.0));
    }

    // HiFi-GAN's resblock with adaptive normalisation and snake: three dilated pairs of
    // convolutions, each added to what came in.
    Var adainResBlock1(const std::string& p, const Var& x, const Var& style, std::int64_t kernel) {
        Var h = x;
        const std::int64_t dilations[] = {1, 3, 5};
        // The first convolution of each pair widens the reach and the second uses dilation 1. With
        // kernel 11 and dilation 5 a single convolution spans 51 steps. Both keep the channel
        // count and length, which the closing addition requires.
        for (int d = 0; d < 3; ++d) {
            const std::string q = p + "_" + std::to_string(d);
            Var t = snake(q + "_s1", adain(q + "_n1", h, style));
            t = conv1d(q + "_c1", t, h.dim(1), kernel, dilations[d]);
            t = snake(q + "_s2", adain(q + "_n2", t, style));
            t = conv1d(q + "_c2", t, h.dim(1), kernel);
            h = b.binary(q + "_res", "add", t, h);
        }
        return h;
    }

    // A bidirectional lstm over channels-first x [1, C, T]: [1, 2H, T].
    Var biLstm(const std::string& p, const Var& x, std::int64_t hidden) {
        // The lstm wants time first: [1, C, T] becomes [T, 1, C]. Its result [T, 1, 2H] is turned
        // back by {1, 2, 0}, so callers ask for half the width they want, such as 256 for 512
        // channels.
        const Var timeMajor = b.transpose(p + "_tm", x, {2, 0, 1});
        return b.transpose(p + "_cf", b.lstm(p, timeMajor, hidden, true), {1, 2, 0});
    }

    // style [1, 128] repeated over T frames: [1, 128, T].
    Var styleFrames(const std::string& p, const Var& style, std::int64_t length) {
        const Var column = b.reshape(p + "_col", style, {1, styleWidth, 1});
        return b.op(p, "tile", {1, styleWidth, length}, "reps = " + milbundle::ints({1, 1, length}) + ", x = " + column.name);
    }
};

// input_ids [1, 160] → d_en [1, 512, 160] (the predictor's text features) and t_en [1, 512, 160]
// (the decoder's): an ALBERT encoder of 12 layers sharing one set of weights, and a text
// encoder of three convolutions and a BiLSTM.
void writeTextEncoder(const std::filesystem::path& folder, Random& random, const std::string& precision) {
    Bundle b(folder, "KokoroTextEncoder", random);
    b.setFloatType(precision);
    Blocks k{b};
    const Var ids = b.input("input_ids", {1, tokens}, "int32", "Int32");
    const Var words = b.randomWeight("albert_words", {vocabulary, 128}, 0.5);
    const Var positions = b.randomWeight("albert_positions", {1, tokens, 128}, 0.1);
    // The op text refers to its operands by name, so input_ids and albert_words here must match
    // the names given in the lines above. Gathering along axis 0 picks one 128-value row per
    // token.
    Var x = b.binary("albert_embedded", "add", b.op("albert_gather", "gather", {1, tokens, 128}, "axis = int32(0), indices = input_ids, x = albert_words"),
                     positions);
    x = b.dense("albert_in", b.layerNorm("albert_emb_ln", x), 768);
    constexpr std::int64_t heads = 12, width = 768, headWidth = 64, inner = 2048;
    // Created once, outside the layer loop, and reused by all twelve layers. Moving these into the
    // loop would give each layer its own set and multiply the encoder's parameters. Weight shapes
    // are {outputs, inputs}, and the last argument is the number of inputs.
    const Var wq = b.layerWeight("albert_wq", {width, width}, width), bq = b.randomWeight("albert_bq", {width}, 0.02);
    const Var wk = b.layerWeight("albert_wk", {width, width}, width), bk = b.randomWeight("albert_bk", {width}, 0.02);
    const Var wv = b.layerWeight("albert_wv", {width, width}, width), bv = b.randomWeight("albert_bv", {width}, 0.02);
    const Var wo = b.layerWeight("albert_wo", {width, width}, width), bo = b.randomWeight("albert_bo", {width}, 0.02);
    const Var w1 = b.layerWeight("albert_w1", {inner, width}, width), b1 = b.randomWeight("albert_b1", {inner}, 0.02);
    const Var w2 = b.layerWeight("albert_w2", {width, inner}, inner), b2 = b.randomWeight("albert_b2", {width}, 0.02);
    const Var g1 = b.randomWeight("albert_ln1_g", {width}, 0.05, 1.0), be1 = b.randomWeight("albert_ln1_b", {width}, 0.05);
    const Var g2 = b.randomWeight("albert_ln2_g", {width}, 0.05, 1.0), be2 = b.randomWeight("albert_ln2_b", {width}, 0.05);
    // Written out by hand because the gain and offset must be the shared weights, which the
    // b.layerNorm calls used elsewhere have no argument for.
    const auto norm = [&](const std::string& name, const Var& v, const Var& g, const Var& beta) {
        return b.op(name, "layer_norm", v.shape, "axes = " + milbundle::ints({-1}) + ", beta = " + beta.name + ", epsilon = " + b.fp(1e-5) +
                                                     ", gamma = " + g.name + ", x = " + v.name);
    };
    // Turns [1, 160, 768] into [1, 12, 160, 64], so that the matrix products below run separately
    // for each head. heads * headWidth must equal width.
    const auto split = [&](const std::string& name, const Var& v) {
        return b.transpose(name + "_t", b.reshape(name + "_h", v, {1, tokens, heads, headWidth}), {0, 2, 1, 3});
    };
    for (int layer = 0; layer < 12; ++layer) {
        const std::string p = "albert" + std::to_string(layer);
        const Var q = split(p + "_q", b.linear(p + "_q", x, wq, &bq));
        const Var kk = split(p + "_k", b.linear(p + "_k", x, wk, &bk));
        const Var v = split(p + "_v", b.linear(p + "_v", x, wv, &bv));
        // The factor 1/8 is 1/√64, the usual attention scaling for a head width of 64, and must
        // change with headWidth. No mask is applied, so all 160 positions take part, padding
        // included.
        const Var scores = b.scaled(p + "_scores", b.matmul(p + "_qk", q, kk, false, true), 1.0 / 8.0);
        const Var context = b.matmul(p + "_ctx", b.softmax(p + "_softmax", scores), v);
        // Undoes split. The transpose has to come before the reshape, or values from different
        // heads and tokens would be interleaved.
        const Var merged = b.reshape(p + "_merged", b.transpose(p + "_ctx_t", context, {0, 2, 1, 3}), {1, tokens, width});
        // The normalisation follows the residual addition, here and after the feed-forward part,
        // so x leaves each layer normalised.
        x = norm(p + "_ln1", b.binary(p + "_res1", "add", x, b.linear(p + "_o", merged, wo, &bo)), g1, be1);
        const Var h = b.op(p + "_gelu", "gelu", {1, tokens, inner}, "mode = string(\"TANH_APPROXIMATION\"), x = " + b.linear(p + "_up", x, w1, &b1).name);
        x = norm(p + "_ln2", b.binary(p + "_res2", "add", x, b.linear(p + "_down", h, w2, &b2)), g2, be2);
    }
    const Var dEn = k.channelsFirst("d_en16", b.dense("bert_encoder", x, 512));
    // The text encoder of the decoder's features.
    const Var table = b.randomWeight("text_embedding", {vocabulary, 512}, 0.5);
    Var t = k.channelsFirst("text_cf", b.op("text_gather", "gather", {1, tokens, 512}, "axis = int32(0), indices = input_ids, x = " + table.name));
    for (int c = 0; c < 3; ++c) {
        const std::string p = "text_cnn" + std::to_string(c);
        t = k.conv1d(p, t, 512, 5);
        // Layer normalisation is applied over the last axis, so channels are moved there and then
        // back for the next convolution.
        t = k.channelsFirst(p + "_back", b.layerNorm(p + "_ln", k.channelsFirst(p + "_cl", t)));
        t = b.leakyRelu(p + "_act", t, 0.2);
    }
    const Var tEn = k.biLstm("text_lstm", t, 256);
    b.output(b.toFloat32("d_en", dEn), "Float32");
    b.output(b.toFloat32("t_en", tEn), "Float32");
    b.finish();
}

// d_en [1, 512, 160] and style [1, 128] → durations [1, 160] (frames per token) and the
// duration features [1, 640, 160] that the host expands to frames.
void writeProsody(const std::filesystem::path& folder, Random& random, const std::string& precision) {
    Bundle b(folder, "KokoroProsody", random);
    b.setFloatType(precision);
    Blocks k{b};
    // Inputs and outputs stay fp32 whatever precision is chosen; the conversion to the working
    // type happens just inside the graph, so callers see the same interface for each precision.
    const Var dEn = b.toFloatType(b.input("d_en", {1, 512, tokens}, "fp32", "Float32"));
    const Var style = b.toFloatType(b.input("style", {1, styleWidth}, "fp32", "Float32"));
    const Var styled = k.styleFrames("style_tokens", style, tokens);
    Var x = b.concat("dur_in", {dEn, styled}, 1);
    for (int layer = 0; layer < 3; ++layer) {
        const std::string p = "dur_enc" + std::to_string(layer);
        const Var h = k.channelsFirst(p + "_back", b.layerNorm(p + "_ln", k.channelsFirst(p + "_cl", k.biLstm(p + "_lstm", x, 256))));
        const auto [gamma, beta] = k.styleAffine(p + "_ada", style, 512);
        // The same modulation as adain, but on the layer-normalised LSTM output instead of an
        // instance-normalised one, hence styleAffine is used directly.
        const Var modulated = b.binary(p + "_mod", "add", b.binary(p + "_scale", "mul", h, b.shifted(p + "_one", gamma, 1.0)), beta);
        // The style is appended again after each layer, which restores the 512 + 128 = 640
        // channels that the next LSTM, and finally the features output, carry.
        x = b.concat(p + "_out", {modulated, styled}, 1);
    }
    const Var features = x;
    const Var lstm = k.channelsFirst("dur_cl", k.biLstm("dur_lstm", x, 256));  // [1, 160, 512]
    // Each token gets 50 values between 0 and 1 whose sum is its duration, so a duration lies
    // between 0 and 50 frames. Ten values near 1 and the rest near 0 give about 10. The result is
    // fractional; no rounding is done in the graph.
    const Var bins50 = b.unary("dur_sigmoid", "sigmoid", b.dense("dur_proj", lstm, 50));
    const Var durations = b.reduce("durations16", "reduce_sum", bins50, {-1}, false);
    b.output(b.toFloat32("durations", durations), "Float32");
    b.output(b.toFloat32("features", features), "Float32");
    b.finish();
}

// Frame features en [1, 640, 400] and style [1, 128] → F0 and energy curves [1, 1, 800].
void writeF0Energy(const std::filesystem::path& folder, Random& random, const std::string& precision) {
    Bundle b(folder, "KokoroF0Energy", random);
    b.setFloatType(precision);
    Blocks k{b};
    const Var en = b.toFloatType(b.input("en", {1, 640, frames}, "fp32", "Float32"));
    const Var style = b.toFloatType(b.input("style", {1, styleWidth}, "fp32", "Float32"));
    const Var shared = k.biLstm("shared_lstm", en, 256);
    // Both curves start from the same LSTM output but have their own weights, kept apart by the
    // name prefix. The middle block doubles 400 steps to 800 and narrows 512 channels to 256, so
    // only that block needs a convolution on its shortcut.
    const auto branch = [&](const std::string& p) {
        Var h = k.adainResBlk(p + "0", shared, style, 512, false);
        h = k.adainResBlk(p + "1", h, style, 256, true);
        h = k.adainResBlk(p + "2", h, style, 256, false);
        return b.convLayer(p + "_proj", h, 1, {1}, Window{});
    };
    b.output(b.toFloat32("f0", branch("f0")), "Float32");
    b.output(b.toFloat32("energy", branch("n")), "Float32");
    b.finish();
}

// asr [1, 512, 400], F0 and energy [1, 1, 800], style [1, 128] → audio [1, 1, 240000]: the
// iSTFTNet decoder with its harmonic source.
void writeDecoder(const std::filesystem::path& folder, Random& random, const std::string& precision) {
    Bundle b(folder, "KokoroDecoder", random);
    b.setFloatType(precision);
    Blocks k{b};
    const Var asr = b.toFloatType(b.input("asr", {1, 512, frames}, "fp32", "Float32"));
    // The fp32 input is kept under its own name because the phase arithmetic below reads it
    // directly, while the network uses the converted f0.
    const Var f0Input = b.input("f0", {1, 1, 2 * frames}, "fp32", "Float32");
    const Var f0 = b.toFloatType(f0Input);
    const Var energy = b.toFloatType(b.input("energy", {1, 1, 2 * frames}, "fp32", "Float32"));
    const Var style = b.toFloatType(b.input("style", {1, styleWidth}, "fp32", "Float32"));
    // Stride 2 brings the 800-step curves down to 400, so they can be concatenated with asr along
    // the channel axis.
    const Var f0Down = k.conv1d("f0_conv", f0, 1, 3, 1, 2);
    const Var nDown = k.conv1d("n_conv", energy, 1, 3, 1, 2);
    Var x = k.adainResBlk("encode", b.concat("enc_in", {asr, f0Down, nDown}, 1), style, 1024, false);
    const Var asrRes = b.convLayer("asr_res", asr, 64, {1}, Window{});
    for (int block = 0; block < 4; ++block) {
        const std::string p = "decode" + std::to_string(block);
        // The input has 1024 + 64 + 1 + 1 = 1090 channels, all at 400 steps. Only the last block
        // may upsample, since asrRes and the two curves could not be concatenated with an 800-step
        // x.
        x = k.adainResBlk(p, b.concat(p + "_in", {x, asrRes, f0Down, nDown}, 1), style, block == 3 ? 512 : 1024, block == 3);
    }
    // Harmonic source, in float32 as converters keep phase accumulators: the phase summed over
    // frames, then spread over each frame's 300 samples, nine harmonics of it.
    constexpr std::int64_t perFrame = samples / (2 * frames);
    // Cycles advanced per sample: 240 Hz gives 240 / 24000 = 0.01.
    const Var step = b.op("f0_step", "mul", f0.shape, "x = " + f0Input.name + ", y = " + milbundle::fp32(1.0 / 24000.0), "fp32");
    // The exclusive sum gives each frame the phase at its start, not its end. At 240 Hz a frame of
    // 300 samples adds 3 cycles, so frames start at 0, 3, 6 and so on.
    const Var cycles = b.op("f0_cycles", "cumsum", f0.shape, "axis = int32(-1), exclusive = bool(true), reverse = bool(false), x = " +
                                                                 b.op("f0_frame_cycles", "mul", f0.shape, "x = f0_step, y = " + milbundle::fp32(double(perFrame)), "fp32").name,
                            "fp32");
    // Repeats each of the 800 frame values 300 times, through a 4-D resize as in adainResBlk but
    // always in fp32.
    const auto hold = [&](const std::string& name, const Var& v) {
        const Var four = b.op(name + "_4", "reshape", {1, 1, 1, 2 * frames}, "shape = " + milbundle::ints({1, 1, 1, 2 * frames}) + ", x = " + v.name, "fp32");
        const Var held = b.op(name + "_held", "upsample_nearest_neighbor", {1, 1, 1, samples},
                              "scale_factor_height = fp32(0x1p+0), scale_factor_width = " + milbundle::fp32(double(perFrame)) + ", x = " + four.name, "fp32");
        return b.op(name, "reshape", {1, 1, samples}, "shape = " + milbundle::ints({1, 1, samples}) + ", x = " + held.name, "fp32");
    };
    std::vector<float> ramp(static_cast<std::size_t>(samples));
    // The sample's position within its frame, 0 to 299, restarting at each frame.
    for (std::int64_t i = 0; i < samples; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(i % perFrame);
    const Var rampWeight = b.floatWeight("sample_ramp", {1, 1, samples}, ramp, false);
    const Var within = b.op("phase_within", "mul", {1, 1, samples}, "x = " + hold("step_held", step).name + ", y = " + rampWeight.name, "fp32");
    // Start of frame plus progress inside it, in cycles. Sample 450 at 240 Hz lies 150 samples
    // into the second frame: 3 + 150 * 0.01 = 4.5. This keeps the phase continuous when the pitch
    // changes between frames.
    const Var phase = b.op("phase", "add", {1, 1, samples}, "x = " + hold("cycles_held", cycles).name + ", y = " + within.name, "fp32");
    std::vector<float> harmonics(9);
    // Converts cycles to radians for harmonics 1 to 9. The phase is not wrapped: 250 Hz for 10 s
    // is 2500 cycles, about 141372 radians at the ninth harmonic, beyond the largest
    // half-precision value of 65504.
    for (int h = 0; h < 9; ++h) harmonics[static_cast<std::size_t>(h)] = static_cast<float>(2.0 * std::numbers::pi * (h + 1));
    const Var harmonicRates = b.floatWeight("harmonic_rates", {1, 9, 1}, harmonics, false);
    const Var angles = b.op("harmonic_phase", "mul", {1, 9, samples}, "x = phase, y = " + harmonicRates.name, "fp32");
    const Var waves32 = b.op("harmonic_waves32", "sin", {1, 9, samples}, "x = " + angles.name, "fp32");
    // The change to the working type waits until after the sine, when values lie between -1 and 1
    // and no longer need the range of fp32.
    const Var waves = b.op("harmonic_waves", "cast", {1, 9, samples}, "dtype = string(\"" + b.floatType() + "\"), x = " + waves32.name);
    const Var source = b.unary("har_source", "tanh", b.convLayer("har_merge", waves, 1, {1}, Window{}));
    // Its short-time spectrum: a strided convolution with the windowed Fourier basis.
    std::vector<float> basis(static_cast<std::size_t>(2 * bins * fftSize));
    // Rows 0 to 10 hold the cosine part and rows 11 to 21 the negated sine part, each multiplied
    // by a periodic Hann window. The slices of the spectrum below rely on this order.
    for (std::int64_t f = 0; f < bins; ++f) {
        for (std::int64_t n = 0; n < fftSize; ++n) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / fftSize);
            const double angle = 2.0 * std::numbers::pi * f * n / fftSize;
            basis[static_cast<std::size_t>(f * fftSize + n)] = static_cast<float>(w * std::cos(angle));
            basis[static_cast<std::size_t>((bins + f) * fftSize + n)] = static_cast<float>(-w * std::sin(angle));
        }
    }
    const Var dft = b.floatWeight("stft_basis", {2 * bins, 1, fftSize}, basis);
    const std::int64_t stftFrames = samples / hop;  // 48000
    // Padding of 8 + 7 = 15, which is fftSize - hop, yields exactly (240000 + 15 - 20) / 5 + 1 =
    // 48000 frames.
    const Var spectrum = b.conv("stft", source, dft, nullptr, Window{{hop}, {1}, {8, 7}, 1});
    const Var re = b.slice("stft_re", spectrum, {0, 0, 0}, {1, bins, stftFrames});
    const Var im = b.slice("stft_im", spectrum, {0, bins, 0}, {1, 2 * bins, stftFrames});
    // The small offset keeps the reciprocal square root below finite when a bin is silent.
    const Var power = b.shifted("stft_power_eps", b.binary("stft_power", "add", b.binary("re2", "mul", re, re), b.binary("im2", "mul", im, im)), 1e-6);
    const Var magnitude = b.unary("stft_mag", "sqrt", power);
    // The real part over the magnitude is the cosine of the phase, obtained without computing an
    // angle.
    const Var cosine = b.binary("stft_cos", "mul", re, b.unary("stft_rnorm", "rsqrt", power));
    const Var harmonic = b.concat("har", {magnitude, cosine}, 1);  // [1, 22, 48000]
    // Two upsampling stages (×10, ×6), each with its share of the source and three resblocks.
    const std::int64_t channels[] = {256, 128}, rates[] = {10, 6}, kernels[] = {20, 12}, noiseKernels[] = {7, 11};
    for (int stage = 0; stage < 2; ++stage) {
        const std::string p = "gen" + std::to_string(stage);
        const std::int64_t c = channels[stage], r = rates[stage];
        const Var act = b.leakyRelu(p + "_act", x, 0.1);
        // Transposed convolutions take {inputs, outputs, kernel}, the reverse of the other layers.
        // The scale counts the inputs reaching one output step: 512 * 20 / 10 = 1024 in the first
        // stage.
        const Var w = b.layerWeight(p + "_up_w", {x.dim(1), c, kernels[stage]}, double(x.dim(1) * kernels[stage] / r));
        const Var bias = b.randomWeight(p + "_up_b", {c}, 0.02);
        // Padding by half of kernel minus rate gives an exact multiple of the length: (800 - 1) *
        // 10 + 20 - 10 = 8000, then (8000 - 1) * 6 + 12 - 6 = 48000.
        x = b.convTranspose(p + "_up", act, w, &bias, Window{{r}, {1}, {(kernels[stage] - r) / 2, (kernels[stage] - r) / 2}, 1});
        // The source spectrum has 48000 frames and must match x at each stage. The first strides
        // by 6, (48000 + 6 - 12) / 6 + 1 = 8000; the second already has the right length.
        Var noise = stage == 0 ? b.convLayer(p + "_noise", harmonic, c, {12}, Window{{6}, {1}, {3, 3}, 1})
                               : b.convLayer(p + "_noise", harmonic, c, {1}, Window{});
        noise = k.adainResBlock1(p + "_noise_res", noise, style, noiseKernels[stage]);
        x = b.binary(p + "_with_source", "add", x, noise);
        Var sum;
        const std::int64_t resKernels[] = {3, 7, 11};
        // The three blocks run side by side on the same x, not in a chain, and differ in kernel
        // width. Their average becomes the stage's output.
        for (int j = 0; j < 3; ++j) {
            const Var block = k.adainResBlock1(p + "_res" + std::to_string(j), x, style, resKernels[j]);
            sum = j == 0 ? block : b.binary(p + "_sum" + std::to_string(j), "add", sum, block);
        }
        x = b.scaled(p + "_mean", sum, 1.0 / 3.0);
    }
    // Magnitude and phase of each frame, back to samples by an overlap-add of inverse transforms.
    const Var post = k.conv1d("conv_post", b.leakyRelu("post_act", x, 0.01), 2 * bins, 7);
    const Var logMagnitude = b.slice("post_logmag", post, {0, 0, 0}, {1, bins, stftFrames});
    // Clipping the logarithm to between -10 and 5 bounds the magnitude to roughly 0.000045 to 148,
    // so the exponential cannot overflow.
    const Var spec = b.unary("post_spec", "exp", b.op("post_logmag_clip", "clip", logMagnitude.shape, "alpha = " + b.fp(-10.0) + ", beta = " + b.fp(5.0) + ", x = " + logMagnitude.name));
    // The sine limits the predicted phase to between -1 and 1 radian before its cosine and sine
    // are taken.
    const Var angle = b.unary("post_phase", "sin", b.slice("post_angle", post, {0, bins, 0}, {1, 2 * bins, stftFrames}));
    const Var real = b.binary("istft_re", "mul", spec, b.unary("istft_cos", "cos", angle));
    const Var imag = b.binary("istft_im", "mul", spec, b.unary("istft_sin", "sin", angle));
    std::vector<float> inverse(static_cast<std::size_t>(2 * bins * fftSize));
    for (std::int64_t f = 0; f < bins; ++f) {
        // Bins 1 to 9 also stand for their mirrored conjugates, so they count twice; bins 0 and 10
        // have no mirror. The weights add up to 1 + 9 * 2 + 1 = 20, the transform size.
        const double weight = (f == 0 || f == bins - 1) ? 1.0 : 2.0;
        for (std::int64_t n = 0; n < fftSize; ++n) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / fftSize);
            const double a = 2.0 * std::numbers::pi * f * n / fftSize;
            inverse[static_cast<std::size_t>(f * fftSize + n)] = static_cast<float>(weight * w * std::cos(a) / fftSize);
            // The minus sign comes from the real part of (re + i·im) · e^(ia), which is re · cos a
            // - im · sin a. Real rows precede imaginary ones, matching the concatenation below.
            inverse[static_cast<std::size_t>((bins + f) * fftSize + n)] = static_cast<float>(-weight * w * std::sin(a) / fftSize);
        }
    }
    const Var idft = b.floatWeight("istft_basis", {2 * bins, 1, fftSize}, inverse);
    const Var frames2 = b.concat("istft_in", {real, imag}, 1);
    // The stride adds overlapping frames together, and the trimming mirrors the padding of the
    // forward transform: (48000 - 1) * 5 + 20 - 15 = 240000 samples.
    const Var audio = b.convTranspose("istft", frames2, idft, nullptr, Window{{hop}, {1}, {8, 7}, 1});
    // Undoes the window gain. A squared Hann window at a hop of a quarter of its length sums to
    // 1.5 where four frames overlap, hence 2/3. Another hop or window needs another factor.
    b.output(b.toFloat32("audio", b.scaled("audio_gain", audio, 2.0 / 3.0)), "Float32");
    b.finish();
}

}  // namespace

void writeKokoroClass(const std::filesystem::path& folder, const GeneratorOptions& options) {
    // One generator, seeded once, is passed by reference through the four writers in turn, so no
    // writer starts again from the seed.
    Random random(options.seed);
    writeTextEncoder(folder, random, options.precision);
    writeProsody(folder, random, options.precision);
    writeF0Energy(folder, random, options.precision);
    writeDecoder(folder, random, options.precision);
    const std::string frameCount = std::to_string(frames);
    // Names, types and shapes here repeat the b.input calls of each writer and must be changed
    // together with them. The token count and lengths in the descriptions, and the 10.0 seconds,
    // are written out by hand and do not follow the constants.
    writeProgramsFile(
        folder, "kokoro",
        {{"KokoroTextEncoder", {{"input_ids", "int32", {1, tokens}, "tokens:" + std::to_string(vocabulary)}}, "ALBERT (12 shared layers) and text encoder, 160 tokens"},
         {"KokoroProsody", {{"d_en", "fp32", {1, 512, tokens}, "normal"}, {"style", "fp32", {1, styleWidth}, "normal"}}, "duration predictor, four BiLSTMs"},
         {"KokoroF0Energy", {{"en", "fp32", {1, 640, frames}, "normal"}, {"style", "fp32", {1, styleWidth}, "normal"}}, "F0 and energy over " + frameCount + " frames"},
         {"KokoroDecoder",
          {{"asr", "fp32", {1, 512, frames}, "normal"}, {"f0", "fp32", {1, 1, 2 * frames}, "grid:80:250:1.25"},
           {"energy", "fp32", {1, 1, 2 * frames}, "normal"}, {"style", "fp32", {1, styleWidth}, "normal"}},
          "iSTFTNet decoder, 10 s of 24 kHz audio"}},
        {{"audioSeconds", 10.0}});
}

}  // namespace fullsize
