/*
 * Writes two kinds of segmentation and embedding bundles for diarization. The simple pair turns
 * loudness into a class or a vector by plain arithmetic, so expected results can be worked out by
 * hand. The realistic pair runs convolutions, LSTM layers and projections over generated weights,
 * so it has the workload of a network but no meaningful output. Both kinds declare the same
 * feature names and shapes, which lets one stand in for the other. Each method collects weights,
 * declarations and program text in a BundleWriter, creates the folder and returns what the
 * writer's write call gives back.
 */
#include "support/TinyDiarizerBundles.hpp"

#include <cstdint>
#include <vector>

#include "support/BundleWriter.hpp"

namespace testsupport {

// Each of the 589 output frames covers 270 samples, and 589 x 270 = 159,030, so the last 970
// samples of the input have no effect. A frame's mean absolute sample times 5 is compared with the
// value stored for each class, and the score is the negated distance. Scores are therefore at most
// 0, with the nearest class highest, and they are not probabilities.
std::filesystem::path TinyDiarizerBundles::writeSegmentation(const std::filesystem::path& folder,
                                                             const std::string& name) {
    BundleWriter writer;
    writer.addWeight("classes", "fp32", {1, 1, 7}, rampValues(7));
    writer.input("audio", "Float32", {1, 1, 160000}).output("segments", "Float32", {1, 589, 7});
    // A level of 0.4 becomes band 2, so a class whose stored value is 2 scores 0 and one whose
    // value is 3 scores -1. The [1, 589, 1] band broadcasts against the [1, 1, 7] classes to give
    // one score per frame and class.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1, 160000]> audio) {
            tensor<fp32, [1, 1, 159030]> head = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 159030]), x = audio)[name = string("head")];
            tensor<fp32, [1, 589, 270]> blocks = reshape(shape = tensor<int32, [3]>([1, 589, 270]), x = head)[name = string("blocks")];
            tensor<fp32, [1, 589, 270]> magnitude = abs(x = blocks)[name = string("magnitude")];
            tensor<fp32, [1, 589, 1]> level = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(true), x = magnitude)[name = string("level")];
            tensor<fp32, [1, 589, 1]> band = mul(x = level, y = fp32(5))[name = string("band")];
            tensor<fp32, [1, 1, 7]> classes = const()[name = string("classes"), val = ${classes}];
            tensor<fp32, [1, 589, 7]> offset = sub(x = band, y = classes)[name = string("offset")];
            tensor<fp32, [1, 589, 7]> distance = abs(x = offset)[name = string("distance")];
            tensor<fp32, [1, 589, 7]> segments = mul(x = distance, y = fp32(-1))[name = string("segments")];
    } -> (segments);
}
)");
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

// Handles three waveform and mask rows independently. Frame loudness is averaged over the masked
// frames, scaled by 5 and rounded to a band, and the embedding peaks where the stored position
// equals that band. Rounding gives slightly different levels the same vector: 0.40 and 0.42 scale
// to 2.0 and 2.1 and both become band 2. The mask really selects frames here, so loud audio
// outside it does not move the result.
std::filesystem::path TinyDiarizerBundles::writeEmbedding(const std::filesystem::path& folder, const std::string& name) {
    BundleWriter writer;
    writer.addWeight("positions", "fp32", {1, 256}, rampValues(256));
    writer.input("waveform", "Float32", {3, 160000})
        .input("mask", "Float32", {3, 589})
        .output("embedding", "Float32", {3, 256});
    // The divisor is held at 1 or more, so an empty mask gives 0 / 1 and band 0 where it would
    // otherwise divide by zero. The relu of 1 - distance leaves 1 at an exact match and 0 at any
    // distance of 1 or more; the last step scales that peak to 10.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [3, 160000]> waveform, tensor<fp32, [3, 589]> mask) {
            tensor<fp32, [3, 159030]> head = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([3, 159030]), x = waveform)[name = string("head")];
            tensor<fp32, [3, 589, 270]> blocks = reshape(shape = tensor<int32, [3]>([3, 589, 270]), x = head)[name = string("blocks")];
            tensor<fp32, [3, 589, 270]> magnitude = abs(x = blocks)[name = string("magnitude")];
            tensor<fp32, [3, 589]> level = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(false), x = magnitude)[name = string("level")];
            tensor<fp32, [3, 589]> weighted = mul(x = level, y = mask)[name = string("weighted")];
            tensor<fp32, [3, 1]> total = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = weighted)[name = string("total")];
            tensor<fp32, [3, 1]> count = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = mask)[name = string("count")];
            tensor<fp32, [3, 1]> divisor = maximum(x = count, y = fp32(1))[name = string("divisor")];
            tensor<fp32, [3, 1]> mean = real_div(x = total, y = divisor)[name = string("mean")];
            tensor<fp32, [3, 1]> scaled = mul(x = mean, y = fp32(5))[name = string("scaled")];
            tensor<fp32, [3, 1]> band = round(x = scaled)[name = string("band")];
            tensor<fp32, [1, 256]> positions = const()[name = string("positions"), val = ${positions}];
            tensor<fp32, [3, 256]> offset = sub(x = positions, y = band)[name = string("offset")];
            tensor<fp32, [3, 256]> distance = abs(x = offset)[name = string("distance")];
            tensor<fp32, [3, 256]> closeness = sub(x = fp32(1), y = distance)[name = string("closeness")];
            tensor<fp32, [3, 256]> tent = relu(x = closeness)[name = string("tent")];
            tensor<fp32, [3, 256]> embedding = mul(x = tent, y = fp32(10))[name = string("embedding")];
    } -> (embedding);
}
)");
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

