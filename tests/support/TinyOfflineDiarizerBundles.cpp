/*
 * Writes the model bundles and the parameter file of a small speaker diarizer. The coded models
 * share one rule: audio is cut into 589 frames of 270 samples, and five times a frame's mean
 * magnitude picks a class or an embedding position, so expected results can be worked out by hand.
 * The realistic models keep the inputs and outputs but run larger networks with pseudo-random
 * weights, and they use the same bundle names as the coded ones. In each function the weights must
 * be added to the same BundleWriter that receives the program text naming them.
 */
#include "support/TinyOfflineDiarizerBundles.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>

#include "support/BundleWriter.hpp"

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using Feature = BundleWriter::Feature;

// "audio" [n, 1, 160000] for any n from 1 to 32.
Feature batchedAudio() {
    // `shape` is the default, a batch of one; `shapeRange` allows up to 32, matching the ? in the
    // programs that take this input.
    return {.name = "audio", .dataType = "Float32", .shape = {1, 1, 160000}, .shapeRange = {{1, 32}, {1, 1}, {160000, 160000}}};
}

fs::path written(BundleWriter& writer, const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    return writer.write(folder, name);
}

// A segmentation program over "audio" [n, 1, 160000] running `ops` and returning `result`.
std::string segmentationProgram(const std::string& ops, const std::string& result) {
    // The last literal starts with a closing bracket of the program text, not of the raw string:
    // its content is ");", a newline, "}" and a newline.
    return R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [?, 1, 160000]> audio) {
)" + ops + "    } -> (" + result + R"();
}
)";
}

// The coded segmentation: class k of a frame scores −|5 × level − k|; its scores are `result`.
std::string codedSegmentationOps(BundleWriter& writer, const std::string& result) {
    // The text below refers to this weight as ${classes}, so the name has to match.
    writer.addWeight("classes", "fp32", {1, 1, 7}, rampValues(7));
    // 589 × 270 = 159030, so the last 970 of the 160000 samples are ignored. The end mask on the
    // first axis takes the whole batch, whatever its size, and the 0 given as its end is not used.
    // A frame of samples at ±0.4 has level 0.4 and band 2, so its seven scores are −2, −1, 0, −1,
    // −2, −3 and −4, and class 2 wins. Steps of 0.2 in level move the winner by one class; a level
    // of 0.5 falls midway between classes 2 and 3.
    return R"(            tensor<fp32, [?, 1, 159030]> head = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([0, 1, 159030]), end_mask = tensor<bool, [3]>([true, false, false]), x = audio)[name = string("head")];
            tensor<fp32, [?, 589, 270]> blocks = reshape(shape = tensor<int32, [3]>([-1, 589, 270]), x = head)[name = string("blocks")];
            tensor<fp32, [?, 589, 270]> magnitude = abs(x = blocks)[name = string("magnitude")];
            tensor<fp32, [?, 589, 1]> level = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(true), x = magnitude)[name = string("level")];
            tensor<fp32, [?, 589, 1]> band = mul(x = level, y = fp32(5))[name = string("band")];
            tensor<fp32, [1, 1, 7]> classes = const()[name = string("classes"), val = ${classes}];
            tensor<fp32, [?, 589, 7]> offset = sub(x = band, y = classes)[name = string("offset")];
            tensor<fp32, [?, 589, 7]> distance = abs(x = offset)[name = string("distance")];
            tensor<fp32, [?, 589, 7]> )" + result + R"( = mul(x = distance, y = fp32(-1))[name = string(")" + result + R"(")];
)";
}

