/*
 * Writes a tiny transducer whose tokens are sine tones, and makes the matching audio. Each token
 * owns one mel band: encode plays a tone at the centre of that band, the encoder averages the mel
 * over time and scores tokens by their bands, and the joint adds the decoder's penalty and takes
 * the best id. Encoder and decoder outputs therefore have one unit per vocabulary id, which lets
 * the joint simply add them. toneBand links the audio to the encoder weights, so both sides change
 * together when it does.
 */
#include "support/TinyUnifiedBundles.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include <nlohmann/json.hpp>

#include "support/BundleWriter.hpp"

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using Options = TinyUnifiedBundleOptions;
using Shape = std::vector<std::int64_t>;

// One score per id, with the blank as the last one. Encoder, decoder and joint all use this as
// their channel count.
constexpr std::int64_t width = TinyUnifiedBundles::blank + 1;
constexpr std::int64_t bands = 128;
// The blank's constant score. A token wins only if the average mel value in its band is above 2,
// so raising this makes quiet tones vanish and lowering it lets noise through as tokens.
constexpr double blankThreshold = 2.0;

std::string n(std::int64_t value) { return std::to_string(value); }

// Gives for example "[1, 128, 1501]", the form used for shapes in the program text.
std::string shapeText(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + n(shape[i]);
    return text + "]";
}

std::string tensor(const std::string& type, const Shape& shape) { return "tensor<" + type + ", " + shapeText(shape) + ">"; }

// Maps program type names to the names in the feature description. Anything other than fp16 and
// int32 is described as Float32.
std::string featureType(const std::string& type) {
    if (type == "fp16") return "Float16";
    if (type == "int32") return "Int32";
    return "Float32";
}

// Slaney mel scale, as the front end uses it.
double hzToMel(double hz) {
    constexpr double linear = 200.0 / 3.0;
    // Linear up to 1000 Hz, which is 15 mel, then logarithmic with 27 mel for each factor of 6.4,
    // so 6400 Hz is 42 mel.
    if (hz < 1000.0) return hz / linear;
    return 1000.0 / linear + std::log(hz / 1000.0) / (std::log(6.4) / 27.0);
}

// Inverse of hzToMel: 15 mel gives 1000 Hz and 42 mel gives 6400 Hz. Both branches meet at 15, so
// there is no jump.
double melToHz(double mel) {
    constexpr double linear = 200.0 / 3.0;
    const double breakMel = 1000.0 / linear;
    if (mel < breakMel) return mel * linear;
    return 1000.0 * std::exp((mel - breakMel) * (std::log(6.4) / 27.0));
}

// 128 triangular bands need 130 evenly spaced mel points, and band b peaks at point b + 1, hence
// the division by 129. Band 28 comes out near 678 Hz.
double bandCentreHz(std::int64_t band) {
    const double top = hzToMel(8000.0);
    return melToHz(top * static_cast<double>(band + 1) / static_cast<double>(bands + 1));
}

