/*
 * Writes a miniature repository of MIL models and JSON files, and builds the JSON of a matching
 * voice style. Each model is program text with its shapes spliced in, next to feature declarations
 * that have to agree with it. writeRepository runs all the writers, while the estimator and
 * vocoder writers can also be called alone. The values chain up by simple arithmetic: the first
 * two style values and the text mask set the duration, the estimator steps raise the valid latent
 * frames, and the vocoder turns channel sums into samples.
 */
#include "support/TinySupertonic3Bundles.hpp"

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/BundleWriter.hpp"
#include "support/MilText.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

using Feature = BundleWriter::Feature;

using miltext::n;

// Binary mode keeps line ends as given on every platform. The temporary stream is flushed and
// closed at the end of its statement, so the file can be read as soon as this returns.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Writes `relativeFile` ("X.mlmodelc" or "folder/X.mlmodelc") under `repository`.
void writeBundle(const BundleWriter& writer, const fs::path& repository, const std::string& relativeFile) {
    // The writer takes a folder and a name without extension, so the path is split:
    // VectorEstimatorVariants/VectorEstimator_int8.mlmodelc gives that subfolder and the name
    // VectorEstimator_int8. A bare file name has an empty parent path and lands in the repository
    // itself.
    const fs::path relative(relativeFile);
    const auto folder = repository / relative.parent_path();
    fs::create_directories(folder);
    writer.write(folder, relative.stem().string());
}

// The inputs common to the duration predictor and the text encoder; both program texts repeat
// these names and the fixed length 128.
void textInputs(BundleWriter& writer) {
    writer.input("text_ids", "Int32", {1, 128}).input("text_mask", "Float32", {1, 1, 128});
}

// Flattening [1, 8, 16] to 128 values puts the base at index 0 and the rate at index 1, where
// styleJson writes them. The one-element slices keep shape [1], matching the mask sum. A base of
// 0.5, a rate of 0.25 and 10 ones in the mask give 0.5 + 2.5 = 3 seconds.
void writeDurationPredictor(const fs::path& repository) {
    BundleWriter writer;
    textInputs(writer);
    writer.input("style_dp", "Float32", {1, 8, 16}).output("duration", "Float32", {1});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, 128]> text_ids, tensor<fp32, [1, 1, 128]> text_mask, tensor<fp32, [1, 8, 16]> style_dp) {
            tensor<fp32, [128]> flat = reshape(shape = tensor<int32, [1]>([128]), x = style_dp)[name = string("flat")];
            tensor<fp32, [1]> base = slice_by_index(begin = tensor<int32, [1]>([0]), end = tensor<int32, [1]>([1]), x = flat)[name = string("base")];
            tensor<fp32, [1]> rate = slice_by_index(begin = tensor<int32, [1]>([1]), end = tensor<int32, [1]>([2]), x = flat)[name = string("rate")];
            tensor<fp32, [1]> scalars = reduce_sum(axes = tensor<int32, [2]>([1, 2]), keep_dims = bool(false), x = text_mask)[name = string("scalars")];
            tensor<fp32, [1]> spoken = mul(x = rate, y = scalars)[name = string("spoken")];
            tensor<fp32, [1]> duration = add(x = base, y = spoken)[name = string("duration")];
    } -> (duration);
}
)");
    writeBundle(writer, repository, "DurationPredictor.mlmodelc");
}

// The identity operation gives the mask a second name, so that it can leave the program as
// text_emb in the shape the estimator takes.
void writeTextEncoder(const fs::path& repository) {
    BundleWriter writer;
    textInputs(writer);
    writer.input("style_ttl", "Float32", {1, 50, 256}).output("text_emb", "Float32", {1, 1, 128});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, 128]> text_ids, tensor<fp32, [1, 1, 128]> text_mask, tensor<fp32, [1, 50, 256]> style_ttl) {
            tensor<fp32, [1, 1, 128]> text_emb = identity(x = text_mask)[name = string("text_emb")];
    } -> (text_emb);
}
)");
    writeBundle(writer, repository, "TextEncoder.mlmodelc");
}

}  // namespace