// The realistic-size segmentation network with pseudo-random weights; its log-probabilities
// are `result`.
// The strided filter-bank convolution of `filters` filters over "audio" [batch, 1, 160000]
// and two pooled convolutions down to "p2" [batch, 60, 589]; weights drawn from seeds
// `seed` … `seed` + 2.
std::string convolutionStackOps(BundleWriter& writer, const std::string& batch, int filters, std::uint64_t seed) {
    // The lengths in the text follow from the kernels and strides and must be worked out again if
    // one changes: (160000 − 251) / 10 + 1 = 15975, pooled by 3 to 5325, less 4 for a kernel of 5
    // to 5321, pooled to 1773, less 4 to 1769, pooled to 589. Divisions round down, as ceil_mode
    // is false. The final 589 must equal the frame count of the coded models.
    const auto f = static_cast<std::int64_t>(filters);
    std::string ops = writer.constant("sinc", {f, 1, 251}, pseudoRandomWeights(static_cast<std::size_t>(f) * 251, seed, 0.06));
    ops += writer.constant("k1", {60, f, 5}, pseudoRandomWeights(60 * static_cast<std::size_t>(f) * 5, seed + 1, 0.05));
    ops += writer.constant("k2", {60, 60, 5}, pseudoRandomWeights(60 * 60 * 5, seed + 2, 0.06));
    const std::string pool = R"(ceil_mode = bool(false), kernel_sizes = tensor<int32, [1]>([3]), pad = tensor<int32, [2]>([0, 0]), pad_type = string("valid"), strides = tensor<int32, [1]>([3]))";
    // The batch is passed as text, so one stack serves both "?" and "1". For the segmentation
    // network the prefixes are "?, " and "?, 80, ".
    const std::string b = batch + ", ";
    const std::string bf = b + std::to_string(filters) + ", ";
    return ops + "            tensor<fp32, [" + bf + R"(15975]> filtered = conv(pad_type = string("valid"), strides = tensor<int32, [1]>([10]), weight = sinc, x = audio)[name = string("sinc")];
            tensor<fp32, [)" + bf + R"(15975]> rectified = abs(x = filtered)[name = string("rectified")];
            tensor<fp32, [)" + bf + R"(5325]> p0 = max_pool()" + pool + R"(, x = rectified)[name = string("p0")];
            tensor<fp32, [)" + b + R"(60, 5321]> c1 = conv(pad_type = string("valid"), weight = k1, x = p0)[name = string("c1")];
            tensor<fp32, [)" + b + R"(60, 5321]> r1 = relu(x = c1)[name = string("r1")];
            tensor<fp32, [)" + b + R"(60, 1773]> p1 = max_pool()" + pool + R"(, x = r1)[name = string("p1")];
            tensor<fp32, [)" + b + R"(60, 1769]> c2 = conv(pad_type = string("valid"), weight = k2, x = p1)[name = string("c2")];
            tensor<fp32, [)" + b + R"(60, 1769]> r2 = relu(x = c2)[name = string("r2")];
            tensor<fp32, [)" + b + R"(60, 589]> p2 = max_pool()" + pool + R"(, x = r2)[name = string("p2")];
)";
}

// The realistic-size segmentation network with pseudo-random weights; its log-probabilities
// are `result`.
std::string learnedSegmentationOps(BundleWriter& writer, const std::string& result) {
    // Each weight matrix is outputs × inputs, and linear works on the last axis, so the 60
    // channels are moved behind the 589 frames first. The epsilon in the logarithm keeps a
    // probability of 0 finite, at about −13.8 instead of minus infinity;
    // writeRealisticCodedSegmentation relies on that.
    std::string ops = convolutionStackOps(writer, "?", 80, 21);
    ops += writer.constant("l1", {128, 60}, pseudoRandomWeights(128 * 60, 80, 0.08));
    ops += writer.constant("l2", {128, 128}, pseudoRandomWeights(128 * 128, 81, 0.1));
    ops += writer.constant("l3", {7, 128}, pseudoRandomWeights(7 * 128, 82, 0.1));
    return ops + R"(            tensor<fp32, [?, 589, 60]> frames = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = p2)[name = string("frames")];
            tensor<fp32, [?, 589, 128]> d1 = linear(weight = l1, x = frames)[name = string("d1")];
            tensor<fp32, [?, 589, 128]> a1 = relu(x = d1)[name = string("a1")];
            tensor<fp32, [?, 589, 128]> d2 = linear(weight = l2, x = a1)[name = string("d2")];
            tensor<fp32, [?, 589, 128]> a2 = relu(x = d2)[name = string("a2")];
            tensor<fp32, [?, 589, 7]> d3 = linear(weight = l3, x = a2)[name = string("d3")];
            tensor<fp32, [?, 589, 7]> scores = softmax(axis = int32(-1), x = d3)[name = string("scores")];
            tensor<fp32, [?, 589, 7]> )" + result + R"( = log(epsilon = fp32(0.000001), x = scores)[name = string(")" + result + R"(")];
)";
}

}  // namespace

fs::path TinyOfflineDiarizerBundles::writeSegmentation(const fs::path& folder) {
    BundleWriter writer;
    // Building the operations also adds the class weight to the writer, so this has to come before
    // the bundle is written.
    const auto ops = codedSegmentationOps(writer, "segments");
    writer.input(batchedAudio()).output("segments", "Float32", {1, 589, 7});
    writer.program(segmentationProgram(ops, "segments"));
    return written(writer, folder, "Segmentation");
}

