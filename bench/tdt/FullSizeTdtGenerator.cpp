// Writes a Parakeet TDT v3 model set of the published size with random weights:
//
//     tdt_fullsize_generator /tmp/tdt-fullsize [--layers 24] [--precision fp16] [--blank-bias 2.5] [--seed 1]
//
// gives /tmp/tdt-fullsize/parakeet-tdt-0.6b-v3-coreml/ with Preprocessor, Encoder, Decoder and
// JointDecisionv3 bundles (the recogniser's real interfaces), parakeet_vocab.json, and
// weights.json: where every encoder tensor sits in the encoder's weight file, so that the
// PyTorch twin (bench/tdt/torch_encoder.py) runs the same network on the same weights.
//
// Encoder matrices are int8 with one scale per output channel, widened by the runtime's
// constexpr_affine_dequantize; the prediction and joint networks are 16-bit floats. With
// `--precision fp16` (the default) the encoder, prediction and joint networks are written as
// converters write them for 16-bit hardware: float16 operations and weights, with casts at
// their float32 inputs and outputs;
// `--precision fp32` writes it in float32 throughout, for the exact comparison with PyTorch. The
// joint's blank logit gets `--blank-bias` so that random weights emit tokens at about the rate
// of speech instead of at every frame.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchArguments.hpp"
#include "FullSizeTdt.hpp"
#include "FastConformer.hpp"
#include "MilBundle.hpp"

namespace {

using namespace fullsizetdt;
using Shape = milbundle::Shape;
namespace fs = std::filesystem;

using milbundle::Bundle;
using milbundle::ints;
using milbundle::Random;
using milbundle::Var;

// Gives a literal typed fp32 whatever float type a bundle uses, so it suits the preprocessor, the
// one writer here that never calls setFloatType.
std::string fp(double value) { return milbundle::fp32(value); }


// Slaney mel scale, as librosa and the NeMo front end use it.
double hzToMel(double hz) {
    // The scale is linear up to 1000 Hz, where 1000 / (200 / 3) = 15 mel, and logarithmic above,
    // with 27 mel for each factor of 6.4. Both branches meet at 15, so 6400 Hz is 42 mel and 8000
    // Hz about 45.25.
    const double linear = hz / (200.0 / 3.0);
    return hz < 1000.0 ? linear : 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0);
}
// Exact inverse of hzToMel, with the switch at 15 mel instead of 1000 Hz. The constants in the two
// functions must change together, or the filterbank edges no longer end at 8000 Hz.
double melToHz(double mel) {
    return mel < 15.0 ? mel * (200.0 / 3.0) : 1000.0 * std::exp((std::log(6.4) / 27.0) * (mel - 15.0));
}