// Stacks a strided filter bank, two convolutions with pooling, four bidirectional LSTM layers and
// three linear layers. Unlike writeSegmentation, it ends in a softmax, so the seven values of a
// frame are positive and sum to 1. The weight text, the LSTM text and the fixed operations are
// built separately and joined in the program call, with the constants first because the operations
// refer to them by name.
std::filesystem::path TinyDiarizerBundles::writeRealisticSegmentation(const std::filesystem::path& folder,
                                                                      const std::string& name) {
    BundleWriter writer;
    // constant returns program text that has to be spliced into the function body, whereas the
    // simple models use addWeight and declare the constant in the program themselves. The seeds
    // are fixed numbers and differ from one weight to the next.
    std::string constants = writer.constant("sinc", {80, 1, 251}, pseudoRandomWeights(80 * 251, 21, 0.06));
    constants += writer.constant("k1", {60, 80, 5}, pseudoRandomWeights(60 * 80 * 5, 22, 0.05));
    constants += writer.constant("k2", {60, 60, 5}, pseudoRandomWeights(60 * 60 * 5, 23, 0.06));
    std::string layers;
    // Layer 0 reads the 60 convolution channels; later layers read 256 values, 128 from each
    // direction of the layer before. The 512 rows of every weight are the four LSTM gates x 128
    // hidden units. Seeds advance by 10 per layer and each layer uses six, so layer 0 takes 30 to
    // 35 and layer 1 takes 40 to 45 without overlap.
    for (int layer = 0; layer < 4; ++layer) {
        const int in = layer == 0 ? 60 : 256;
        const std::string l = std::to_string(layer);
        const auto seed = static_cast<std::uint64_t>(30 + 10 * layer);
        const auto inputs = 512 * static_cast<std::size_t>(in);
        constants += writer.constant("wih" + l, {512, in}, pseudoRandomWeights(inputs, seed, 0.08));
        constants += writer.constant("whh" + l, {512, 128}, pseudoRandomWeights(512 * 128, seed + 1, 0.08));
        constants += writer.constant("b" + l, {512}, pseudoRandomWeights(512, seed + 2, 0.1));
        constants += writer.constant("wihb" + l, {512, in}, pseudoRandomWeights(inputs, seed + 3, 0.08));
        constants += writer.constant("whhb" + l, {512, 128}, pseudoRandomWeights(512 * 128, seed + 4, 0.08));
        constants += writer.constant("bb" + l, {512}, pseudoRandomWeights(512, seed + 5, 0.1));
        const std::string x = layer == 0 ? "sequence" : "h" + std::to_string(layer - 1);
        // The operation returns the whole sequence, the final hidden state and the final cell
        // state, so all three are given names, though only the sequence h is passed on. Time comes
        // first in its shape: 589 steps, batch 1, 256 values.
        layers += "            tensor<fp32, [589, 1, 256]> h" + l + ", tensor<fp32, [1, 256]> fh" + l +
                  ", tensor<fp32, [1, 256]> fc" + l + " = lstm(activation = string(\"tanh\"), bias = b" + l +
                  ", bias_back = bb" + l +
                  ", cell_activation = string(\"tanh\"), direction = string(\"bidirectional\"), initial_c = zeros, "
                  "initial_h = zeros, output_sequence = bool(true), recurrent_activation = string(\"sigmoid\"), "
                  "weight_hh = whh" + l + ", weight_hh_back = whhb" + l + ", weight_ih = wih" + l +
                  ", weight_ih_back = wihb" + l + ", x = " + x + ")[name = string(\"lstm" + l + "\")];\n";
    }
    constants += writer.constant("l1", {128, 256}, pseudoRandomWeights(128 * 256, 80, 0.08));
    constants += writer.constant("l2", {128, 128}, pseudoRandomWeights(128 * 128, 81, 0.1));
    constants += writer.constant("l3", {7, 128}, pseudoRandomWeights(7 * 128, 82, 0.1));
    // All four layers start from this one tensor, for hidden and cell state alike. Its 256 values
    // cover both directions.
    constants += writer.constant("zeros", {1, 256}, std::vector<double>(256, 0.0));
    writer.input("audio", "Float32", {1, 1, 160000}).output("segments", "Float32", {1, 589, 7});
    // Every pooling step divides the length by 3 and drops the remainder, which is how the frame
    // count reaches 589. The filter bank gives (160000 - 251) / 10 + 1 = 15975, pooling 5325, a
    // 5-wide convolution 5321, pooling 1773, convolution 1769 and pooling 589. A change to any
    // kernel, stride or input length means recomputing all the shapes written out below.
    const std::string pool = R"(ceil_mode = bool(false), kernel_sizes = tensor<int32, [1]>([3]), pad = tensor<int32, [2]>([0, 0]), pad_type = string("valid"), strides = tensor<int32, [1]>([3]))";
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1, 160000]> audio) {
)" + constants + R"(            tensor<fp32, [1, 80, 15975]> filtered = conv(pad_type = string("valid"), strides = tensor<int32, [1]>([10]), weight = sinc, x = audio)[name = string("sinc")];
            tensor<fp32, [1, 80, 15975]> rectified = abs(x = filtered)[name = string("rectified")];
            tensor<fp32, [1, 80, 5325]> p0 = max_pool()" + pool + R"(, x = rectified)[name = string("p0")];
            tensor<fp32, [1, 60, 5321]> c1 = conv(pad_type = string("valid"), weight = k1, x = p0)[name = string("c1")];
            tensor<fp32, [1, 60, 5321]> r1 = relu(x = c1)[name = string("r1")];
            tensor<fp32, [1, 60, 1773]> p1 = max_pool()" + pool + R"(, x = r1)[name = string("p1")];
            tensor<fp32, [1, 60, 1769]> c2 = conv(pad_type = string("valid"), weight = k2, x = p1)[name = string("c2")];
            tensor<fp32, [1, 60, 1769]> r2 = relu(x = c2)[name = string("r2")];
            tensor<fp32, [1, 60, 589]> p2 = max_pool()" + pool + R"(, x = r2)[name = string("p2")];
            tensor<fp32, [589, 1, 60]> sequence = transpose(perm = tensor<int32, [3]>([2, 0, 1]), x = p2)[name = string("sequence")];
)" + layers + R"(            tensor<fp32, [589, 256]> frames = reshape(shape = tensor<int32, [2]>([589, 256]), x = h3)[name = string("frames")];
            tensor<fp32, [589, 128]> d1 = linear(weight = l1, x = frames)[name = string("d1")];
            tensor<fp32, [589, 128]> a1 = relu(x = d1)[name = string("a1")];
            tensor<fp32, [589, 128]> d2 = linear(weight = l2, x = a1)[name = string("d2")];
            tensor<fp32, [589, 128]> a2 = relu(x = d2)[name = string("a2")];
            tensor<fp32, [589, 7]> d3 = linear(weight = l3, x = a2)[name = string("d3")];
            tensor<fp32, [589, 7]> scores = softmax(axis = int32(-1), x = d3)[name = string("scores")];
            tensor<fp32, [1, 589, 7]> segments = reshape(shape = tensor<int32, [3]>([1, 589, 7]), x = scores)[name = string("segments")];
    } -> (segments);
}
)");
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

