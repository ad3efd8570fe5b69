/*
 * Writes small models whose outputs follow from simple arithmetic, so expected values can be
 * worked out by hand. Each write function passes writeModel() a generic lambda that declares the
 * inputs, outputs and program text; writeModel() runs it on the writer for the requested form, so
 * both forms describe the same model. Within a family the shapes fit together: one model's
 * features have the width that the next one takes.
 */
#include "support/TinyAuxiliaryBundles.hpp"

#include "support/BundleWriter.hpp"
#include "support/PackageWriter.hpp"

namespace testsupport {

namespace {

using Feature = BundleWriter::Feature;

// The same model written with either writer.
template <typename Describe>
std::filesystem::path writeModel(const std::filesystem::path& folder, ModelForm form, const std::string& name,
                                 Describe describe) {
    std::filesystem::create_directories(folder);
    if (form == ModelForm::package) {
        PackageWriter writer;
        // The lambda is compiled once for each writer type, so it may use only calls that both
        // writers offer.
        describe(writer);
        return writer.write(folder, name);
    }
    BundleWriter writer;
    describe(writer);
    return writer.write(folder, name);
}

// A waveform input of any length from `minimum` samples on.
Feature waveformInput(std::int64_t minimum) { return {"waveform", "Float32", {1, minimum}, {{1, 1}, {minimum, -1}}, {}, false}; }

}  // namespace

// A feature row is the frame twice and then its first 80 samples: 160 + 160 + 80 = 400 values, the
// width writeScorer() takes.
std::filesystem::path TinyFsmnVadBundles::writePreprocessor(const std::filesystem::path& folder, ModelForm form,
                                                            const std::string& name) {
    return writeModel(folder, form, name, [](auto& writer) {
        writer.input(waveformInput(1)).output("features", "Float32", {});
        // One zero frame more, cut off again: N ÷ 160 frames, none for fewer than 160 samples.
        writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?]> waveform) {
            tensor<fp32, [1, ?]> padded = pad(constant_val = fp32(0), mode = string("constant"), pad = tensor<int32, [2]>([0, 160]), x = waveform)[name = string("padded")];
            tensor<fp32, [1, ?, 160]> windows = sliding_windows(axis = int32(1), size = int32(160), stride = int32(160), x = padded)[name = string("windows")];
            tensor<fp32, [1, ?, 160]> frames = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, -1, 160]), x = windows)[name = string("frames")];
            tensor<fp32, [1, ?, 80]> head = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, -1, 80]), end_mask = tensor<bool, [3]>([false, true, false]), x = frames)[name = string("head")];
            tensor<fp32, [1, ?, 400]> features = concat(axis = int32(2), interleave = bool(false), values = (frames, frames, head))[name = string("features")];
    } -> (features);
}
)");
    });
}

std::filesystem::path TinyFsmnVadBundles::writeScorer(const std::filesystem::path& folder, ModelForm form,
                                                      const std::string& name) {
    return writeModel(folder, form, name, [](auto& writer) {
        // Only these four frame counts are accepted, so a caller has to bring its features to 512,
        // 1024, 2048 or 3072 rows.
        writer.input(Feature{"feats", "Float32", {1, 512, 400}, {}, {{1, 512, 400}, {1, 1024, 400}, {1, 2048, 400}, {1, 3072, 400}}, false})
            .output("scores", "Float32", {});
        // The factor is 1/32768. A row with a mean magnitude of 16384 scales to 0.5 and scores
        // (0.5, 0.5); a row of zeros scores (1, 0). The clip at 1 keeps the first score from
        // falling below 0.
        writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?, 400]> feats) {
            tensor<fp32, [1, ?, 400]> magnitude = abs(x = feats)[name = string("magnitude")];
            tensor<fp32, [1, ?, 1]> level = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(true), x = magnitude)[name = string("level")];
            tensor<fp32, [1, ?, 1]> scaled = mul(x = level, y = fp32(0.000030517578125))[name = string("scaled")];
            tensor<fp32, [1, ?, 1]> clipped = minimum(x = scaled, y = fp32(1))[name = string("clipped")];
            tensor<fp32, [1, ?, 1]> silence = sub(x = fp32(1), y = clipped)[name = string("silence")];
            tensor<fp32, [1, ?, 2]> scores = concat(axis = int32(2), interleave = bool(false), values = (silence, scaled))[name = string("scores")];
    } -> (scores);
}
)");
    });
}