// audio_signal [1, 240000] → mel [1, 128, 1501]: pre-emphasis, centred 512-point STFT with a
// 400-sample Hann window (a strided convolution with the windowed Fourier basis), power,
// mel filterbank, log, per-band normalisation over the valid frames.
void writePreprocessor(const fs::path& folder, Random& random) {
    // Operations refer to earlier results by name inside the argument text ("x = x3", "weight =
    // dft"), so renaming a result means changing each string that mentions it. The float type is
    // not set here, so --precision has no effect on this bundle.
    Bundle b(folder, "Preprocessor", random);
    const Var audio = b.input("audio_signal", {1, windowSamples}, "fp32", "Float32");
    const Var length = b.input("audio_length", {1}, "int32", "Int32");
    const Var x = b.reshape("x3", audio, {1, 1, windowSamples});
    // Delays the signal by one sample: one zero goes in front and the last sample is cut off, so
    // prev[n] = x[n − 1] and prev[0] = 0. The first emphasised sample is therefore the first input
    // sample unchanged.
    const Var prev = b.slice("prev", b.op("shifted", "pad", {1, 1, windowSamples + 1},
                                          "constant_val = fp32(0x0p+0), mode = string(\"constant\"), pad = " +
                                              ints({0, 0, 0, 0, 1, 0}) + ", x = x3"),
                             {0, 0, 0}, {1, 1, windowSamples});
    const Var emphasised = b.binary("emphasised", "sub", x, b.scaled("prev97", prev, 0.97));
    // Padding of 256 zeros on both sides centres frame t on sample 160·t. The padded length of
    // 240512 gives (240512 − 512) / 160 + 1 = 1501 frames, which is melFrames.
    const Var centred = b.op("centred", "pad", {1, 1, windowSamples + fftSize},
                             "constant_val = fp32(0x0p+0), mode = string(\"constant\"), pad = " +
                                 ints({0, 0, 0, 0, fftSize / 2, fftSize / 2}) + ", x = emphasised");
    // Rows 0 to 256 hold the windowed cosines and rows 257 to 513 the negated sines, so one
    // convolution gives real and imaginary parts as two halves of its channels.
    std::vector<float> basis(static_cast<std::size_t>(2 * bins * fftSize));
    // Centres the 400-sample window in the 512-point frame: 56 coefficients at either end stay
    // zero. The same offset enters the angle, so the phase counts from the start of the frame, not
    // of the window.
    const std::int64_t offset = (fftSize - windowLength) / 2;
    for (std::int64_t k = 0; k < bins; ++k) {
        for (std::int64_t n = 0; n < windowLength; ++n) {
            // Dividing by 399 makes the Hann window symmetric, with zeros at both its first and
            // last sample. A periodic window would divide by 400 and give slightly different mel
            // values.
            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (windowLength - 1));
            const double angle = 2.0 * std::numbers::pi * k * (n + offset) / fftSize;
            basis[static_cast<std::size_t>(k * fftSize + n + offset)] = static_cast<float>(w * std::cos(angle));
            basis[static_cast<std::size_t>((bins + k) * fftSize + n + offset)] = static_cast<float>(-w * std::sin(angle));
        }
    }
    const Var dft = b.floatWeight("dft", {2 * bins, 1, fftSize}, basis);
    const Var zeroBias = b.floatWeight("dft_bias", {2 * bins}, std::vector<float>(2 * bins, 0.0f));
    const Var spectrum = b.op("spectrum", "conv", {1, 2 * bins, melFrames},
                              "bias = " + zeroBias.name + ", pad_type = string(\"valid\"), strides = " + ints({hop}) +
                                  ", weight = dft, x = centred");
    // The split at channel 257 must match the row order of the basis above.
    const Var re = b.slice("re", spectrum, {0, 0, 0}, {1, bins, melFrames});
    const Var im = b.slice("im", spectrum, {0, bins, 0}, {1, 2 * bins, melFrames});
    const Var power = b.binary("power", "add", b.binary("re2", "mul", re, re), b.binary("im2", "mul", im, im));
    // Row-major with one row of 257 bins per mel band, the layout that the [1, 128, 257] weight
    // and the matmul with the power spectrum expect.
    std::vector<float> bank(static_cast<std::size_t>(mels * bins), 0.0f);
    const double top = hzToMel(8000.0);
    std::vector<double> edges(static_cast<std::size_t>(mels + 2));
    // The 128 triangles need 130 edges, equally spaced in mel from 0 to 8000 Hz. Band m rises from
    // edge m to its peak at edge m + 1 and falls to zero at edge m + 2, so neighbouring bands
    // overlap by half.
    for (std::size_t k = 0; k < edges.size(); ++k) edges[k] = melToHz(top * static_cast<double>(k) / (mels + 1));
    for (std::int64_t m = 0; m < mels; ++m) {
        const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
        for (std::int64_t k = 0; k < bins; ++k) {
            // Bins are 8000 / 256 = 31.25 Hz apart. Band 0 spans about 0 to 46.8 Hz with its peak
            // near 23.4 Hz, so only bin 1 falls inside it, with a weight of about 0.66 before
            // scaling.
            const double hz = 8000.0 * k / (bins - 1);
            const double weight = std::max(0.0, std::min((hz - lo) / (mid - lo), (hi - hz) / (hi - mid)));
            // Scaling by 2 / (hi − lo) gives each triangle an area of one, so the wide bands at
            // high frequencies do not outweigh the narrow low ones.
            bank[static_cast<std::size_t>(m * bins + k)] = static_cast<float>(weight * 2.0 / (hi - lo));
        }
    }
    const Var filterbank = b.floatWeight("filterbank", {1, mels, bins}, bank);
    const Var melPower = b.op("mel_power", "matmul", {1, mels, melFrames},
                              "transpose_x = bool(false), transpose_y = bool(false), x = filterbank, y = power");
    // The added 2^-24 keeps the logarithm finite when a band has no power: digital silence becomes
    // about −16.64 instead of minus infinity.
    const Var logMel = b.unary("log_mel", "log", b.op("guarded", "add", melPower.shape, "x = mel_power, y = " + fp(0x1p-24)));
    // Valid frames: audio_length / 160 + 1, at most 1501.
    const Var frames = b.op("frames", "add", {1}, "x = " + b.op("hops", "floor_div", {1}, "x = audio_length, y = int32(160)", "int32").name +
                                                      ", y = int32(1)", "int32");
    // This count is also the model's second output, which the encoder takes as mel_length. One
    // second of audio, 16000 samples, gives 16000 / 160 + 1 = 101 frames.
    const Var melLength = b.op("mel_length", "minimum", {1}, "x = frames, y = int32(" + std::to_string(melFrames) + ")", "int32");
    const Var index = b.op("frame_index", "range_1d", {melFrames}, "end = int32(" + std::to_string(melFrames) + "), start = int32(0), step = int32(1)", "int32");
    // A mask of ones for frames below mel_length and zeros after it. It broadcasts over the bands
    // and keeps the padded end of a short window out of the statistics.
    const Var valid = b.op("valid", "cast", {melFrames}, "dtype = string(\"fp32\"), x = " +
                                                             b.op("inside", "less", {melFrames}, "x = frame_index, y = mel_length", "bool").name);
    const Var count = b.op("count", "cast", {1}, "dtype = string(\"fp32\"), x = mel_length");
    const Var masked = b.binary("masked", "mul", logMel, valid);
    const Var sum = b.op("sum", "reduce_sum", {1, mels, 1}, "axes = " + ints({-1}) + ", keep_dims = bool(true), x = masked");
    // Divides by the number of valid frames, not by 1501; otherwise the mean of a short recording
    // would be pulled towards zero.
    const Var mean = b.binary("mean", "real_div", sum, count);
    // The mask is applied again because subtracting the mean makes the padded frames nonzero. With
    // it they add nothing to the variance and come out as exactly 0 in the mel output.
    const Var centredMel = b.binary("centred_mel", "mul", b.binary("deviation", "sub", logMel, mean), valid);
    const Var squares = b.op("squares", "reduce_sum", {1, mels, 1}, "axes = " + ints({-1}) + ", keep_dims = bool(true), x = " +
                                                                        b.binary("squared", "mul", centredMel, centredMel).name);
    // Sample standard deviation: the sum of squares is divided by the valid frame count less one,
    // so 101 valid frames divide by 100.
    const Var spread = b.unary("spread", "sqrt", b.binary("variance", "real_div", squares, b.op("dof", "sub", {1}, "x = count, y = " + fp(1.0))));
    // The small constant keeps a band without any variation from dividing by zero; its deviations
    // of 0 stay 0.
    const Var mel = b.binary("mel", "real_div", centredMel, b.op("spread_guarded", "add", spread.shape, "x = spread, y = " + fp(1e-5)));
    b.output(mel, "Float32");
    b.output(melLength, "Int32");
    b.finish();
}

