/*
 * Provides a small, predictable replacement for a diarization network, both as an in-process
 * function and as model files on disk. One path builds a feature description and a closure that
 * computes the outputs, wrapped in a backend that can refuse output backings. The other path
 * generates program text for the same arithmetic and hands it to a bundle or package writer. Test
 * code and the running model share one controls object, which carries settings in and records out.
 * Helpers at the end produce the silence vector and the projection matrix that go with the graphs.
 */
#include "support/TinyNemotron3Models.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelError.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "support/BundleWriter.hpp"
#include "support/FunctionModel.hpp"
#include "support/PackageWriter.hpp"

namespace testsupport {

namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::Nemotron3Config;

// An embedding is the band means written four times, so dims must stay 4 × bands. The loops and
// program text below rely on that with literal 4s and 8s, so these constants can't be changed
// alone.
constexpr std::int64_t dims = 512;
constexpr std::int64_t bands = 128;
constexpr std::int64_t speakers = 8;
constexpr std::int64_t upsample = 8;

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Element (0, row, column) of a rank-3 float array.
float element(const MLMultiArray& array, std::int64_t row, std::int64_t column) {
    // Goes through the strides because rows need not be packed tightly in memory. The batch index
    // is 0 and adds nothing to the offset.
    const auto& strides = array.strides();
    return array.dataAs<float>()[row * strides[1] + column * strides[2]];
}

std::int64_t firstInt(const MLMultiArray& array) {
    return array.dataAs<std::int32_t>()[array.storageOffset(std::int64_t{0})];
}

// The copy runs over consecutive elements without checking the shape, so `values` must hold
// exactly as many floats as the shape has elements.
std::shared_ptr<MLMultiArray> floatArray(MLMultiArray::Shape shape, const std::vector<float>& values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), array->dataAs<float>());
    return array;
}

// Rejects the backings of a set number of predictions, then runs the function.
class RejectingBackend : public FunctionBackend {
public:
    RejectingBackend(coreml::MLModelDescription description, Function function,
                     std::shared_ptr<Nemotron3TestControls> controls)
        : FunctionBackend(std::move(description), std::move(function)), controls_(std::move(controls)) {}

    // Counts the call first, then either throws or runs the function. With rejectBackings at 2,
    // the first two calls with backings throw and the third runs, leaving predictionsWithBackings
    // at 3. Calls without backings use up no rejection. A rejected call never reaches the
    // function, so the recorded bias and mask stay those of the previous run.
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs,
                                                          const coreml::MLPredictionOptions& options,
                                                          coreml::MLState* state) const override {
        if (options.outputBackings.empty()) {
            ++controls_->predictionsWithoutBackings;
        } else {
            ++controls_->predictionsWithBackings;
            if (controls_->rejectBackings > 0) {
                --controls_->rejectBackings;
                throw coreml::MLModelError(coreml::MLModelError::Kind::badOutputBacking,
                                           "output backings are not supported by this model");
            }
        }
        return FunctionBackend::prediction(inputs, options, state);
    }

private:
    std::shared_ptr<Nemotron3TestControls> controls_;
};

// The outputs from packed rows of 8 probabilities each, padded with zero rows.
coreml::MLDictionaryFeatureProvider::Dictionary predictionOutputs(std::vector<float> preds, std::int64_t packedRows,
                                                                  int shorten) {
    // Rows that had no frame become zeros here, which lets the caller push just the valid rows.
    preds.resize(at(packedRows * speakers), 0.0f);
    std::vector<float> hires;
    hires.reserve(preds.size() * upsample);
    for (std::int64_t r = 0; r < packedRows; ++r) {
        for (std::int64_t u = 0; u < upsample; ++u) {
            // Row r fills the fine rows 8r to 8r + 7, so row 3 lands in rows 24 to 31.
            hires.insert(hires.end(), preds.begin() + r * speakers, preds.begin() + (r + 1) * speakers);
        }
    }
    coreml::MLDictionaryFeatureProvider::Dictionary out;
    if (shorten > 0) {
        // Shortening comes after the fine rows are built, so "speaker_preds_10ms" keeps its full
        // size. The minimum stops the unsigned subtraction from wrapping when more values are
        // dropped than exist. The result no longer holds whole rows and is therefore stored flat:
        // 24 rows have 192 values, and dropping 5 leaves the shape {187}.
        preds.resize(preds.size() - std::min<std::size_t>(preds.size(), at(shorten)));
        out.emplace("speaker_preds", MLFeatureValue::fromMultiArray(
                                         floatArray({static_cast<std::int64_t>(preds.size())}, preds)));
    } else {
        out.emplace("speaker_preds", MLFeatureValue::fromMultiArray(floatArray({1, packedRows, speakers}, preds)));
    }
    out.emplace("speaker_preds_10ms",
                MLFeatureValue::fromMultiArray(floatArray({1, packedRows * upsample, speakers}, hires)));
    return out;
}