std::filesystem::path TinyCampPlusBundles::writePreprocessor(const std::filesystem::path& folder, ModelForm form,
                                                             const std::string& name) {
    return writeModel(folder, form, name, [](auto& writer) {
        // There is no padding here, so the input must fill at least one window of 160 samples.
        writer.input(waveformInput(160)).output("features", "Float32", {1, 160});
        // Averages each of the 160 positions over all frames, then multiplies by 1/32768: two
        // frames with 16384 and 0 at a position give 8192, then 0.25. Samples after the last whole
        // window are not used.
        writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?]> waveform) {
            tensor<fp32, [1, ?, 160]> frames = sliding_windows(axis = int32(1), size = int32(160), stride = int32(160), x = waveform)[name = string("frames")];
            tensor<fp32, [1, 160]> mean = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(false), x = frames)[name = string("mean")];
            tensor<fp32, [1, 160]> features = mul(x = mean, y = fp32(0.000030517578125))[name = string("features")];
    } -> (features);
}
)");
    });
}

const std::vector<double>& TinyCampPlusBundles::weights() {
    // Filled once from a fixed start value, so each run gives the same weights and a caller can
    // compute the expected embedding from them.
    static const std::vector<double> values = [] {
        std::vector<double> result(static_cast<std::size_t>(embeddingSize * featureSize));
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        for (auto& value : result) {
            // Unsigned arithmetic wraps around at 64 bits, which the sequence relies on.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // Multiples of 1/64 in -1 … 1: exact in float32, so the product has one rounding.
            value = static_cast<double>(static_cast<std::int64_t>(state >> 57) - 64) / 64.0;
        }
        return result;
    }();
    return values;
}

std::filesystem::path TinyCampPlusBundles::writeNetwork(const std::filesystem::path& folder, ModelForm form,
                                                        const std::string& name) {
    return writeModel(folder, form, name, [](auto& writer) {
        writer.addWeight("weight", "fp32", {embeddingSize, featureSize}, weights());
        writer.input("feats", "Float32", {1, featureSize}).output("embedding", "Float32", {1, embeddingSize});
        // `${weight}` refers to the weight added above by that name. The shapes are spelled out as
        // 192 and 160 in the text, so they must change together with embeddingSize and
        // featureSize.
        writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 160]> feats) {
            tensor<fp32, [192, 160]> weight = const()[name = string("weight"), val = ${weight}];
            tensor<fp32, [1, 192]> embedding = linear(weight = weight, x = feats)[name = string("embedding")];
    } -> (embedding);
}
)");
    });
}

std::filesystem::path TinyTessaroFormsBundles::write(const std::filesystem::path& folder, ModelForm form,
                                                     const std::string& name, bool withClassifyOperation) {
    return writeModel(folder, form, name, [withClassifyOperation](auto& writer) {
        writer.input("context_ids", "Int32", {1, 224})
            .input("option_ids", "Int32", {1, 32, 96})
            .input("option_mask", "Int32", {1, 32})
            .output("logits", "Float32", {1, 32})
            .output("probabilities", "Float32", {1, 32});
        // The classify results are not among the program's outputs, so the declared outputs stay
        // the same with or without these lines.
        const std::string classify = withClassifyOperation ? R"(
            tensor<fp32, [32]> flat = reshape(shape = tensor<int32, [1]>([32]), x = probabilities)[name = string("flat")];
            string label, dict<string, fp32> scores = classify(classes = list<string, 2>(["yes", "no"]), probabilities = flat)[name = string("classify")];)"
                                                          : "";
        // The result depends on option_ids and option_mask alone. A mask of 1 adds no penalty, a
        // mask of 0 adds -1e9: id sums 3 and 5 with masks 1 and 0 give logits 3 and 0, then 3 and
        // -1e9 before the softmax, so the second option's probability is 0. With an all-zero mask
        // the options tie at 1/32 each. The logits are returned without the penalty.
        writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, 224]> context_ids, tensor<int32, [1, 32, 96]> option_ids, tensor<int32, [1, 32]> option_mask) {
            tensor<fp32, [1, 32, 96]> ids = cast(dtype = string("fp32"), x = option_ids)[name = string("ids")];
            tensor<fp32, [1, 32]> sums = reduce_sum(axes = tensor<int32, [1]>([2]), keep_dims = bool(false), x = ids)[name = string("sums")];
            tensor<fp32, [1, 32]> mask = cast(dtype = string("fp32"), x = option_mask)[name = string("mask")];
            tensor<fp32, [1, 32]> logits = mul(x = sums, y = mask)[name = string("logits")];
            tensor<fp32, [1, 32]> absent = sub(x = mask, y = fp32(1))[name = string("absent")];
            tensor<fp32, [1, 32]> penalty = mul(x = absent, y = fp32(1e9))[name = string("penalty")];
            tensor<fp32, [1, 32]> masked = add(x = logits, y = penalty)[name = string("masked")];
            tensor<fp32, [1, 32]> probabilities = softmax(axis = int32(-1), x = masked)[name = string("probabilities")];)" +
                       classify + R"(
    } -> (logits, probabilities);
}
)");
    });
}

}  // namespace testsupport
