/*
 * Builds two Core ML test models as program text plus weights and saves each as a bundle through
 * BundleWriter. One is a small arithmetic model whose outputs can be worked out by hand, the other
 * a full-sized network with made-up weights. Both take the same three inputs, so they share the
 * signature text from stateInputs(). In each, the weights, inputs and outputs are registered with
 * the writer first, then the program that refers to them by name is handed over, and writing the
 * folder comes last. Names and shapes in the registrations and in the program text have to agree.
 */
#include "support/TinyVadBundles.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "support/BundleWriter.hpp"
#include "support/MilText.hpp"

namespace testsupport {

namespace {

using miltext::n;

// The parameter list of main for both programs. A change of name or shape here also needs a change
// in the input() calls of write and writePublishedShape, which declare the same three tensors to
// the writer.
std::string stateInputs() {
    return "tensor<fp32, [1, 4160]> audio_input, tensor<fp32, [1, 128]> hidden_state, tensor<fp32, [1, 128]> cell_state";
}

}  // namespace

// Splices the output names from the options into the declared outputs, the program body and the
// return list, so a renamed output stays consistent in all three. The names become identifiers in
// the program text, so they must be valid there and differ from its fixed names such as "chunk",
// "level" or "counted".
std::filesystem::path TinyVadBundles::write(const std::filesystem::path& folder, const TinyVadBundleOptions& options,
                                            const std::string& name) {
    const std::string& probability = options.probabilityName;
    const std::string& hidden = options.hiddenName;
    const std::string& cell = options.cellName;
    // Used as the declared width of the hidden output and as the end of the slice that cuts it
    // from 128 values, so it can't exceed 128. With 64, the model returns the first 64 counters.
    const std::int64_t hiddenSize = options.hiddenOutputSize;

    // Weights 1 to 64 rather than 0 to 63, so that the first context sample counts too. A context
    // that is zero except for 0.5 at index 2 gives 3 × 0.5 = 1.5; the same sample at index 3 gives
    // 2.
    std::vector<double> positionWeights(64);
    for (std::size_t j = 0; j < positionWeights.size(); ++j) positionWeights[j] = static_cast<double>(j + 1);

    BundleWriter writer;
    // The name is what the ${positions} placeholder in the program text refers to, and the shape
    // {1, 64} matches the constant declared there.
    writer.addWeight("positions", "fp32", {1, 64}, positionWeights);
    writer.input("audio_input", "Float32", {1, 4160})
        .input("hidden_state", "Float32", {1, 128})
        .input("cell_state", "Float32", {1, 128});
    // Leaving the probability out takes it from the declared outputs and from the return list
    // below; the body still computes it, but nothing hands it out.
    if (!options.withoutProbability) writer.output(probability, "Float32", {1, 1});
    writer.output(hidden, "Float32", {1, hiddenSize}).output(cell, "Float32", {1, 128});

    // Same order as the declared outputs. Without the probability, the default names give
    // "new_hidden_state, new_cell_state", with no leading comma.
    const std::string returned = (options.withoutProbability ? "" : probability + ", ") + hidden + ", " + cell;
    // The chunk starts at sample 64, after the context. Taking abs before the mean keeps the two
    // halves of a wave from cancelling: samples alternating between 0.25 and −0.25 have level 0.25
    // and score 0.5, and from level 0.5 upwards minimum holds the score at 1. Multiplying the old
    // cell state by 0 keeps that input in use while finite values in it leave no trace; adding the
    // [1, 1] total then spreads it over all 128 places.
    writer.program(R"(program(1.0)
{
    func main<ios17>()" + stateInputs() + R"() {
            tensor<fp32, [1, 4096]> chunk = slice_by_index(begin = tensor<int32, [2]>([0, 64]), end = tensor<int32, [2]>([1, 4160]), x = audio_input)[name = string("chunk")];
            tensor<fp32, [1, 4096]> magnitude = abs(x = chunk)[name = string("magnitude")];
            tensor<fp32, [1, 1]> level = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = magnitude)[name = string("level")];
            tensor<fp32, [1, 1]> doubled = mul(x = level, y = fp32(2))[name = string("doubled")];
            tensor<fp32, [1, 1]> )" + probability + R"( = minimum(x = doubled, y = fp32(1))[name = string("probability")];
            tensor<fp32, [1, 128]> counted = add(x = hidden_state, y = fp32(1))[name = string("counted")];
            tensor<fp32, [1, )" + n(hiddenSize) + "]> " + hidden + R"( = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, )" + n(hiddenSize) + R"(]), x = counted)[name = string("hidden")];
            tensor<fp32, [1, 64]> context = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 64]), x = audio_input)[name = string("context")];
            tensor<fp32, [1, 64]> positions = const()[name = string("positions"), val = ${positions}];
            tensor<fp32, [1, 64]> weighted = mul(x = context, y = positions)[name = string("weighted")];
            tensor<fp32, [1, 1]> total = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = weighted)[name = string("total")];
            tensor<fp32, [1, 128]> cleared = mul(x = cell_state, y = fp32(0))[name = string("cleared")];
            tensor<fp32, [1, 128]> )" + cell + R"( = add(x = cleared, y = total)[name = string("cell")];
    } -> ()" + returned + R"();
}
)");
    // Creates missing parent folders as well and accepts a folder that is already there, so
    // several bundles can be written side by side.
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