std::string list(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    return text;
}

std::string tensor(const std::vector<std::int64_t>& shape) { return "tensor<fp32, [" + list(shape) + "]>"; }

// Gives a typed constant for the program text: {1, 24, 8} becomes "tensor<int32, [3]>([1, 24,
// 8])".
std::string intList(const std::vector<std::int64_t>& values) {
    return "tensor<int32, [" + std::to_string(values.size()) + "]>([" + list(values) + "])";
}

// preds [1, P, 8] -> "speaker_preds_10ms" [1, 8P, 8], each row repeated eight times.
std::string repeatedLines(std::int64_t p) {
    // The extra axis of length 1 sits right behind the row axis, so tiling it puts the eight
    // copies of a row next to each other. Tiling the row axis itself would repeat the whole block
    // instead, giving rows 0, 1, 2, ... eight times over.
    return "            " + tensor({1, p, 1, 8}) + " rows = reshape(shape = " + intList({1, p, 1, 8}) +
           ", x = speaker_preds)[name = string(\"rows\")];\n"
           "            " + tensor({1, p, 8, 8}) + " tiled = tile(reps = " + intList({1, 1, 8, 1}) +
           ", x = rows)[name = string(\"tiled\")];\n"
           "            " + tensor({1, p * 8, 8}) + " speaker_preds_10ms = reshape(shape = " + intList({1, p * 8, 8}) +
           ", x = tiled)[name = string(\"hires\")];\n";
}

// Averages each group of eight mel frames, joins four copies of the means into an embedding, and
// stacks cache, FIFO and chunk rows before taking the sigmoid of the first eight columns. The text
// is valid only if chunkMelFrames is 8 × chunkEncFrames and packedFrames is the sum of
// spkcacheLen, fifoLen and chunkEncFrames. The three length inputs are declared, but no operation
// reads them.
std::string monolithicProgram(const Nemotron3Config& c) {
    const auto m = c.chunkMelFrames(), t = c.chunkEncFrames(), p = c.packedFrames();
    const auto k = c.spkcacheLen, w = c.fifoLen;
    return "program(1.0)\n{\n    func main<ios17>(" + tensor({1, m, bands}) + " chunk, tensor<int32, [1]> chunk_lengths, " +
           tensor({1, k, dims}) + " spkcache, tensor<int32, [1]> spkcache_lengths, " + tensor({1, w, dims}) +
           " fifo, tensor<int32, [1]> fifo_lengths) {\n"
           "            " + tensor({1, t, 8, bands}) + " frames = reshape(shape = " + intList({1, t, 8, bands}) +
           ", x = chunk)[name = string(\"frames\")];\n"
           "            " + tensor({1, t, bands}) + " pooled = reduce_mean(axes = " + intList({2}) +
           ", keep_dims = bool(false), x = frames)[name = string(\"pooled\")];\n"
           "            " + tensor({1, t, dims}) +
           " chunk_pre_encode_embs = concat(axis = int32(2), interleave = bool(false), values = (pooled, pooled, "
           "pooled, pooled))[name = string(\"embs\")];\n"
           "            " + tensor({1, p, dims}) +
           " rows_all = concat(axis = int32(1), interleave = bool(false), values = (spkcache, fifo, "
           "chunk_pre_encode_embs))[name = string(\"rows_all\")];\n"
           "            " + tensor({1, p, 8}) + " head = slice_by_index(begin = " + intList({0, 0, 0}) +
           ", end = " + intList({1, p, 8}) + ", x = rows_all)[name = string(\"head\")];\n"
           "            " + tensor({1, p, 8}) + " speaker_preds = sigmoid(x = head)[name = string(\"preds\")];\n" +
           repeatedLines(p) + "    } -> (speaker_preds, speaker_preds_10ms, chunk_pre_encode_embs);\n}\n";
}

