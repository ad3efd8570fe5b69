// The offline diarizer's model set at full size, with the pipeline's interfaces (the names and
// shapes OfflineDiarizerModels binds):
//   "Segmentation": audio [n, 1, 160000] (n = 1 … 32) → segments [n, 589, 7] — a SincNet front
//                   end (80 learnt filters of 251 samples at stride 10, two convolutions, max
//                   pooling, instance norms), four BiLSTM layers of 128 per direction, three
//                   linear layers and the powerset log-probabilities;
//   "FBank":        audio [1, 1, 160000] → fbank_features [1, 998, 80] (25 ms frames every
//                   10 ms, 80 log-mel bands, mean removed);
//   "Embedding":    fbank_features [1, 998, 80] + weights [1, 589] → embedding [1, 256] — a
//                   ResNet-34 (32 … 256 channels, 3-4-6-3 blocks) over the 2-D filter banks,
//                   statistics pooling under the frame weights and a 256-wide projection;
//   "PldaRho":      embedding [n, 256] → rho [n, 128];
//   "plda-parameters.json".
// Random weights carry no speakers, so the segmentation's output is the amplitude code of the
// test fixtures (TinyOfflineDiarizerBundles.hpp: level 0.2 is speaker 0, 0.4 speaker 1, 0.6
// speaker 2) plus the network's log-probabilities times zero: the whole network runs and the
// pipeline still finds turns to embed.

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "Families.hpp"