// Emits the encoder program into a bundle that the caller owns and keeps alive. The conformer is
// built from b, so b must stay declared before it, and the bundle's float type must be set before
// write() because write() chooses its casts by half().
struct EncoderWriter {
    Bundle& b;
    std::int64_t layers;
    milbundle::FastConformer conformer{b, {}, {}};

    void write() {
        const Var melInput = b.input("mel", {1, mels, melFrames}, "fp32", "Float32");
        // A float16 program casts its float32 input and output, as converters write it.
        const Var mel = b.half() ? b.op("mel16", "cast", melInput.shape, "dtype = string(\"fp16\"), x = mel") : melInput;
        b.input("mel_length", {1}, "int32", "Int32");
        // Each layer takes the previous layer's result and a prefix of its own ("l0", "l1", …),
        // which keeps the names of the repeated operations and weights apart.
        conformer.positionEncodings();
        Var x = conformer.subsampling(mel);
        for (std::int64_t l = 0; l < layers; ++l) x = conformer.layer("l" + std::to_string(l), x);
        // The layers work on [1, frames, width]; the output is [1, width, frames]. In both
        // precisions the final operation is the one named "encoder", so the output name does not
        // depend on --precision.
        const Var encoder = b.half() ? b.op("encoder", "cast", {1, width, encoderFrames},
                                            "dtype = string(\"fp32\"), x = " + b.transpose("encoder16", x, {0, 2, 1}).name, "fp32")
                                     : b.transpose("encoder", x, {0, 2, 1});
        // Three stride-2 convolutions with kernel 3 and padding 1: n → (n − 1) / 2 + 1.
        Var length{"mel_length", {1}, "int32"};
        // Applies in the graph the same arithmetic as halve() in the header, so the reported
        // length matches the frames the convolutions produce: 1501 → 751 → 376 → 188, and for one
        // second 101 → 51 → 26 → 13. The last step takes the output's name, encoder_length.
        for (int k = 0; k < 3; ++k) {
            const std::string s = std::to_string(k);
            const Var less = b.op("len_m" + s, "sub", {1}, "x = " + length.name + ", y = int32(1)", "int32");
            const Var half = b.op("len_h" + s, "floor_div", {1}, "x = " + less.name + ", y = int32(2)", "int32");
            length = b.op(k == 2 ? "encoder_length" : "len_" + s, "add", {1}, "x = " + half.name + ", y = int32(1)", "int32");
        }
        b.output(encoder, "Float32");
        b.output(length, "Int32");
        b.finish();
    }
};