// The bias arrives as [1, 1, 1, P] and is reshaped to [1, P, 1] so that one value per row spreads
// over the eight speaker columns. It is added before the sigmoid and the mask multiplied after it,
// the same order as in the in-process function.
std::string splitProgram(const Nemotron3Config& c) {
    const auto p = c.packedFrames();
    return "program(1.0)\n{\n    func main<ios17>(" + tensor({1, p, dims}) + " packed, " + tensor({1, 1, 1, p}) +
           " attn_bias, " + tensor({1, p, 1}) + " output_mask) {\n"
           "            " + tensor({1, p, 8}) + " head = slice_by_index(begin = " + intList({0, 0, 0}) +
           ", end = " + intList({1, p, 8}) + ", x = packed)[name = string(\"head\")];\n"
           "            " + tensor({1, p, 1}) + " bias = reshape(shape = " + intList({1, p, 1}) +
           ", x = attn_bias)[name = string(\"bias\")];\n"
           "            " + tensor({1, p, 8}) + " biased = add(x = head, y = bias)[name = string(\"biased\")];\n"
           "            " + tensor({1, p, 8}) + " active = sigmoid(x = biased)[name = string(\"active\")];\n"
           "            " + tensor({1, p, 8}) +
           " speaker_preds = mul(x = active, y = output_mask)[name = string(\"preds\")];\n" +
           repeatedLines(p) + "    } -> (speaker_preds, speaker_preds_10ms);\n}\n";
}

}  // namespace

std::vector<float> Nemotron3TestControls::lastAttentionBias() const {
    // The copy is made under the lock, so a prediction on another thread can't replace the vector
    // halfway through. It is empty until a split prediction has run.
    std::lock_guard lock(mutex);
    return attentionBias;
}

std::vector<float> Nemotron3TestControls::lastOutputMask() const {
    // Locks separately from the bias getter. If predictions run between the two calls, the bias
    // and the mask can come from different ones.
    std::lock_guard lock(mutex);
    return outputMask;
}

Nemotron3Config TinyNemotron3Models::smallConfig(bool splitGraph, std::string modelFileName) {
    // Fields not named here keep the defaults of the configuration type.
    return Nemotron3Config{.chunkLen = 2,
                           .chunkLeftContext = 1,
                           .chunkRightContext = 1,
                           .fifoLen = 4,
                           .spkcacheLen = 16,
                           .spkcacheUpdatePeriod = 2,
                           .modelFileName = std::move(modelFileName),
                           .splitGraph = splitGraph};
}