fs::path TinyOfflineDiarizerBundles::writeFBank(const fs::path& folder) {
    BundleWriter writer;
    writer.input("audio", "Float32", {1, 1, 160000}).output("fbank_features", "Float32", {1, 589});
    // Gives the same level per frame as the coded segmentation, but without the factor of 5, which
    // the embedding applies itself. The batch is fixed at 1, so the slice needs no end mask.
    // Samples at ±0.4 throughout give 0.4 in all 589 features.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1, 160000]> audio) {
            tensor<fp32, [1, 1, 159030]> head = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 159030]), x = audio)[name = string("head")];
            tensor<fp32, [1, 589, 270]> blocks = reshape(shape = tensor<int32, [3]>([1, 589, 270]), x = head)[name = string("blocks")];
            tensor<fp32, [1, 589, 270]> magnitude = abs(x = blocks)[name = string("magnitude")];
            tensor<fp32, [1, 589]> fbank_features = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(false), x = magnitude)[name = string("fbank_features")];
    } -> (fbank_features);
}
)");
    return written(writer, folder, "FBank");
}

fs::path TinyOfflineDiarizerBundles::writeEmbedding(const fs::path& folder) {
    BundleWriter writer;
    // One ramp value per embedding position, compared with the band in the program below.
    writer.addWeight("positions", "fp32", {1, 256}, rampValues(256));
    writer.input("fbank_features", "Float32", {1, 589})
        .input("weights", "Float32", {1, 589})
        .output("embedding", "Float32", {1, 256});
    // Takes the weighted mean level, scales it by 5 and rounds it to a band; the embedding is 10
    // at that position and 0 elsewhere. With 100 frames of weight 1 at level 0.4, the total is 40,
    // the mean 0.4 and the band 2. Rounding keeps a single peak: a scaled mean of 2.4 would
    // otherwise spread over positions 2 and 3. The divisor is at least 1, so all-zero weights give
    // band 0 rather than a division by zero, while weights summing to less than 1 pull the mean
    // down.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 589]> fbank_features, tensor<fp32, [1, 589]> weights) {
            tensor<fp32, [1, 589]> weighted = mul(x = fbank_features, y = weights)[name = string("weighted")];
            tensor<fp32, [1, 1]> total = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = weighted)[name = string("total")];
            tensor<fp32, [1, 1]> count = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = weights)[name = string("count")];
            tensor<fp32, [1, 1]> divisor = maximum(x = count, y = fp32(1))[name = string("divisor")];
            tensor<fp32, [1, 1]> mean = real_div(x = total, y = divisor)[name = string("mean")];
            tensor<fp32, [1, 1]> scaled = mul(x = mean, y = fp32(5))[name = string("scaled")];
            tensor<fp32, [1, 1]> band = round(x = scaled)[name = string("band")];
            tensor<fp32, [1, 256]> positions = const()[name = string("positions"), val = ${positions}];
            tensor<fp32, [1, 256]> offset = sub(x = positions, y = band)[name = string("offset")];
            tensor<fp32, [1, 256]> distance = abs(x = offset)[name = string("distance")];
            tensor<fp32, [1, 256]> closeness = sub(x = fp32(1), y = distance)[name = string("closeness")];
            tensor<fp32, [1, 256]> tent = relu(x = closeness)[name = string("tent")];
            tensor<fp32, [1, 256]> embedding = mul(x = tent, y = fp32(10))[name = string("embedding")];
    } -> (embedding);
}
)");
    return written(writer, folder, "Embedding");
}

fs::path TinyOfflineDiarizerBundles::writePldaRho(const fs::path& folder) {
    BundleWriter writer;
    std::vector<double> projection(128 * 256, 0.0);
    // Row j adds half of position j + 128 to position j, folding 256 values into 128. An embedding
    // with 10 at position 2 gives rho[2] = 10, and one with 10 at position 130 gives rho[2] = 5,
    // so the two halves stay distinguishable. The largest column used is 127 + 128 = 255.
    for (std::size_t j = 0; j < 128; ++j) {
        projection[j * 256 + j] = 1.0;
        projection[j * 256 + j + 128] = 0.5;
    }
    writer.addWeight("projection", "fp32", {128, 256}, projection);
    // Up to 32 embeddings can be projected in one call, one per row; the ? in the program stands
    // for that count.
    writer.input(Feature{.name = "embedding", .dataType = "Float32", .shape = {1, 256}, .shapeRange = {{1, 32}, {256, 256}}})
        .output("rho", "Float32", {1, 128});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [?, 256]> embedding) {
            tensor<fp32, [128, 256]> projection = const()[name = string("projection"), val = ${projection}];
            tensor<fp32, [?, 128]> rho = linear(weight = projection, x = embedding)[name = string("rho")];
    } -> (rho);
}
)");
    return written(writer, folder, "PldaRho");
}