namespace fullsize {
namespace {

using milbundle::Bundle;
using milbundle::Random;
using milbundle::Shape;
using milbundle::Var;
using milbundle::Window;

// The segmentation network's own arithmetic has to arrive at 589: 160000 samples give 15975 steps
// after the 251-wide filters at stride 10, then 5325 after pooling, 5321 and 1773 after the first
// convolution, 1769 and 589 after the second. Changing a kernel, stride or pool size there breaks
// the final add with the coded scores.
constexpr std::int64_t windowSamples = 160000, segmentFrames = 589, classes = 7;
// 998 is (160000 − 400) / 160 + 1 with the division rounded down: 400-sample frames at a hop of
// 160, with no padding at the ends.
constexpr std::int64_t fbankFrames = 998, melBands = 80;

Window valid() { return Window{}; }
Window strided(std::int64_t stride) { return Window{{stride}, {1}, {0, 0}, 1}; }

void writeSegmentation(const std::filesystem::path& folder, Random& random, const std::string& precision) {
    Bundle b(folder, "Segmentation", random);
    b.setFloatType(precision);
    // The batch is flexible from 1 to 32, while the channel and sample dimensions are pinned by
    // ranges whose two ends are equal.
    const Var audio = b.input("audio", {-1, 1, windowSamples}, "fp32", "Float32", {{1, 32}, {1, 1}, {windowSamples, windowSamples}});
    // The amplitude code: class k of frame f scores −|5 × level − k|.
    const Var head = b.op("head", "slice_by_index", {-1, 1, 159030},
                          "begin = " + milbundle::ints({0, 0, 0}) + ", end = " + milbundle::ints({0, 1, 159030}) +
                              ", end_mask = tensor<bool, [3]>([true, false, false]), x = audio",
                          "fp32");
    // The 159030 samples kept are 589 × 270, so each output frame averages the magnitude of its
    // own 270 samples; the last 970 samples of the window do not reach the code. The op texts name
    // their inputs literally (x = audio, x = level), so an op cannot be renamed without changing
    // the text that refers to it.
    const Var level = b.op("level", "reduce_mean", {-1, segmentFrames, 1},
                           "axes = " + milbundle::ints({2}) + ", keep_dims = bool(true), x = " +
                               b.op("magnitude", "abs", {-1, segmentFrames, 270}, "x = " + b.reshape("blocks", head, {-1, segmentFrames, 270}).name, "fp32").name,
                           "fp32");
    std::vector<float> ramp(classes);
    for (std::int64_t k = 0; k < classes; ++k) ramp[static_cast<std::size_t>(k)] = static_cast<float>(k);
    const Var classRamp = b.floatWeight("classes", {1, 1, classes}, ramp, false);
    // The hexadecimal constant is 5, which puts levels 0.2, 0.4 and 0.6 at 1, 2 and 3 on the class
    // ramp, and silence at 0.
    const Var band = b.op("band", "mul", level.shape, "x = level, y = fp32(0x1.4p+2)", "fp32");
    // Broadcasting [n, 589, 1] against [1, 1, 7] gives a score per class, highest where the ramp
    // equals the band. A level of 0.4 gives band 2 and the scores −2, −1, 0, −1, −2, −3, −4, so
    // class 2 wins.
    const Var coded = b.op("coded", "mul", {-1, segmentFrames, classes},
                           "x = " + b.op("distance", "abs", {-1, segmentFrames, classes}, "x = " + b.op("offset", "sub", {-1, segmentFrames, classes}, "x = band, y = " + classRamp.name, "fp32").name, "fp32").name +
                               ", y = fp32(-0x1p+0)",
                           "fp32");
    // The network.
    Var x = b.instanceNorm("wav_norm", b.toFloatType(audio), true);
    x = b.instanceNorm("sinc_norm", b.maxPool("sinc_pool", b.unary("sinc_abs", "abs", b.convLayer("sinc", x, 80, {251}, strided(10), false)), 3, 3), true);
    x = b.leakyRelu("sinc_act", x, 0.01);
    for (int c = 1; c <= 2; ++c) {
        const std::string p = "conv" + std::to_string(c);
        x = b.leakyRelu(p + "_act", b.instanceNorm(p + "_norm", b.maxPool(p + "_pool", b.convLayer(p, x, 60, {5}, valid()), 3, 3), true), 0.01);
    }
    // The recurrent layers run over the first axis, so time is moved ahead of the batch.
    Var sequence = b.transpose("time_major", x, {2, 0, 1});  // [589, n, 60]
    // Both directions are joined, so each layer hands 256 features to the next.
    for (int l = 0; l < 4; ++l) sequence = b.lstm("lstm" + std::to_string(l), sequence, 128, true);
    Var h = b.transpose("batch_major", sequence, {1, 0, 2});  // [n, 589, 256]
    h = b.leakyRelu("fc1_act", b.dense("fc1", h, 128), 0.01);
    h = b.leakyRelu("fc2_act", b.dense("fc2", h, 128), 0.01);
    const Var probabilities = b.softmax("probabilities", b.dense("classifier", h, classes));
    // The epsilon keeps the logarithm finite: a probability that rounds to 0 gives about −13.8
    // instead of minus infinity. That matters for the next step, since infinity times zero is NaN
    // and would spoil the coded scores.
    const Var learned = b.toFloat32("learned", b.op("log_probabilities", "log", probabilities.shape, "epsilon = " + b.fp(1e-6) + ", x = " + probabilities.name));
    const Var muted = b.op("muted", "mul", learned.shape, "x = learned, y = fp32(0x0p+0)", "fp32");
    // Adding the zeroed branch leaves the coded values as they are but makes the output depend on
    // the whole network.
    b.output(b.op("segments", "add", coded.shape, "x = coded, y = muted", "fp32"), "Float32");
    b.finish();
}

// Slaney mel scale.
double hzToMel(double hz) { return hz < 1000.0 ? hz / (200.0 / 3.0) : 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0); }
// Inverse of hzToMel. The linear and logarithmic pieces meet at 1000 Hz, which is 15 mel, so the
// two functions must keep the same break point and constants.
double melToHz(double mel) { return mel < 15.0 ? mel * (200.0 / 3.0) : 1000.0 * std::exp((std::log(6.4) / 27.0) * (mel - 15.0)); }

void writeFBank(const std::filesystem::path& folder, Random& random, const std::string& precision) {
    Bundle b(folder, "FBank", random);
    b.setFloatType(precision);
    const Var audio = b.toFloatType(b.input("audio", {1, 1, windowSamples}, "fp32", "Float32"));
    constexpr std::int64_t fft = 512, window = 400, bins = fft / 2 + 1;
    // The Fourier transform is written as convolution kernels: 257 cosine rows followed by 257
    // sine rows, each 400 samples long.
    std::vector<float> basis(static_cast<std::size_t>(2 * bins * window));
    for (std::int64_t k = 0; k < bins; ++k) {
        for (std::int64_t n = 0; n < window; ++n) {
            const double w = std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (window - 1)), 0.85);  // Povey's window
            // The angle is divided by 512, not 400: the frame counts as padded with zeros to the
            // transform length, and the zero terms are left out of the kernel.
            const double angle = 2.0 * std::numbers::pi * k * n / fft;
            basis[static_cast<std::size_t>(k * window + n)] = static_cast<float>(w * std::cos(angle));
            basis[static_cast<std::size_t>((bins + k) * window + n)] = static_cast<float>(-w * std::sin(angle));
        }
    }
    const Var dft = b.floatWeight("dft", {2 * bins, 1, window}, basis);
    // One convolution does the framing, windowing and transform together; its stride is the hop
    // between frames.
    const Var spectrum = b.conv("spectrum", audio, dft, nullptr, strided(160));  // [1, 514, 998]
    const Var re = b.slice("re", spectrum, {0, 0, 0}, {1, bins, fbankFrames});
    const Var im = b.slice("im", spectrum, {0, bins, 0}, {1, 2 * bins, fbankFrames});
    // Squaring drops the sign of the imaginary part, so the minus in the sine rows does not affect
    // the result.
    const Var power = b.binary("power", "add", b.binary("re2", "mul", re, re), b.binary("im2", "mul", im, im));
    std::vector<float> bank(static_cast<std::size_t>(melBands * bins), 0.0f);
    const double low = hzToMel(20.0), high = hzToMel(8000.0);
    for (std::int64_t m = 0; m < melBands; ++m) {
        // The 80 bands share 82 points spaced evenly in mel, and band m spans points m to m + 2,
        // so neighbouring triangles overlap. Below 1000 Hz the points lie about 37 Hz apart, so
        // even the narrowest triangle, some 74 Hz wide, covers at least two bins of 31.25 Hz.
        const double lo = melToHz(low + (high - low) * m / (melBands + 1)), mid = melToHz(low + (high - low) * (m + 1) / (melBands + 1)),
                     hi = melToHz(low + (high - low) * (m + 2) / (melBands + 1));
        for (std::int64_t k = 0; k < bins; ++k) {
            const double hz = 8000.0 * k / (bins - 1);
            // The lower of the rising and falling slopes forms a triangle that peaks at 1 at the
            // middle frequency; outside it one slope is negative and is clipped to 0.
            bank[static_cast<std::size_t>(m * bins + k)] = static_cast<float>(std::max(0.0, std::min((hz - lo) / (mid - lo), (hi - hz) / (hi - mid))));
        }
    }
    const Var filterbank = b.floatWeight("filterbank", {1, melBands, bins}, bank);
    // The guard keeps the logarithm finite for digital silence, where the band power is 0.
    const Var mel = b.unary("log_mel", "log", b.shifted("mel_guarded", b.matmul("mel", filterbank, power), 1e-6));
    const Var frames = b.transpose("frames", mel, {0, 2, 1});  // [1, 998, 80]
    // After the transpose axis 1 is time, so each band loses its own mean over the window.
    const Var mean = b.reduce("mean", "reduce_mean", frames, {1}, true);
    b.output(b.toFloat32("fbank_features", b.binary("centred", "sub", frames, mean)), "Float32");
    b.finish();
}