void TinySupertonic3Bundles::writeEstimator(const fs::path& repository, const std::string& relativeFile) {
    std::smatch match;
    // The search covers the whole relative path, folder included, and needs digits right after _L:
    // a name with _L128 gives length 128, while VectorEstimator_int8 does not match and gives ?,
    // the open axis in the program text.
    const bool bucketed = std::regex_search(relativeFile, match, std::regex("_L([0-9]+)"));
    const std::string length = bucketed ? match[1].str() : "?";
    const std::string latent = "tensor<fp32, [1, " + n(channels) + ", " + length + "]>";
    const std::string mask = "tensor<fp32, [1, 1, " + length + "]>";
    BundleWriter writer;
    if (bucketed) {
        const auto frames = std::stoll(length);
        writer.input("noisy_latent", "Float32", {1, channels, frames}).input("latent_mask", "Float32", {1, 1, frames});
    } else {
        // The range {1, -1} sets no upper limit on the frame axis; shape holds the default size 1.
        writer.input(Feature{.name = "noisy_latent", .dataType = "Float32", .shape = {1, channels, 1},
                             .shapeRange = {{1, 1}, {channels, channels}, {1, -1}}});
        writer.input(Feature{.name = "latent_mask", .dataType = "Float32", .shape = {1, 1, 1},
                             .shapeRange = {{1, 1}, {1, 1}, {1, -1}}});
    }
    writer.input("text_emb", "Float32", {1, 1, 128})
        .input("style_ttl", "Float32", {1, 50, 256})
        .input("text_mask", "Float32", {1, 1, 128})
        .input("current_step", "Float32", {1})
        .input("total_step", "Float32", {1})
        .output("denoised_latent", "Float32", {1, channels, bucketed ? std::stoll(length) : 1});
    // The share [1, 1, L] broadcasts over all channels. With total_step 4, a frame with mask 1
    // gains 0.25 per step and 1 after four, and a frame with mask 0 stays as it was. As
    // current_step is not read, the steps give the same result in any order.
    writer.program(R"(program(1.0)
{
    func main<ios17>()" + latent + R"( noisy_latent, tensor<fp32, [1, 1, 128]> text_emb, tensor<fp32, [1, 50, 256]> style_ttl, )" + mask +
                   R"( latent_mask, tensor<fp32, [1, 1, 128]> text_mask, tensor<fp32, [1]> current_step, tensor<fp32, [1]> total_step) {
            )" + mask + R"( share = real_div(x = latent_mask, y = total_step)[name = string("share")];
            )" + latent + R"( denoised_latent = add(x = noisy_latent, y = share)[name = string("denoised_latent")];
    } -> (denoised_latent);
}
)");
    writeBundle(writer, repository, relativeFile);
}

// The transpose before the reshape keeps the samples of a frame together. Channel sums 3 and 5
// with 2 samples per frame are tiled to the rows [3, 5] and [3, 5], transposed to [3, 3] and [5,
// 5], and flattened to 3, 3, 5, 5; without the transpose the result would be 3, 5, 3, 5.
void TinySupertonic3Bundles::writeVocoder(const fs::path& repository, std::int64_t samplesPerFrame) {
    BundleWriter writer;
    writer.input(Feature{.name = "latent", .dataType = "Float32", .shape = {1, channels, 1},
                         .shapeRange = {{1, 1}, {channels, channels}, {1, -1}}});
    writer.output("wav", "Float32", {1, samplesPerFrame});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, )" + n(channels) + R"(, ?]> latent) {
            tensor<fp32, [1, 1, ?]> frames = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = latent)[name = string("frames")];
            tensor<fp32, [1, )" + n(samplesPerFrame) + R"(, ?]> repeated = tile(reps = tensor<int32, [3]>([1, )" + n(samplesPerFrame) + R"(, 1]), x = frames)[name = string("repeated")];
            tensor<fp32, [1, ?, )" + n(samplesPerFrame) + R"(]> ordered = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = repeated)[name = string("ordered")];
            tensor<fp32, [1, ?]> wav = reshape(shape = tensor<int32, [2]>([1, -1]), x = ordered)[name = string("wav")];
    } -> (wav);
}
)");
    writeBundle(writer, repository, "Vocoder.mlmodelc");
}

void TinySupertonic3Bundles::writeRepository(const fs::path& repository, const std::vector<std::string>& estimators,
                                             std::int64_t samplesPerFrame, std::int64_t indexerSize) {
    writeDurationPredictor(repository);
    writeTextEncoder(repository);
    writeVocoder(repository, samplesPerFrame);
    for (const auto& estimator : estimators) writeEstimator(repository, estimator);
    // These numbers fit the models: 6 × 24 is the 144 latent channels, and 512 × 6 is the default
    // 3072 samples per frame. The text is fixed, so another samplesPerFrame changes the vocoder
    // but not this file.
    writeText(repository / "tts.json",
              R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})");
    // Starting from an explicit array makes a size of 0 come out as [] rather than null.
    nlohmann::json indexer = nlohmann::json::array();
    for (std::int64_t i = 0; i < indexerSize; ++i) indexer.push_back(i);
    writeText(repository / "unicode_indexer.json", indexer.dump());
}

std::string TinySupertonic3Bundles::styleJson(double base, double perScalar) {
    // Builds one style tensor as nested rows, filled in row-major order from the leading values
    // and then with 0. For style_dp both given values fall in the first row, at columns 0 and 1.
    const auto component = [](std::int64_t tokens, std::int64_t width, std::vector<double> leading) {
        nlohmann::json rows = nlohmann::json::array();
        for (std::int64_t t = 0; t < tokens; ++t) {
            nlohmann::json row = nlohmann::json::array();
            for (std::int64_t w = 0; w < width; ++w) {
                const auto index = static_cast<std::size_t>(t * width + w);
                row.push_back(index < leading.size() ? leading[index] : 0.0);
            }
            rows.push_back(row);
        }
        // The extra array around the rows is the leading axis of size 1, so the nesting agrees
        // with dims.
        return nlohmann::json{{"data", nlohmann::json::array({rows})}, {"dims", {1, tokens, width}}, {"type", "float32"}};
    };
    return nlohmann::json{{"style_ttl", component(50, 256, {})}, {"style_dp", component(8, 16, {base, perScalar})}}.dump();
}

}  // namespace testsupport