fs::path TinyOfflineDiarizerBundles::writeRealisticSegmentation(const fs::path& folder) {
    BundleWriter writer;
    // Takes the place of the coded operations under the same result name, so the features and the
    // program frame are those of writeSegmentation.
    const auto ops = learnedSegmentationOps(writer, "segments");
    writer.input(batchedAudio()).output("segments", "Float32", {1, 589, 7});
    writer.program(segmentationProgram(ops, "segments"));
    return written(writer, folder, "Segmentation");
}

fs::path TinyOfflineDiarizerBundles::writeRealisticCodedSegmentation(const fs::path& folder) {
    BundleWriter writer;
    // The learned scores count for nothing but are computed in full.
    auto ops = codedSegmentationOps(writer, "coded") + learnedSegmentationOps(writer, "learned");
    // Adding the learned scores times 0 makes the output depend on them without changing the coded
    // values. This works only while they are finite, since 0 times infinity is not a number; the
    // logarithm's epsilon ensures that a zero probability does not produce one.
    ops += R"(            tensor<fp32, [?, 589, 7]> muted = mul(x = learned, y = fp32(0))[name = string("muted")];
            tensor<fp32, [?, 589, 7]> segments = add(x = coded, y = muted)[name = string("segments")];
)";
    writer.input(batchedAudio()).output("segments", "Float32", {1, 589, 7});
    writer.program(segmentationProgram(ops, "segments"));
    return written(writer, folder, "Segmentation");
}

fs::path TinyOfflineDiarizerBundles::writeRealisticPldaRho(const fs::path& folder) {
    BundleWriter writer;
    // Three linear layers with no activation or bias between them, 256 to 256 to 256 to 128, so
    // rho stays a linear function of the embedding and a zero embedding gives a zero rho.
    std::string constants = writer.constant("w1", {256, 256}, pseudoRandomWeights(256 * 256, 91, 0.06));
    constants += writer.constant("w2", {256, 256}, pseudoRandomWeights(256 * 256, 92, 0.06));
    constants += writer.constant("w3", {128, 256}, pseudoRandomWeights(128 * 256, 93, 0.06));
    writer.input(Feature{.name = "embedding", .dataType = "Float32", .shape = {1, 256}, .shapeRange = {{1, 32}, {256, 256}}})
        .output("rho", "Float32", {1, 128});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [?, 256]> embedding) {
)" + constants + R"(            tensor<fp32, [?, 256]> h1 = linear(weight = w1, x = embedding)[name = string("h1")];
            tensor<fp32, [?, 256]> h2 = linear(weight = w2, x = h1)[name = string("h2")];
            tensor<fp32, [?, 128]> rho = linear(weight = w3, x = h2)[name = string("rho")];
    } -> (rho);
}
)");
    return written(writer, folder, "PldaRho");
}

fs::path TinyOfflineDiarizerBundles::writeRealisticFBank(const fs::path& folder) {
    BundleWriter writer;
    // A fixed batch of 1 and 40 filters, half as many as the segmentation network has.
    const auto ops = convolutionStackOps(writer, "1", 40, 31);
    writer.input("audio", "Float32", {1, 1, 160000}).output("fbank_features", "Float32", {1, 589});
    // Averages the 60 channels of p2, which leaves one feature per frame. They are never negative,
    // because p2 is pooled from the output of a relu.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1, 160000]> audio) {
)" + ops + R"(            tensor<fp32, [1, 589]> fbank_features = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(false), x = p2)[name = string("fbank_features")];
    } -> (fbank_features);
}
)");
    return written(writer, folder, "FBank");
}