void writeEncoder(const fs::path& folder, const std::string& bundleName, std::int64_t melFrames, const Options& options) {
    // Output size of a pooling with kernel and stride 8 and no padding: 1501 mel frames give 1493
    // / 8 + 1 = 187. It must agree with the avg_pool in the program.
    const std::int64_t frames = (melFrames - 8) / 8 + 1;
    std::vector<double> weight(static_cast<std::size_t>(width * bands), 0.0);
    // Ids without a tone keep zero weights and a score of -100, far below the blank, so they do
    // not win.
    std::vector<double> bias(static_cast<std::size_t>(width), -100.0);
    for (std::int64_t k = 0; k < Options::tokens; ++k) {
        // Row k picks out a single band, so the score of token k is simply the averaged mel value
        // there. toneBand(k) must stay below 128 or the entry would land in the next row.
        weight[static_cast<std::size_t>(k * bands + TinyUnifiedBundles::toneBand(k))] = 1.0;
        bias[static_cast<std::size_t>(k)] = 0.0;
    }
    bias[static_cast<std::size_t>(TinyUnifiedBundles::blank)] = blankThreshold;
    const Shape mel{1, bands, melFrames};
    const Shape encoded{1, width, frames};

    BundleWriter writer;
    writer.addWeight("weight", "fp32", {width, bands}, weight);
    writer.addWeight("bias", "fp32", {width}, bias);
    writer.input("mel", "Float32", mel).input("mel_length", "Int32", {1});
    writer.output("encoder", featureType(options.encoderType), encoded);
    std::string outputs = "encoder";
    std::string lengthLine;
    // The description, the return list and the operation belong together; the variant without a
    // length leaves out all three. Otherwise 1501 mel frames report a length of 187.
    if (!options.encoderWithoutLength) {
        writer.output("encoder_length", "Int32", {1});
        outputs += ", encoder_length";
        lengthLine = "tensor<int32, [1]> encoder_length = floor_div(x = mel_length, y = int32(8))[name = "
                     "string(\"encoder_length\")];\n";
    }
    // Averages each group of 8 mel frames, turns the result so that bands come last, as linear
    // needs, scores each frame and turns it back to [1, width, frames]. The cast comes last, so
    // the scores are computed in 32 bits whatever the output type.
    writer.program(
        "program(1.0)\n{\n    func main<ios17>(" + tensor("fp32", mel) + " mel, tensor<int32, [1]> mel_length) {\n" +
        tensor("fp32", {1, bands, frames}) +
        " pooled = avg_pool(x = mel, kernel_sizes = tensor<int32, [1]>([8]), strides = tensor<int32, [1]>([8]), "
        "pad_type = string(\"valid\"), pad = tensor<int32, [2]>([0, 0]), ceil_mode = bool(false), "
        "exclude_padding_from_average = bool(false))[name = string(\"pooled\")];\n" +
        tensor("fp32", {1, frames, bands}) +
        " rows = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = pooled)[name = string(\"rows\")];\n" +
        tensor("fp32", {width, bands}) + " weight = const()[name = string(\"weight\"), val = ${weight}];\n" +
        tensor("fp32", {width}) + " bias = const()[name = string(\"bias\"), val = ${bias}];\n" +
        tensor("fp32", {1, frames, width}) +
        " scores = linear(x = rows, weight = weight, bias = bias)[name = string(\"scores\")];\n" +
        tensor("fp32", encoded) +
        " columns = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = scores)[name = string(\"columns\")];\n" +
        tensor(options.encoderType, encoded) + " encoder = cast(dtype = string(\"" + options.encoderType +
        "\"), x = columns)[name = string(\"encoder\")];\n" + lengthLine + "    } -> (" + outputs + ");\n}\n");
    writer.write(folder, bundleName);
}

// Compares the fed target with each slot and puts -1000 on the one that matches. A tone that
// scored 3 on its own then drops to -997, below the blank's 2, so a token held over several frames
// is reported once. The states only count the runs and repeat the target; they do not influence
// the decoder output.
void writeDecoder(const fs::path& folder) {
    const Shape state{2, 1, 640};
    std::vector<double> slots(static_cast<std::size_t>(width));
    for (std::int64_t i = 0; i < width; ++i) slots[static_cast<std::size_t>(i)] = static_cast<double>(i);
    // With its own index here, feeding the blank would pull its score down to -998 and a silent
    // frame would go to some token.
    slots.back() = -1;  // the blank is never suppressed
    BundleWriter writer;
    writer.addWeight("slots", "int32", {width}, slots);
    writer.input("targets", "Int32", {1, 1}).input("target_length", "Int32", {1});
    writer.input("h_in", "Float32", state).input("c_in", "Float32", state);
    writer.output("decoder", "Float32", {1, width, 1}).output("h_out", "Float32", state).output("c_out", "Float32", state);
    writer.program(
        "program(1.0)\n{\n    func main<ios17>(tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, " +
        tensor("fp32", state) + " h_in, " + tensor("fp32", state) + " c_in) {\n" + "tensor<int32, [" + n(width) +
        "]> slots = const()[name = string(\"slots\"), val = ${slots}];\n" + tensor("bool", {1, width}) +
        " same = equal(x = slots, y = targets)[name = string(\"same\")];\n" + tensor("fp32", {1, width}) +
        " hit = cast(dtype = string(\"fp32\"), x = same)[name = string(\"hit\")];\n" + tensor("fp32", {1, width}) +
        " penalty = mul(x = hit, y = fp32(-1000))[name = string(\"penalty\")];\n" + tensor("fp32", {1, width, 1}) +
        " decoder = reshape(shape = tensor<int32, [3]>([1, " + n(width) + ", 1]), x = penalty)[name = "
        "string(\"decoder\")];\n" +
        tensor("fp32", state) + " h_out = add(x = h_in, y = fp32(1))[name = string(\"h_out\")];\n" +
        "tensor<fp32, [1, 1]> fed = cast(dtype = string(\"fp32\"), x = targets)[name = string(\"fed\")];\n" +
        tensor("fp32", state) + " c_zero = mul(x = c_in, y = fp32(0))[name = string(\"c_zero\")];\n" +
        tensor("fp32", state) + " c_out = add(x = c_zero, y = fed)[name = string(\"c_out\")];\n" +
        "    } -> (decoder, h_out, c_out);\n}\n");
    writer.write(folder, "parakeet_unified_decoder");
}