// Describes the features for the chosen graph form, then wraps a closure that computes them. The
// model holds its own copy of the configuration and a share of the controls, so neither argument
// has to outlive the call.
std::shared_ptr<coreml::MLModel> TinyNemotron3Models::makeModel(const Nemotron3Config& config,
                                                                std::shared_ptr<Controls> controls) {
    // The closure and the backend both dereference the controls, so a caller without any still
    // needs an object behind the pointer.
    if (!controls) controls = std::make_shared<Controls>();
    const auto c = config;
    const auto p = c.packedFrames(), t = c.chunkEncFrames();
    coreml::MLModelDescription description;
    if (c.splitGraph) {
        description.inputs = {arrayFeature("packed", {1, p, dims}), arrayFeature("attn_bias", {1, 1, 1, p}),
                              arrayFeature("output_mask", {1, p, 1})};
    } else {
        description.inputs = {arrayFeature("chunk", {1, c.chunkMelFrames(), bands}),
                              arrayFeature("chunk_lengths", {1}, MLMultiArrayDataType::int32),
                              arrayFeature("spkcache", {1, c.spkcacheLen, dims}),
                              arrayFeature("spkcache_lengths", {1}, MLMultiArrayDataType::int32),
                              arrayFeature("fifo", {1, c.fifoLen, dims}),
                              arrayFeature("fifo_lengths", {1}, MLMultiArrayDataType::int32)};
    }
    // Shapes left open, so shortened outputs stay valid.
    description.outputs = {arrayFeature("speaker_preds", {}), arrayFeature("speaker_preds_10ms", {})};
    // The split form receives rows that are already embedded, so it has no chunk embeddings to
    // return.
    if (!c.splitGraph) description.outputs.push_back(arrayFeature("chunk_pre_encode_embs", {}));

    auto function = [c, p, t, controls](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
        std::vector<float> preds;
        // Appends one row of eight values, mask × sigmoid(x + bias). An input of 0 with bias 0 and
        // mask 1 gives 0.5, a strongly negative bias pushes the result towards 0, and a mask of 0
        // makes it exactly 0.
        const auto rowHead = [&](const MLMultiArray& array, std::int64_t row, float bias, float mask) {
            for (std::int64_t k = 0; k < speakers; ++k) preds.push_back(mask * sigmoid(element(array, row, k) + bias));
        };
        coreml::MLDictionaryFeatureProvider::Dictionary out;
        if (c.splitGraph) {
            const auto packed = inputs.multiArray("packed");
            const auto bias = inputs.multiArray("attn_bias");
            const auto mask = inputs.multiArray("output_mask");
            std::vector<float> biasValues, maskValues;
            for (std::int64_t r = 0; r < p; ++r) {
                // A single index is enough for both arrays: their shapes differ, but each has P
                // elements and just one axis longer than 1.
                biasValues.push_back(bias->value(r).floatValue());
                maskValues.push_back(mask->value(r).floatValue());
                rowHead(*packed, r, biasValues.back(), maskValues.back());
            }
            // Taken after the rows are computed, so readers wait just for the two moves. Both
            // vectors change under one lock and belong to the same prediction.
            std::lock_guard lock(controls->mutex);
            controls->attentionBias = std::move(biasValues);
            controls->outputMask = std::move(maskValues);
        } else {
            const auto chunk = inputs.multiArray("chunk");
            // Holds all T frames, including those past chunk_lengths, because the embedding output
            // has a fixed size.
            std::vector<float> embeddings(at(t * dims), 0.0f);
            for (std::int64_t f = 0; f < t; ++f) {
                for (std::int64_t b = 0; b < bands; ++b) {
                    float sum = 0;
                    for (std::int64_t m = 0; m < 8; ++m) sum += element(*chunk, f * 8 + m, b);
                    // Band b goes to columns b, b + 128, b + 256 and b + 384, so band 5 lands in
                    // 5, 133, 261 and 389.
                    for (std::int64_t r = 0; r < 4; ++r) embeddings[at(f * dims + r * bands + b)] = sum / 8;
                }
            }
            // The order of the names matters: cache rows come first, then FIFO rows, then the
            // chunk rows pushed below. Each part starts right after the valid rows of the one
            // before it.
            for (const char* name : {"spkcache", "fifo"}) {
                const auto array = inputs.multiArray(name);
                // The clamp keeps a negative or oversized length from reading outside the array.
                const auto rows = std::clamp<std::int64_t>(firstInt(*inputs.multiArray(std::string(name) + "_lengths")),
                                                           0, array->shape()[1]);
                for (std::int64_t r = 0; r < rows; ++r) rowHead(*array, r, 0, 1);
            }
            // Rounds up to whole encoder frames: 8 mel frames give 1, 9 give 2 and 0 gives 0. The
            // upper limit is the number of frames the chunk can hold.
            const auto valid = std::clamp<std::int64_t>((firstInt(*inputs.multiArray("chunk_lengths")) + 7) / 8, 0, t);
            for (std::int64_t f = 0; f < valid; ++f) {
                // The first eight embedding columns are the means of mel bands 0 to 7, so a test
                // steers speaker k through band k.
                for (std::int64_t k = 0; k < speakers; ++k) preds.push_back(sigmoid(embeddings[at(f * dims + k)]));
            }
            out.emplace("chunk_pre_encode_embs", MLFeatureValue::fromMultiArray(floatArray({1, t, dims}, embeddings)));
        }
        // The setting is read on each prediction, so a test can change it between calls to the
        // same model.
        auto predictions = predictionOutputs(std::move(preds), p, controls->shortenPredictions);
        out.merge(predictions);
        return out;
    };
    return std::make_shared<coreml::MLModel>(
        std::make_shared<RejectingBackend>(std::move(description), std::move(function), controls));
}