// targets [1, 1] → decoder [1, 640, 1] and the two layers' h and c.
void writeDecoder(const fs::path& folder, Random& random, const std::string& precision) {
    // Writes one step of the prediction network: the caller passes a token with the previous h and
    // c and gets back the decoder vector and the new states to feed into the next step.
    Bundle b(folder, "Decoder", random);
    b.setFloatType(precision);
    const std::int64_t h = predictionWidth;
    b.input("targets", {1, 1}, "int32", "Int32");
    b.input("target_length", {1}, "int32", "Int32");
    const Var hInput = b.input("h_in", {predictionLayers, 1, h}, "fp32", "Float32");
    const Var cInput = b.input("c_in", {predictionLayers, 1, h}, "fp32", "Float32");
    // Both helpers do nothing in an fp32 bundle. toFloat32 then also ignores the name it is given,
    // so the value passed in must already carry the output's name.
    const auto toFloatType = [&](const Var& v) {
        return b.half() ? b.op(v.name + "16", "cast", v.shape, "dtype = string(\"fp16\"), x = " + v.name) : v;
    };
    const auto toFloat32 = [&](const std::string& name, const Var& v) {
        return b.half() ? b.op(name, "cast", v.shape, "dtype = string(\"fp32\"), x = " + v.name, "fp32") : v;
    };
    const Var hIn = toFloatType(hInput), cIn = toFloatType(cInput);
    // The table has 8193 rows, so the blank id 8192 is a valid target with an embedding of its
    // own.
    const Var table = b.randomWeight("embedding", {embeddingRows, h}, 0.5, 0.0, true);
    Var x = b.op("embedded", "gather", {1, 1, h}, "axis = int32(0), indices = targets, x = " + table.name);
    std::vector<Var> hs, cs;
    const double limit = 1.0 / std::sqrt(double(h));
    // Layer l starts from row l of h_in and c_in, reshaped from [1, 1, 640] to the [1, 640] that
    // lstm takes as initial state. Its output sequence becomes the input of the next layer through
    // x.
    for (std::int64_t l = 0; l < predictionLayers; ++l) {
        const std::string p = "lstm" + std::to_string(l);
        const Var h0 = b.reshape(p + "_h0", b.slice(p + "_hs", hIn, {l, 0, 0}, {l + 1, 1, h}), {1, h});
        const Var c0 = b.reshape(p + "_c0", b.slice(p + "_cs", cIn, {l, 0, 0}, {l + 1, 1, h}), {1, h});
        // An LSTM keeps its three gates and the cell input in one matrix, hence 4 · 640 = 2560
        // rows for the input weights, the recurrent weights and the bias alike.
        const Var wi = b.randomWeight(p + "_wih", {4 * h, h}, limit, 0.0, true);
        const Var wh = b.randomWeight(p + "_whh", {4 * h, h}, limit, 0.0, true);
        const Var bias = b.randomWeight(p + "_bias", {4 * h}, limit, 0.0, true);
        const std::string y = p + "_y", hn = p + "_hn", cn = p + "_cn";
        const std::string seq = "tensor<" + b.floatType() + ", [1, 1, " + std::to_string(h) + "]>",
                          st = "tensor<" + b.floatType() + ", [1, " + std::to_string(h) + "]>";
        // lstm has three outputs; written by hand.
        const std::string line = "            " + seq + " " + y + ", " + st + " " + hn + ", " + st + " " + cn +
                                 " = lstm(bias = " + bias.name + ", initial_c = " + c0.name + ", initial_h = " + h0.name +
                                 ", output_sequence = bool(true), weight_hh = " + wh.name + ", weight_ih = " + wi.name +
                                 ", x = " + x.name + ")[name = string(\"" + p + "\")];\n";
        // The raw text bypasses the helpers that return a Var, so the three results are described
        // by hand below. Their names, shapes and float type must agree with the declarations in
        // the line.
        b.raw(line);
        x = Var{y, {1, 1, h}, b.floatType()};
        hs.push_back(b.reshape(p + "_h3", Var{hn, {1, h}, b.floatType()}, {1, 1, h}));
        cs.push_back(b.reshape(p + "_c3", Var{cn, {1, h}, b.floatType()}, {1, 1, h}));
    }
    // In fp16 the inner results are called h_out16, c_out16 and decoder16 and the casts take the
    // public names. In fp32 there is no cast, so the empty suffix gives the public name to the
    // operation itself.
    const std::string suffix = b.half() ? "16" : "";
    // Stacks the states back into the [2, 1, 640] layout of h_in. Both layers are spelled out, so
    // another value of predictionLayers needs these two lines changed too.
    const Var hOut = toFloat32("h_out", b.op("h_out" + suffix, "concat", {predictionLayers, 1, h}, "axis = int32(0), interleave = bool(false), values = (" + hs[0].name + ", " + hs[1].name + ")"));
    const Var cOut = toFloat32("c_out", b.op("c_out" + suffix, "concat", {predictionLayers, 1, h}, "axis = int32(0), interleave = bool(false), values = (" + cs[0].name + ", " + cs[1].name + ")"));
    // Turns [sequence, batch, features] into [batch, features, sequence], which is [1, 640, 1],
    // the shape the joint network takes as decoder_step.
    const Var decoder = toFloat32("decoder", b.transpose("decoder" + suffix, x, {1, 2, 0}));
    b.output(decoder, "Float32");
    b.output(hOut, "Float32");
    b.output(cOut, "Float32");
    b.finish();
}