void writeJoint(const fs::path& folder, const Options& options) {
    const Shape step{1, width, 1};
    BundleWriter writer;
    writer.input("encoder_step", "Float32", step).input("decoder_step", "Float32", step);
    std::string outputs;
    std::string lines = tensor("fp32", step) + " sum = add(x = encoder_step, y = decoder_step)[name = string(\"sum\")];\n";
    // Without token_id the raw sum becomes an output, so the model still returns something when
    // the probability is left out too.
    if (!options.jointWithoutTokenId) {
        writer.output("token_id", "Int32", {1, 1});
        outputs = "token_id";
        lines += "tensor<int32, [1, 1]> token_id = reduce_argmax(x = sum, axis = int32(1), keep_dims = bool(false))[name "
                 "= string(\"token_id\")];\n";
    } else {
        writer.output("sum", "Float32", step);
        outputs = "sum";
    }
    if (!options.jointWithoutProb) {
        writer.output("token_prob", "Float32", {1, 1});
        outputs += ", token_prob";
        // The maximum is used only for its shape: times zero plus 0.75 gives a constant, so the
        // probability says nothing about the score.
        lines += "tensor<fp32, [1, 1]> top = reduce_max(x = sum, axes = tensor<int32, [1]>([1]), keep_dims = "
                 "bool(false))[name = string(\"top\")];\n"
                 "tensor<fp32, [1, 1]> zero = mul(x = top, y = fp32(0))[name = string(\"zero\")];\n"
                 "tensor<fp32, [1, 1]> token_prob = add(x = zero, y = fp32(0.75))[name = string(\"token_prob\")];\n";
    }
    writer.program("program(1.0)\n{\n    func main<ios17>(" + tensor("fp32", step) + " encoder_step, " +
                   tensor("fp32", step) + " decoder_step) {\n" + lines + "    } -> (" + outputs + ");\n}\n");
    writer.write(folder, "parakeet_unified_joint_decision_single_step");
}

}  // namespace

// Tokens 0 to 15 use bands 28 to 118, which stays inside the 128 bands. The gap of six bands keeps
// the tones of neighbouring ids apart.
std::int64_t TinyUnifiedBundles::toneBand(std::int64_t token) { return 28 + 6 * token; }

void TinyUnifiedBundles::write(const fs::path& folder, const TinyUnifiedBundleOptions& options) {
    fs::create_directories(folder);
    writeDecoder(folder);
    writeJoint(folder, options);
    // Both full-window encoders have the same content and differ only in name.
    writeEncoder(folder, "parakeet_unified_encoder_int8", 1501, options);
    writeEncoder(folder, "parakeet_unified_encoder", 1501, options);
    // The four streaming geometries: window = (70 + chunk + right) × 8 mel frames + 1.
    const auto geometries = options.streamingEncoders ? std::vector<std::pair<int, int>>{{13, 13}, {7, 7}, {2, 2}, {7, 1}}
                                                      : std::vector<std::pair<int, int>>{};
    for (const auto& [chunk, right] : geometries) {
        const std::string suffix = "70_" + n(chunk) + "_" + n(right);
        // For 70, 13 and 13 this is 769 mel frames, which pool to 96 = 70 + 13 + 13 encoder
        // frames; the one extra mel frame falls outside the pooling.
        writeEncoder(folder, "parakeet_unified_encoder_streaming_" + suffix + "_int8", (70 + chunk + right) * 8 + 1,
                     options);
    }
    std::ofstream(folder / "vocab.json", std::ios::binary) << vocabularyJson(options.missingFromVocabulary);
}