namespace {

// Both writer types offer the same calls, so one template declares the features and picks the
// program for either format. The names and shapes declared here must match the parameters and
// results in the generated text.
template <typename Writer>
std::filesystem::path writeModel(Writer& writer, const std::filesystem::path& folder, const Nemotron3Config& config) {
    const auto p = config.packedFrames();
    if (config.splitGraph) {
        writer.input("packed", "Float32", {1, p, dims})
            .input("attn_bias", "Float32", {1, 1, 1, p})
            .input("output_mask", "Float32", {1, p, 1})
            .output("speaker_preds", "Float32", {1, p, 8})
            .output("speaker_preds_10ms", "Float32", {1, p * 8, 8});
        writer.program(splitProgram(config));
    } else {
        writer.input("chunk", "Float32", {1, config.chunkMelFrames(), bands})
            .input("chunk_lengths", "Int32", {1})
            .input("spkcache", "Float32", {1, config.spkcacheLen, dims})
            .input("spkcache_lengths", "Int32", {1})
            .input("fifo", "Float32", {1, config.fifoLen, dims})
            .input("fifo_lengths", "Int32", {1})
            .output("speaker_preds", "Float32", {1, p, 8})
            .output("speaker_preds_10ms", "Float32", {1, p * 8, 8})
            .output("chunk_pre_encode_embs", "Float32", {1, config.chunkEncFrames(), dims});
        writer.program(monolithicProgram(config));
    }
    std::filesystem::create_directories(folder);
    auto name = config.modelFileName;
    // Passes the writer the bare name, so "Nemotron3Diarizer_tiny.mlmodelc" becomes
    // "Nemotron3Diarizer_tiny". A name without that suffix goes through unchanged.
    if (const auto dot = name.rfind(".mlmodelc"); dot != std::string::npos) name.erase(dot);
    return writer.write(folder, name);
}

}  // namespace

std::filesystem::path TinyNemotron3Models::writeBundle(const std::filesystem::path& folder,
                                                       const Nemotron3Config& config) {
    BundleWriter writer;
    return writeModel(writer, folder, config);
}

std::filesystem::path TinyNemotron3Models::writePackage(const std::filesystem::path& folder,
                                                        const Nemotron3Config& config) {
    PackageWriter writer;
    return writeModel(writer, folder, config);
}

std::vector<float> TinyNemotron3Models::silenceEmbedding() {
    std::vector<float> values(dims);
    // Runs from -1.0 up to about -0.489. The first eight values are close to -1, so a silence row
    // reads as about 0.27 for each speaker, below one half.
    for (std::int64_t i = 0; i < dims; ++i) values[at(i)] = -1.0f + 0.001f * static_cast<float>(i);
    return values;
}

std::vector<float> TinyNemotron3Models::projection() {
    std::vector<float> values(at(1024 * dims), 0.0f);
    for (std::int64_t m = 0; m < 8; ++m) {
        for (std::int64_t b = 0; b < bands; ++b) {
            // The matrix is stored row by row, with the flattened mel input m × 128 + b as the row
            // and the embedding column as the offset within it. Each column gets eight entries of
            // 1/8, one per mel frame, and the product is therefore a mean. Column 133, for
            // example, averages band 5 from the inputs 5, 133, 261 and so on up to 901.
            for (std::int64_t r = 0; r < 4; ++r) values[at((m * bands + b) * dims + r * bands + b)] = 1.0f / 8.0f;
        }
    }
    return values;
}

void TinyNemotron3Models::writeFloats(const std::filesystem::path& file, const std::vector<float>& values) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Copies the floats as they lie in memory, without a header or a count, so a reader has to
    // derive the number of values from the file size.
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

void TinyNemotron3Models::writeAssets(const std::filesystem::path& folder, const Nemotron3Config& config) {
    writeFloats(folder / "learnable_sil_emb.bin", silenceEmbedding());
    // Just the split form needs the projection, since the monolithic graph computes the embeddings
    // itself.
    if (config.splitGraph) writeFloats(folder / "pre_encode_proj_t.bin", projection());
}

}  // namespace testsupport