// A residual block of two 3×3 convolutions (batch norm folded into their weights and biases).
Var basicBlock(Bundle& b, const std::string& p, const Var& x, std::int64_t channels, std::int64_t stride) {
    // With padding 1, stride 1 keeps the size and stride 2 halves it rounding up, so 499 becomes
    // 250. The unpadded 1×1 shortcut rounds the same way, which the addition below relies on.
    const Window first{{stride, stride}, {1, 1}, {1, 1, 1, 1}, 1}, same{{1, 1}, {1, 1}, {1, 1, 1, 1}, 1};
    const Var h = b.unary(p + "_a1", "relu", b.convLayer(p + "_c1", x, channels, {3, 3}, first));
    const Var y = b.convLayer(p + "_c2", h, channels, {3, 3}, same);
    Var shortcut = x;
    // The input can be added directly only if its shape matches the block's output; a change of
    // stride or channel count needs the 1×1 projection.
    if (stride != 1 || x.dim(1) != channels) shortcut = b.convLayer(p + "_sc", x, channels, {1, 1}, Window{{stride, stride}, {1, 1}, {0, 0, 0, 0}, 1});
    return b.unary(p + "_out", "relu", b.binary(p + "_res", "add", y, shortcut));
}

void writeEmbedding(const std::filesystem::path& folder, Random& random, const std::string& precision) {
    Bundle b(folder, "Embedding", random);
    b.setFloatType(precision);
    const Var features = b.toFloatType(b.input("fbank_features", {1, fbankFrames, melBands}, "fp32", "Float32"));
    const Var weights = b.toFloatType(b.input("weights", {1, segmentFrames}, "fp32", "Float32"));
    // The filter banks become a one-channel image with bands as height and time as width.
    Var x = b.reshape("image", b.transpose("bands_first", features, {0, 2, 1}), {1, 1, melBands, fbankFrames});
    x = b.unary("stem_act", "relu", b.convLayer("stem", x, 32, {3, 3}, Window{{1, 1}, {1, 1}, {1, 1, 1, 1}, 1}));
    const std::int64_t channels[] = {32, 64, 128, 256}, blocks[] = {3, 4, 6, 3};
    for (int layer = 0; layer < 4; ++layer) {
        for (std::int64_t k = 0; k < blocks[layer]; ++k) {
            const std::string p = "layer" + std::to_string(layer + 1) + "_" + std::to_string(k);
            // The first block of layers 2 to 4 halves both axes: 80 bands go to 40, 20 and 10, and
            // 998 frames to 499, 250 and 125.
            x = basicBlock(b, p, x, channels[layer], k == 0 && layer > 0 ? 2 : 1);
        }
    }
    const std::int64_t bands = x.dim(2), time = x.dim(3);  // [1, 256, 10, 125]
    // Channels and bands merge into 2560 features per frame, so the statistics are taken over time
    // alone. The 256 must match the last entry of the channel table.
    const Var flat = b.reshape("flat", x, {1, 256 * bands, time});
    // The frame weights, taken nearest to each output frame.
    Shape nearest;
    // Integer division rounds down and keeps the index in range: of 125 frames, frame 1 takes
    // weight 4 and frame 124 takes weight 584, below the 589 there are.
    for (std::int64_t t = 0; t < time; ++t) nearest.push_back(t * segmentFrames / time);
    const Var picked = b.op("picked", "gather", {1, time}, "axis = int32(1), indices = " + milbundle::ints(nearest) + ", x = " + weights.name);
    const Var w = b.reshape("frame_weights", picked, {1, 1, time});
    // If the weights are all zero the divisor is still 1e-4, so mean and variance come out as 0
    // rather than NaN.
    const Var total = b.shifted("weight_total", b.reduce("weight_sum", "reduce_sum", w, {2}, true), 1e-4);
    const Var mean = b.binary("mean", "real_div", b.reduce("weighted_sum", "reduce_sum", b.binary("weighted", "mul", flat, w), {2}, true), total);
    const Var deviation = b.binary("deviation", "sub", flat, mean);
    const Var variance = b.binary("variance", "real_div",
                                  b.reduce("weighted_squares", "reduce_sum", b.binary("weighted_sq", "mul", b.binary("squared", "mul", deviation, deviation), w), {2}, true),
                                  total);
    // Guarded before the root, so a feature that is constant over time gives about 0.003.
    const Var spread = b.unary("spread", "sqrt", b.shifted("variance_guarded", variance, 1e-5));
    const Var statistics = b.reshape("statistics", b.concat("stats", {mean, spread}, 1), {1, 2 * 256 * bands});
    b.output(b.toFloat32("embedding", b.dense("projection", statistics, 256)), "Float32");
    b.finish();
}