std::string TinyUnifiedBundles::vocabularyJson(const std::set<std::int64_t>& missing) {
    // The ordered type keeps ids in numeric order, where the default one would sort "10" before
    // "2". Missing ids leave a gap and do not shift the others, and the blank has no entry.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (std::int64_t k = 0; k < TinyUnifiedBundleOptions::tokens; ++k) {
        if (!missing.contains(k)) json[n(k)] = "\u2581w" + n(k);
    }
    return json.dump();
}

std::vector<float> TinyUnifiedBundles::encode(const std::vector<std::optional<std::int64_t>>& frameTokens) {
    // A fixed noise floor about 20 dB under the tones: it hides what a tone leaks into the
    // bands of its neighbours, which the per-band normalisation would otherwise blow up.
    std::vector<float> samples(frameTokens.size() * static_cast<std::size_t>(frameSamples), 0.0f);
    // A fixed start value gives the same noise on each call, so equal scripts give equal samples.
    std::uint32_t state = 12345;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits are scaled to -1 up to just below 1, then to an amplitude of 0.05. The
        // unsigned state wraps at 2^32 by design.
        sample = 0.05f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    for (std::size_t f = 0; f < frameTokens.size(); ++f) {
        if (!frameTokens[f]) continue;
        const double hz = bandCentreHz(toneBand(*frameTokens[f]));
        // Raised-cosine edges: an abrupt start or stop would splash energy over every band.
        constexpr std::int64_t ramp = 160;
        for (std::int64_t i = 0; i < frameSamples; ++i) {
            const auto index = static_cast<std::int64_t>(f) * frameSamples + i;
            // Distance to the nearer end of the frame, zero at the first and last sample, so one
            // formula shapes both edges. The gain is 0 at distance 0, 0.5 at 80 and 1 from 160 on.
            const double edge = static_cast<double>(std::min(i, frameSamples - 1 - i));
            const double gain = edge >= ramp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / ramp);
            // Added on top of the noise. The peaks of 0.3 and 0.05 sum to 0.35, well inside the
            // range of -1 to 1.
            samples[static_cast<std::size_t>(index)] += static_cast<float>(
                0.3 * gain * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(index) / 16000.0));
        }
    }
    return samples;
}

TinyUnifiedBundles::Speech TinyUnifiedBundles::speech(double seconds, unsigned seed) {
    const auto frames = static_cast<std::size_t>(seconds * 16000.0) / static_cast<std::size_t>(frameSamples);
    std::mt19937 random(seed);
    std::vector<std::optional<std::int64_t>> script(frames);
    Speech speech;
    std::size_t frame = 12;  // a leading silence: the first windows hold a few frames only
    std::int64_t counter = 0;
    // Written as frame + 1 < frames because the values are unsigned: frames - 1 would wrap for
    // audio shorter than one frame.
    while (frame + 1 < frames) {
        const int phrase = std::uniform_int_distribution<int>(8, 20)(random);
        for (int i = 0; i < phrase && frame + 1 < frames; ++i, ++frame) {
            // A stride of 5 through the 16 ids: neighbours differ.
            const std::int64_t id = (counter++ * 5) % TinyUnifiedBundleOptions::tokens;
            // Script, ids and text grow together, so the expected result matches the audio. Tokens
            // fill neighbouring frames without silence between them, and the counter runs on
            // across phrases, so the first id after a pause also differs from the last one before
            // it.
            script[frame] = id;
            speech.ids.push_back(id);
            speech.text += (speech.text.empty() ? "w" : " w") + n(id);
        }
        frame += static_cast<std::size_t>(std::uniform_int_distribution<int>(3, 10)(random));
    }
    speech.samples = encode(script);
    // encode returns whole frames only; the remaining samples are filled with plain zeros, without
    // the noise floor.
    speech.samples.resize(static_cast<std::size_t>(seconds * 16000.0), 0.0f);
    return speech;
}

}  // namespace testsupport