fs::path TinyOfflineDiarizerBundles::writeRealisticEmbedding(const fs::path& folder) {
    BundleWriter writer;
    // The weight shapes are output channels, input channels and kernel length: the features enter
    // as one channel and leave as 128.
    std::string constants = writer.constant("e1", {128, 1, 5}, pseudoRandomWeights(128 * 5, 41, 0.2));
    constants += writer.constant("e2", {128, 128, 5}, pseudoRandomWeights(128 * 128 * 5, 42, 0.04));
    constants += writer.constant("out", {256, 128}, pseudoRandomWeights(256 * 128, 43, 0.08));
    writer.input("fbank_features", "Float32", {1, 589})
        .input("weights", "Float32", {1, 589})
        .output("embedding", "Float32", {1, 256});
    // Two convolutions of kernel 5 without padding shorten 589 frames to 585 and then 581. Output
    // t sees input frames t to t + 8, centred on t + 4, so the weights are cut from 4 to 585 to
    // line up with those centres. The one-channel mask broadcasts over the 128 channels. The mean
    // divides by the sum of the kept weights, or by 1 if that is smaller, so all-zero weights give
    // a zero embedding.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 589]> fbank_features, tensor<fp32, [1, 589]> weights) {
)" + constants + R"(            tensor<fp32, [1, 1, 589]> signal = expand_dims(axes = tensor<int32, [1]>([1]), x = fbank_features)[name = string("signal")];
            tensor<fp32, [1, 128, 585]> h1 = conv(pad_type = string("valid"), weight = e1, x = signal)[name = string("h1")];
            tensor<fp32, [1, 128, 585]> a1 = relu(x = h1)[name = string("a1")];
            tensor<fp32, [1, 128, 581]> h2 = conv(pad_type = string("valid"), weight = e2, x = a1)[name = string("h2")];
            tensor<fp32, [1, 128, 581]> a2 = relu(x = h2)[name = string("a2")];
            tensor<fp32, [1, 581]> kept = slice_by_index(begin = tensor<int32, [2]>([0, 4]), end = tensor<int32, [2]>([1, 585]), x = weights)[name = string("kept")];
            tensor<fp32, [1, 1, 581]> mask = expand_dims(axes = tensor<int32, [1]>([1]), x = kept)[name = string("mask")];
            tensor<fp32, [1, 128, 581]> weighted = mul(x = a2, y = mask)[name = string("weighted")];
            tensor<fp32, [1, 128]> total = reduce_sum(axes = tensor<int32, [1]>([2]), keep_dims = bool(false), x = weighted)[name = string("total")];
            tensor<fp32, [1, 1]> count = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = kept)[name = string("count")];
            tensor<fp32, [1, 1]> divisor = maximum(x = count, y = fp32(1))[name = string("divisor")];
            tensor<fp32, [1, 128]> pooled = real_div(x = total, y = divisor)[name = string("pooled")];
            tensor<fp32, [1, 256]> embedding = linear(weight = out, x = pooled)[name = string("embedding")];
    } -> (embedding);
}
)");
    return written(writer, folder, "Embedding");
}

std::string TinyOfflineDiarizerBundles::base64(const std::vector<unsigned char>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Three bytes form a 24-bit group, written as four characters of 6 bits. In a short last group
    // the absent bytes count as 0 and their characters become "=": the single byte 4D has the
    // leading sextets 19 and 16, giving "TQ==". Empty input gives empty text.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                    (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? alphabet[group & 63] : '=';
    }
    return text;
}

// With `raw` the value goes in unquoted, so it can be a number, null or broken JSON. Otherwise it
// is put between quotes without escaping, so it must already be valid inside a JSON string.
fs::path TinyOfflineDiarizerBundles::writePldaParametersText(const fs::path& folder, const std::string& value, bool raw) {
    fs::create_directories(folder);
    const auto path = folder / "plda-parameters.json";
    std::ofstream out(path, std::ios::binary);
    out << R"({"version": 1, "tensors": {"psi": {"dtype": "float32", "data_base64": )"
        << (raw ? value : "\"" + value + "\"") << "}}}";
    // The stream is closed as the function returns, so the file is complete when the caller gets
    // the path.
    return path;
}

fs::path TinyOfflineDiarizerBundles::writePldaParameters(const fs::path& folder, const std::vector<float>& psi) {
    // The bytes are copied as they lie in memory, so the file holds the floats in the host's byte
    // order.
    std::vector<unsigned char> bytes(psi.size() * sizeof(float));
    std::memcpy(bytes.data(), psi.data(), bytes.size());
    const std::string encoded = base64(bytes);
    std::string wrapped;
    // Breaks the text every 76 characters, as MIME encoders do. The doubled backslash writes a
    // backslash and an n, which a JSON parser turns into a newline; a real newline is not allowed
    // inside a JSON string. 128 floats are 512 bytes and 684 characters, exactly 9 lines. The
    // break also follows the last line, so a reader must skip whitespace in the data.
    for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\\n";
    return writePldaParametersText(folder, wrapped);
}

void TinyOfflineDiarizerBundles::writeAll(const fs::path& folder) {
    writeSegmentation(folder);
    writeFBank(folder);
    writeEmbedding(folder);
    writePldaRho(folder);
    // One value for each of the 128 rho dimensions, from 0.5 to 127.5. They are all positive and
    // different, and a float holds them exactly, so they can be compared without a tolerance.
    std::vector<float> psi(128);
    for (std::size_t i = 0; i < psi.size(); ++i) psi[i] = static_cast<float>(i) + 0.5f;
    writePldaParameters(folder, psi);
}

}  // namespace testsupport