// Takes no precision and does not set a float type, unlike the three writers above.
void writePldaRho(const std::filesystem::path& folder, Random& random) {
    Bundle b(folder, "PldaRho", random);
    const Var embedding = b.input("embedding", {-1, 256}, "fp32", "Float32", {{1, 32}, {256, 256}});
    // No activation stands between the three layers, so together they remain one linear step done
    // as separate products.
    const Var h = b.dense("h2", b.dense("h1", embedding, 256, false), 256, false);
    b.output(b.dense("rho", h, 128, false), "Float32");
    b.finish();
}

std::string base64(const std::vector<unsigned char>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Bytes missing from the last group count as zero bits, and the characters that would hold
        // nothing else become '=' below. The 512 bytes of psi leave 2 over after 170 full groups,
        // so their text ends in a single '='.
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                    (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? alphabet[group & 63] : '=';
    }
    return text;
}

}  // namespace

void writeDiarizerClass(const std::filesystem::path& folder, const GeneratorOptions& options) {
    // One generator is passed by reference through the four writers in turn, so their order is
    // part of what a seed produces: reordering them can change the weights.
    Random random(options.seed);
    writeSegmentation(folder, random, options.precision);
    writeFBank(folder, random, options.precision);
    writeEmbedding(folder, random, options.precision);
    writePldaRho(folder, random);
    std::vector<float> psi(128);
    // The values run from 0.5 to 127.5, so each is positive and distinct.
    for (std::size_t i = 0; i < psi.size(); ++i) psi[i] = static_cast<float>(i) + 0.5f;
    std::vector<unsigned char> bytes(psi.size() * sizeof(float));
    // The floats are copied as they lie in memory, so the encoded byte order is that of the
    // machine running the generator.
    std::memcpy(bytes.data(), psi.data(), bytes.size());
    std::ofstream(folder / "plda-parameters.json") << R"({"version": 1, "tensors": {"psi": {"dtype": "float32", "data_base64": ")"
                                                   << base64(bytes) << "\"}}}";
    // Input names and shapes here repeat those declared by the writers and must change with them.
    // The two flexible models are listed at 32, the top of their batch range.
    writeProgramsFile(folder, "diarizer",
                      {{"Segmentation", {{"audio", "fp32", {32, 1, windowSamples}, "speech"}}, "SincNet and 4 BiLSTM layers, a batch of 32 windows of 10 s"},
                       {"FBank", {{"audio", "fp32", {1, 1, windowSamples}, "speech"}}, "filter bank of one 10 s window"},
                       {"Embedding",
                        {{"fbank_features", "fp32", {1, fbankFrames, melBands}, "normal"}, {"weights", "fp32", {1, segmentFrames}, "uniform:0:1"}},
                        "ResNet-34 over 998 x 80 filter banks, weighted statistics pooling"},
                       {"PldaRho", {{"embedding", "fp32", {32, 256}, "normal"}}, "PLDA projection of 32 embeddings"}});
}

}  // namespace fullsize