// encoder_step [1, 1024, 1] and decoder_step [1, 640, 1] → token_id, token_prob, duration.
void writeJoint(const fs::path& folder, Random& random, double blankBias, const std::string& precision) {
    // Writes the joint network: both inputs are projected to 640 values, added and passed through
    // relu, and one output layer scores tokens and durations together.
    Bundle b(folder, "JointDecisionv3", random);
    b.setFloatType(precision);
    const Var encInput = b.input("encoder_step", {1, width, 1}, "fp32", "Float32");
    const Var decInput = b.input("decoder_step", {1, predictionWidth, 1}, "fp32", "Float32");
    const auto toFloatType = [&](const Var& v) {
        return b.half() ? b.op(v.name + "16", "cast", v.shape, "dtype = string(\"fp16\"), x = " + v.name) : v;
    };
    const Var enc = toFloatType(encInput), dec = toFloatType(decInput);
    const std::int64_t j = predictionWidth;
    // The spread argument shrinks as the number of inputs to a row grows: sqrt(3 / 1024) is about
    // 0.054 for the encoder side and sqrt(3 / 640) about 0.068 for the other two matrices.
    const Var we = b.randomWeight("enc_w", {j, width}, std::sqrt(3.0 / width), 0.0, true);
    const Var be = b.randomWeight("enc_b", {j}, 0.02, 0.0, true);
    const Var wp = b.randomWeight("pred_w", {j, j}, std::sqrt(3.0 / j), 0.0, true);
    const Var bp = b.randomWeight("pred_b", {j}, 0.02, 0.0, true);
    // The linear operation works on the last axis, so the features are moved there first: [1,
    // 1024, 1] becomes [1, 1, 1024] and then [1, 1, 640]. The decoder side ends in the same shape,
    // which lets the two be added.
    const Var e = b.linear("enc_proj", b.transpose("enc_t", enc, {0, 2, 1}), we, &be);
    const Var p = b.linear("pred_proj", b.transpose("dec_t", dec, {0, 2, 1}), wp, &bp);
    const Var hidden = b.unary("hidden", "relu", b.binary("joined", "add", e, p));
    const Var wo = b.randomWeight("out_w", {jointOutputs, j}, std::sqrt(3.0 / j), 0.0, true);
    // The layout follows the logits: 0 to 8191 are the vocabulary pieces, 8192 is the blank and
    // 8193 to 8197 are the five duration classes.
    std::vector<float> bias(static_cast<std::size_t>(jointOutputs));
    for (float& v : bias) v = static_cast<float>(0.02 * random.uniform());
    // Adding B to a logit multiplies its odds against every other token by e^B, about 12 for the
    // default 2.5. A larger value makes more steps come out blank.
    bias[static_cast<std::size_t>(blankId)] += static_cast<float>(blankBias);
    bias[static_cast<std::size_t>(embeddingRows + 1)] += 1.0f;  // durations of one and two frames
    bias[static_cast<std::size_t>(embeddingRows + 2)] += 0.5f;  // dominate, as in speech
    const Var bo = b.floatWeight("out_b", {jointOutputs}, bias, true);
    const Var logits = b.linear("logits", hidden, wo, &bo);
    // Tokens and durations are two separate decisions, so they are split before the softmax;
    // token_prob is a share among the 8193 tokens alone.
    const Var tokens = b.slice("token_logits", logits, {0, 0, 0}, {1, 1, embeddingRows});
    const Var durationLogits = b.slice("duration_logits", logits, {0, 0, embeddingRows}, {1, 1, jointOutputs});
    const Var probs = b.op("probs", "softmax", tokens.shape, "axis = int32(-1), x = token_logits");
    // The blank takes part in the choice, so token_id can be 8192. The maximum below reads the
    // same probabilities, which makes token_prob the probability of the chosen token.
    const Var id = b.op("token_id", "reduce_argmax", {1, 1, 1}, "axis = int32(-1), keep_dims = bool(true), x = probs", "int32");
    const Var probHere = b.op(b.half() ? "token_prob16" : "token_prob", "reduce_max", {1, 1, 1},
                              "axes = " + ints({-1}) + ", keep_dims = bool(true), x = probs");
    const Var prob = b.half() ? b.op("token_prob", "cast", {1, 1, 1}, "dtype = string(\"fp32\"), x = token_prob16", "fp32") : probHere;
    // The index counts from the start of the duration slice, so it runs from 0 to 4 and the biased
    // entries 8194 and 8195 come out as 1 and 2. No softmax is needed, since it would not change
    // which entry is largest.
    const Var duration = b.op("duration", "reduce_argmax", {1, 1, 1}, "axis = int32(-1), keep_dims = bool(true), x = duration_logits", "int32");
    b.output(id, "Int32");
    b.output(prob, "Float32");
    b.output(duration, "Int32");
    b.finish();
}