// Computes log filter-bank energies, passes them through seven 3 x 3 convolutions, averages over
// bands and time, and projects to 256 values. The mask acts differently from writeEmbedding: its
// mean scales the whole pooled vector and does not choose which frames count. An all-zero mask
// therefore gives an all-zero embedding, as the projection declares no bias.
std::filesystem::path TinyDiarizerBundles::writeRealisticEmbedding(const std::filesystem::path& folder,
                                                                   const std::string& name) {
    BundleWriter writer;
    std::string constants = writer.constant("fbank", {80, 1, 400}, pseudoRandomWeights(80 * 400, 51, 0.05));
    struct Conv {
        const char* name;
        int in, out, stride;
        const char* inShape;
        const char* outShape;
    };
    // Each entry's input must match the output of the one before it. With "same" padding a stride
    // of 2 halves both axes, rounding up: 80 x 998 becomes 40 x 499, then 20 x 250, then 10 x 125.
    const Conv convs[] = {
        {"s1", 1, 32, 1, "[3, 1, 80, 998]", "[3, 32, 80, 998]"},
        {"s2a", 32, 64, 2, "[3, 32, 80, 998]", "[3, 64, 40, 499]"},
        {"s2b", 64, 64, 1, "[3, 64, 40, 499]", "[3, 64, 40, 499]"},
        {"s3a", 64, 128, 2, "[3, 64, 40, 499]", "[3, 128, 20, 250]"},
        {"s3b", 128, 128, 1, "[3, 128, 20, 250]", "[3, 128, 20, 250]"},
        {"s4a", 128, 256, 2, "[3, 128, 20, 250]", "[3, 256, 10, 125]"},
        {"s4b", 256, 256, 1, "[3, 256, 10, 125]", "[3, 256, 10, 125]"},
    };
    std::string body;
    std::string previous = "features";
    std::uint64_t seed = 60;
    for (const auto& c : convs) {
        const auto count = static_cast<std::size_t>(c.out * c.in * 9);
        // The last argument shrinks as the input channels grow, from 1/3 for s1 to 1/768 for s4b,
        // to offset the larger number of products summed for each output. The seven kernels use up
        // seeds 60 to 66, which stays clear of the projection's 70.
        constants += writer.constant(std::string("k") + c.name, {c.out, c.in, 3, 3}, pseudoRandomWeights(count, seed++, 1.0 / (3.0 * c.in)));
        const std::string n = c.name;
        body += std::string("            tensor<fp32, ") + c.outShape + "> " + n + " = conv(pad_type = string(\"same\"), strides = tensor<int32, [2]>([" +
                std::to_string(c.stride) + ", " + std::to_string(c.stride) + "]), weight = k" + n + ", x = " + previous +
                ")[name = string(\"" + n + "\")];\n" + "            tensor<fp32, " + c.outShape + "> " + n +
                "r = relu(x = " + n + ")[name = string(\"" + n + "r\")];\n";
        // The next convolution reads the relu result, named with a trailing r, and not the raw
        // convolution. After the loop this holds s4br, which the pooling step takes as its input.
        previous = n + "r";
    }
    constants += writer.constant("projection", {256, 256}, pseudoRandomWeights(256 * 256, 70, 0.06));
    writer.input("waveform", "Float32", {3, 160000})
        .input("mask", "Float32", {3, 589})
        .output("embedding", "Float32", {3, 256});
    // The 400-sample filters at stride 160 give 998 frames, since (160000 - 400) / 160 is 997 once
    // rounded down, plus 1. The epsilon in the logarithm keeps silent input, whose power is 0,
    // from producing minus infinity. The reshape to [3, 1, 80, 998] turns bands and time into the
    // two image axes that the convolutions work on.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [3, 160000]> waveform, tensor<fp32, [3, 589]> mask) {
)" + constants + R"(            tensor<fp32, [3, 1, 160000]> signal = reshape(shape = tensor<int32, [3]>([3, 1, 160000]), x = waveform)[name = string("signal")];
            tensor<fp32, [3, 80, 998]> bands = conv(pad_type = string("valid"), strides = tensor<int32, [1]>([160]), weight = fbank, x = signal)[name = string("bands")];
            tensor<fp32, [3, 80, 998]> power = square(x = bands)[name = string("power")];
            tensor<fp32, [3, 80, 998]> logPower = log(epsilon = fp32(0.000001), x = power)[name = string("log_power")];
            tensor<fp32, [3, 1, 80, 998]> features = reshape(shape = tensor<int32, [4]>([3, 1, 80, 998]), x = logPower)[name = string("features")];
)" + body + R"(            tensor<fp32, [3, 256]> pooled = reduce_mean(axes = tensor<int32, [2]>([2, 3]), keep_dims = bool(false), x = )" + previous + R"()[name = string("pooled")];
            tensor<fp32, [3, 1]> weight = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = mask)[name = string("weight")];
            tensor<fp32, [3, 256]> weighted = mul(x = pooled, y = weight)[name = string("weighted")];
            tensor<fp32, [3, 256]> embedding = linear(weight = projection, x = weighted)[name = string("embedding")];
    } -> (embedding);
}
)");
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

}  // namespace testsupport