// Takes no options: its output names are fixed to the defaults of TinyVadBundleOptions. Data runs
// from the samples through the spectrum, four convolutions, a mean over time and the LSTM to a
// single probability.
std::filesystem::path TinyVadBundles::writePublishedShape(const std::filesystem::path& folder, const std::string& name) {
    // STFT as a convolution: 129 cosine and 129 sine filters of a Hann-windowed 256-sample frame.
    constexpr int frame = 256, bins = 129;
    // One row of 256 values per filter: rows 0 to 128 hold the cosines, rows 129 to 257 the sines
    // of the same bins. The program relies on this order when it cuts the convolution's 258
    // channels at 129 into real and imaginary parts.
    std::vector<double> basis(2 * bins * frame);
    for (int k = 0; k < bins; ++k) {
        for (int t = 0; t < frame; ++t) {
            // Divides by the frame length, not by one less, which gives the periodic form of the
            // window: 0 at t = 0, 1 at t = 128, and a last value at t = 255 that is not quite 0.
            const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / frame);
            const double angle = 2 * std::numbers::pi * k * t / frame;
            basis[static_cast<std::size_t>(k * frame + t)] = window * std::cos(angle);
            // The minus sign follows the Fourier transform's e^(−iθ). The magnitude squares this
            // part, so the sign doesn't show in the result.
            basis[static_cast<std::size_t>((bins + k) * frame + t)] = -window * std::sin(angle);
        }
    }
    BundleWriter writer;
    // Convolution weights are laid out as output channels, input channels, kernel length: 258
    // filters over one channel of signal, 256 samples each.
    writer.addWeight("basis", "fp32", {2 * bins, 1, frame}, basis);
    // The first argument has to be the product of the shape beside it, here 128 × 129 × 3 = 49,536
    // values. Each tensor passes a different second argument, 1 to 13.
    writer.addWeight("w1", "fp32", {128, bins, 3}, pseudoRandomWeights(128 * bins * 3, 1, 0.05));
    writer.addWeight("b1", "fp32", {128}, pseudoRandomWeights(128, 2, 0.1));
    writer.addWeight("w2", "fp32", {64, 128, 3}, pseudoRandomWeights(64 * 128 * 3, 3, 0.05));
    writer.addWeight("b2", "fp32", {64}, pseudoRandomWeights(64, 4, 0.1));
    writer.addWeight("w3", "fp32", {64, 64, 3}, pseudoRandomWeights(64 * 64 * 3, 5, 0.07));
    writer.addWeight("b3", "fp32", {64}, pseudoRandomWeights(64, 6, 0.1));
    writer.addWeight("w4", "fp32", {128, 64, 3}, pseudoRandomWeights(128 * 64 * 3, 7, 0.07));
    writer.addWeight("b4", "fp32", {128}, pseudoRandomWeights(128, 8, 0.1));
    // The 512 rows are 4 × 128: the LSTM operation expects the weights of its three gates and of
    // the cell candidate stacked in one matrix. The bias "lb" follows the same stacking.
    writer.addWeight("wih", "fp32", {512, 128}, pseudoRandomWeights(512 * 128, 9, 0.09));
    writer.addWeight("whh", "fp32", {512, 128}, pseudoRandomWeights(512 * 128, 10, 0.09));
    writer.addWeight("lb", "fp32", {512}, pseudoRandomWeights(512, 11, 0.1));
    writer.addWeight("hw", "fp32", {1, 128}, pseudoRandomWeights(128, 12, 0.2));
    writer.addWeight("hb", "fp32", {1}, pseudoRandomWeights(1, 13, 0.1));
    writer.input("audio_input", "Float32", {1, 4160})
        .input("hidden_state", "Float32", {1, 128})
        .input("cell_state", "Float32", {1, 128});
    writer.output("vad_output", "Float32", {1, 1})
        .output("new_hidden_state", "Float32", {1, 128})
        .output("new_cell_state", "Float32", {1, 128});

    // Emits two operations, the convolution and its relu, whose result carries the name with an
    // "r" added. The next layer has to read that one: "e2" takes "e1r" and defines "e2" and "e2r".
    // The caller supplies the output shape, which must fit the "same" padding, where the length is
    // divided by the stride and rounded up.
    const auto conv = [](const std::string& out, const std::string& shape, const std::string& weight,
                         const std::string& bias, int stride, const std::string& x) {
        return "tensor<fp32, " + shape + "> " + out + " = conv(bias = " + bias + R"(, pad_type = string("same"), strides = tensor<int32, [1]>([)" +
               std::to_string(stride) + "]), weight = " + weight + ", x = " + x + ")[name = string(\"" + out + "\")];\n" +
               "            tensor<fp32, " + shape + "> " + out + "r = relu(x = " + out + ")[name = string(\"" + out +
               "r\")];\n";
    };
    // The STFT uses no padding, so 4160 samples give (4160 − 256) / 128 = 30.5, rounded down to
    // 30, plus 1 = 31 frames. The strides 1, 2, 2, 1 then take the length from 31 to 31, 16, 8 and
    // 8. The mean over those 8 steps leaves one vector of 128 values, so the LSTM runs a single
    // step per call, and the recurrence lives in the states the caller feeds back in.
    writer.program(R"(program(1.0)
{
    func main<ios17>()" + stateInputs() + R"() {
            tensor<fp32, [258, 1, 256]> basis = const()[name = string("basis"), val = ${basis}];
            tensor<fp32, [128, 129, 3]> w1 = const()[name = string("w1"), val = ${w1}];
            tensor<fp32, [128]> b1 = const()[name = string("b1"), val = ${b1}];
            tensor<fp32, [64, 128, 3]> w2 = const()[name = string("w2"), val = ${w2}];
            tensor<fp32, [64]> b2 = const()[name = string("b2"), val = ${b2}];
            tensor<fp32, [64, 64, 3]> w3 = const()[name = string("w3"), val = ${w3}];
            tensor<fp32, [64]> b3 = const()[name = string("b3"), val = ${b3}];
            tensor<fp32, [128, 64, 3]> w4 = const()[name = string("w4"), val = ${w4}];
            tensor<fp32, [128]> b4 = const()[name = string("b4"), val = ${b4}];
            tensor<fp32, [512, 128]> wih = const()[name = string("wih"), val = ${wih}];
            tensor<fp32, [512, 128]> whh = const()[name = string("whh"), val = ${whh}];
            tensor<fp32, [512]> lb = const()[name = string("lb"), val = ${lb}];
            tensor<fp32, [1, 128]> hw = const()[name = string("hw"), val = ${hw}];
            tensor<fp32, [1]> hb = const()[name = string("hb"), val = ${hb}];
            tensor<fp32, [1, 1, 4160]> signal = reshape(shape = tensor<int32, [3]>([1, 1, 4160]), x = audio_input)[name = string("signal")];
            tensor<fp32, [1, 258, 31]> spectrum = conv(pad_type = string("valid"), strides = tensor<int32, [1]>([128]), weight = basis, x = signal)[name = string("stft")];
            tensor<fp32, [1, 129, 31]> re = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 129, 31]), x = spectrum)[name = string("re")];
            tensor<fp32, [1, 129, 31]> im = slice_by_index(begin = tensor<int32, [3]>([0, 129, 0]), end = tensor<int32, [3]>([1, 258, 31]), x = spectrum)[name = string("im")];
            tensor<fp32, [1, 129, 31]> re2 = mul(x = re, y = re)[name = string("re2")];
            tensor<fp32, [1, 129, 31]> im2 = mul(x = im, y = im)[name = string("im2")];
            tensor<fp32, [1, 129, 31]> power = add(x = re2, y = im2)[name = string("power")];
            tensor<fp32, [1, 129, 31]> magnitude = sqrt(x = power)[name = string("magnitude")];
            )" + conv("e1", "[1, 128, 31]", "w1", "b1", 1, "magnitude") + "            " +
                   conv("e2", "[1, 64, 16]", "w2", "b2", 2, "e1r") + "            " +
                   conv("e3", "[1, 64, 8]", "w3", "b3", 2, "e2r") + "            " +
                   conv("e4", "[1, 128, 8]", "w4", "b4", 1, "e3r") + R"(
            tensor<fp32, [1, 128]> pooled = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(false), x = e4r)[name = string("pooled")];
            tensor<fp32, [1, 1, 128]> step = reshape(shape = tensor<int32, [3]>([1, 1, 128]), x = pooled)[name = string("step")];
            tensor<fp32, [1, 1, 128]> sequence, tensor<fp32, [1, 128]> new_hidden_state, tensor<fp32, [1, 128]> new_cell_state = lstm(activation = string("tanh"), bias = lb, cell_activation = string("tanh"), direction = string("forward"), initial_c = cell_state, initial_h = hidden_state, output_sequence = bool(false), recurrent_activation = string("sigmoid"), weight_hh = whh, weight_ih = wih, x = step)[name = string("lstm")];
            tensor<fp32, [1, 128]> active = relu(x = new_hidden_state)[name = string("active")];
            tensor<fp32, [1, 1]> logit = linear(bias = hb, weight = hw, x = active)[name = string("logit")];
            tensor<fp32, [1, 1]> vad_output = sigmoid(x = logit)[name = string("vad_output")];
    } -> (vad_output, new_hidden_state, new_cell_state);
}
)");
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

}  // namespace testsupport