// A piece's position in the array is its id, and the blank has no entry. Every third piece starts
// with the word-start mark U+2581, so ids 0 to 3 read ▁w0, s1, s2, ▁w3 and decoded text falls into
// words of several pieces.
void writeVocabulary(const fs::path& file) {
    nlohmann::ordered_json pieces = nlohmann::ordered_json::array();
    for (std::int64_t id = 0; id < blankId; ++id) pieces.push_back(id % 3 == 0 ? "\u2581w" + std::to_string(id) : "s" + std::to_string(id));
    std::ofstream(file) << pieces.dump();
}

}  // namespace

// A failure (a missing or damaged model set, say) ends the program with its message.
int main(int argc, char** argv) try {
    fs::path root;
    std::int64_t layers = defaultLayers;
    // The help texts below repeat the defaults 2.5 and 1 by hand, while the one for --layers is
    // built from its constant; change the value and the text together.
    double blankBias = 2.5;
    std::uint64_t seed = 1;
    std::string precision = "fp16";
    benchsupport::Arguments arguments("tdt_fullsize_generator",
                                      "Writes the full-size TDT model set with random weights and the real interfaces, "
                                      "for tdt_speed_bench.");
    arguments.positional("FOLDER", "receives parakeet-tdt-0.6b-v3-coreml/ (emptied first)", root);
    arguments.option("--layers", "N",
                     "FastConformer layers of the encoder (default " + std::to_string(defaultLayers) + ")", layers);
    arguments.option("--precision", "fp16|fp32",
                     "fp16 (the default): 16-bit operations and weights as converters write them; fp32 throughout",
                     benchsupport::oneOf({"fp16", "fp32"}, precision));
    arguments.option("--blank-bias", "B", "added to the joint's blank logit (default 2.5)", blankBias);
    arguments.option("--seed", "S", "seed of the random weights (default 1)", seed);
    // A value from parse() ends the program with that exit status; an empty result means that the
    // run goes on.
    if (const auto status = arguments.parse(argc, argv)) return *status;
    // Checked before anything is deleted, so a bad layer count leaves an existing model set
    // untouched.
    if (layers < 1) {
        std::fprintf(stderr, "tdt_fullsize_generator: --layers takes 1 or more\n");
        return 2;
    }
    const fs::path folder = root / editionFolder;
    // Removes only the edition's own folder, not the rest of the given root, so files of an
    // earlier run cannot mix with the new set.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // One generator goes by reference through all the writers, so whatever one of them draws
    // shifts the numbers the later ones get. The order of the calls is part of what a seed stands
    // for.
    Random random(seed);
    writePreprocessor(folder, random);
    std::cout << "Preprocessor written\n" << std::flush;
    {
        Bundle encoder(folder, "Encoder", random);
        // Must come before write(), which asks the bundle for its float type while it emits the
        // casts.
        encoder.setFloatType(precision);
        EncoderWriter writer{encoder, layers};
        writer.write();
        nlohmann::ordered_json manifest;
        manifest["layers"] = layers;
        manifest["precision"] = precision;
        manifest["weightFile"] = "Encoder.mlmodelc/weights/weight.bin";
        // Read after write(), when the encoder's tensors have been added to the bundle. The
        // weightFile path above is relative to the folder that holds weights.json.
        manifest["tensors"] = encoder.manifest();
        std::ofstream(folder / "weights.json") << manifest.dump(1);
    }
    std::cout << "Encoder written (" << layers << " layers, " << precision << " operations)\n" << std::flush;
    writeDecoder(folder, random, precision);
    writeJoint(folder, random, blankBias, precision);
    writeVocabulary(folder / "parakeet_vocab.json");
    std::cout << "Model set written to " << folder.string() << "\n";
    return 0;
} catch (const std::exception& error) {
    // Failures while writing end with status 1, whereas a rejected layer count returns 2. Files
    // finished before the exception stay on disk.
    std::fprintf(stderr, "tdt_fullsize_generator: %s\n", error.what());
    return 1;
}
