/*
 * Loads the Core ML model with its side files, from a folder or through a download cache, and runs
 * it on one chunk plus the streaming memory. run() hands chunk, cache and FIFO to the model
 * separately; runSplit() does the first projection itself and packs the three into one sequence.
 * Both fill the input arrays allocated by the constructor, predict into preallocated outputs where
 * accepted, and copy the results out as plain floats. Copies of the object share these arrays and
 * the prediction options, so two predictions must not overlap, even through different copies.
 */
#include "sonwright/diarizer/nemotron3/Nemotron3Models.hpp"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "coreml/Float16.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "coreml/mil/ops/Blas.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Error.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Types.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/CompiledPackage.hpp"
#include "sonwright/shared/Elapsed.hpp"
#include "sonwright/shared/IntegerCasts.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Allocated once and overwritten by each prediction. The second group exists only for a split
// graph, and embsBacking only for a graph that is not split, so a null pointer here tells the two
// modes apart.
struct Nemotron3Models::Arrays {
    std::shared_ptr<MLMultiArray> chunk, spkcache, fifo, chunkLength, spkcacheLength, fifoLength;
    std::shared_ptr<MLMultiArray> packed, attnBias, outputMask;
    std::shared_ptr<MLMultiArray> predsBacking, hiresBacking, embsBacking;
    coreml::MLPredictionOptions options;
};

namespace {

using Clock = std::chrono::steady_clock;

// Input values per encoder frame, and the number of rows in the projection matrix. A chunk is read
// as consecutive runs of this length: with 128 features per mel frame, 8 mel frames make one run.
constexpr std::int64_t projectionRows = 1024;
// 1024 × 512 floats of 4 bytes, or 2,097,152 bytes; the projection file must have exactly this
// size.
constexpr std::uintmax_t projectionBytes = 1024 * 512 * sizeof(float);

const AppLogger& logger() {
    static const AppLogger instance("Nemotron3Models");
    return instance;
}

// An empty file gives an empty string, while one that cannot be opened or read gives nullopt, so
// callers can tell the two apart.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return bytes;
}

// Little-endian 32-bit floats, as this platform stores them.
std::vector<float> floatsOf(const std::string& bytes) {
    // The division drops up to three trailing bytes. memcpy is used because a string's bytes need
    // not be aligned for float.
    std::vector<float> values(bytes.size() / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

void writeScalar(MLMultiArray& array, std::int64_t value) {
    array.dataAs<std::int32_t>()[array.storageOffset(std::int64_t{0})] = static_cast<std::int32_t>(value);
}

// Text of nothing but whitespace returns early, since there is no first character to cut from.
// This lets the version marker end in a newline and still compare equal.
std::string trimmed(const std::string& text) {
    constexpr const char* space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Replaces `path` whole: written beside it, then renamed over it. Failures are ignored: the
// next load finds no marker and fetches again.
void writeMarker(const fs::path& path, std::string_view text) {
    const auto temporary = path.parent_path() / (path.filename().string() + ".partial");
    {
        // The inner scope closes the stream before the rename, so the file moved into place is
        // complete. A failed open or flush returns without touching the existing marker.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) return;
        file << text;
        if (!file.flush()) return;
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) fs::remove(temporary, error);
}

// Builds the models from files already on disk. The model bundle and the side files are passed as
// separate folders because the download cache keeps the bundle in a subdirectory, with the side
// files at its root.
Nemotron3Models loadFromFolder(const Nemotron3Config& config, const fs::path& bundle, const fs::path& assets,
                               coreml::MLComputeUnits computeUnits) {
    const auto started = Clock::now();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    std::shared_ptr<coreml::MLModel> model;
    // The bundle named by the config wins; a package of the same name with the extension swapped
    // is tried only when the bundle does not exist.
    if (fs::exists(bundle)) {
        model = coreml::MLModel::load(bundle, configuration);
    } else if (auto package = fs::path(bundle).replace_extension("mlpackage"); fs::exists(package)) {
        model = CompiledPackage::load(package, configuration);
    } else {
        throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName + " nor its .mlpackage found at " +
                                              bundle.parent_path().string());
    }

    const std::string silenceName(ModelNames::Nemotron3::silenceEmbeddingFile);
    const auto silence = readFile(assets / silenceName);
    if (!silence) throw Nemotron3Error::modelLoadFailed("Missing " + silenceName + " in " + assets.string());
    const auto count = silence->size() / sizeof(float);
    // Compares whole floats, so trailing bytes that do not fill a float go unnoticed here; the
    // projection below is compared by exact byte count.
    if (static_cast<std::int64_t>(count) != config.preEncoderDims) {
        throw Nemotron3Error::modelLoadFailed(silenceName + " has " + std::to_string(count) + " floats, expected " +
                                              std::to_string(config.preEncoderDims));
    }
    std::optional<std::vector<float>> projection;
    // The projection is read only for a split graph; otherwise it stays empty, and that is one of
    // the things runSplit() checks.
    if (config.splitGraph) {
        const auto bytes = readFile(assets / ModelNames::Nemotron3::preEncodeProjectionFile);
        if (!bytes || bytes->size() != projectionBytes) {
            throw Nemotron3Error::modelLoadFailed(
                "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + assets.string());
        }
        projection = floatsOf(*bytes);
    }
    const double elapsed = secondsSince(started);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", elapsed);
    logger().info(std::string("Loaded Nemotron 3 diarization model in ") + seconds + "s");
    return Nemotron3Models(config, std::move(model), floatsOf(*silence), std::move(projection), elapsed);
}

}  // namespace

// Checks the side data against the config, then allocates every array a prediction needs. The
// array sizes come from this config, and the config itself is not kept, so later calls to run() or
// runSplit() must pass one with the same dimensions. The model must not be null, as its
// description is read for the output types.
Nemotron3Models::Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<coreml::MLModel> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : model_(std::move(model)),
      silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(preEncodeProjection)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      arrays_(std::make_shared<Arrays>()) {
    config.validate();
    if (static_cast<std::int64_t>(silenceEmbedding_.size()) != config.preEncoderDims) {
        throw Nemotron3Error::invalidState("silence embedding has " + std::to_string(silenceEmbedding_.size()) +
                                           " values, expected " + std::to_string(config.preEncoderDims));
    }
    if (preEncodeProjection_ &&
        static_cast<std::int64_t>(preEncodeProjection_->size()) != projectionRows * config.preEncoderDims) {
        throw Nemotron3Error::invalidState("pre-encode projection has " + std::to_string(preEncodeProjection_->size()) +
                                           " values, expected " + std::to_string(projectionRows * config.preEncoderDims));
    }
    auto& optimizer = *memoryOptimizer_;
    auto& a = *arrays_;
    const auto f32 = MLMultiArrayDataType::float32;
    const auto i32 = MLMultiArrayDataType::int32;
    const std::int64_t d = config.preEncoderDims, n = config.numSpeakers, packed = config.packedFrames();
    a.chunk = optimizer.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, f32);
    a.spkcache = optimizer.createAlignedArray({1, config.spkcacheLen, d}, f32);
    a.fifo = optimizer.createAlignedArray({1, config.fifoLen, d}, f32);
    a.chunkLength = optimizer.createAlignedArray({1}, i32);
    a.spkcacheLength = optimizer.createAlignedArray({1}, i32);
    a.fifoLength = optimizer.createAlignedArray({1}, i32);
    if (config.splitGraph) {
        // packedFrames() rows of d values hold cache, FIFO and chunk together; the bias and the
        // mask have one value per row.
        a.packed = optimizer.createAlignedArray({1, packed, d}, f32);
        a.attnBias = MLMultiArray::make({1, 1, 1, packed}, f32);
        a.outputMask = MLMultiArray::make({1, packed, 1}, f32);
    }
    a.predsBacking = outputBacking(*model_, "speaker_preds", {1, packed, n});
    a.hiresBacking = outputBacking(*model_, "speaker_preds_10ms", {1, packed * config.upsampleFactor, n});
    if (!config.splitGraph) a.embsBacking = outputBacking(*model_, "chunk_pre_encode_embs", {1, config.chunkEncFrames(), d});
    // The options hold the same arrays as predsBacking and hiresBacking, so a prediction that
    // accepts them writes straight into memory readOutput() can reach.
    a.options.outputBackings = {{"speaker_preds", a.predsBacking}, {"speaker_preds_10ms", a.hiresBacking}};
    if (a.embsBacking) a.options.outputBackings.emplace("chunk_pre_encode_embs", a.embsBacking);
}

std::shared_ptr<MLMultiArray> Nemotron3Models::outputBacking(std::optional<MLMultiArrayDataType> declaredType,
                                                             const MLMultiArray::Shape& shape) {
    // Without a declared type the array is float16; floats() widens it when reading.
    return MLMultiArray::make(shape, declaredType.value_or(MLMultiArrayDataType::float16));
}

std::shared_ptr<MLMultiArray> Nemotron3Models::outputBacking(const coreml::MLModel& model, const std::string& name,
                                                             const MLMultiArray::Shape& shape) {
    std::optional<MLMultiArrayDataType> declared;
    // An output that is absent from the description, or is not a multi-array, leaves the type
    // undeclared and falls to the default instead of failing.
    if (const auto* output = model.modelDescription().output(name); output && output->multiArrayConstraint) {
        declared = output->multiArrayConstraint->dataType;
    }
    return outputBacking(declared, shape);
}

// Uses a local folder as it is: nothing is downloaded, and no version marker is read or written.
Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      coreml::MLComputeUnits computeUnits) {
    config.validate();
    return loadFromFolder(config, directory / config.modelFileName, directory, computeUnits);
}

// Brings the cache up to date and then loads from it. The order matters: stale files go first, the
// bundle and side files are fetched if absent, the marker is written, and only then is the model
// loaded.
Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     coreml::MLComputeUnits computeUnits,
                                                     const DownloadProgressHandler& progressHandler) {
    config.validate();
    // The name becomes part of cache paths and of the removal a failed download may do.
    const auto& name = config.modelFileName;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        throw Nemotron3Error::modelLoadFailed("modelFileName \"" + name +
                                              "\" must be a plain file name without \"/\" or \"..\"");
    }
    constexpr Repo repo = Repo::nemotron3Diarization;
    const auto base = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const auto repositoryFolder = base / folderName(repo);
    const std::string bundlePath = config.hubSubdirectory() + "/" + name;
    const auto bundle = repositoryFolder / bundlePath;

    // Must come before the existence checks below, which would otherwise accept files of another
    // weights version.
    discardStaleCache(repositoryFolder);
    // Looks for a file inside the bundle rather than for the folder, so an empty folder does not
    // pass for a downloaded model.
    if (!fs::exists(bundle / "coremldata.bin")) {
        logger().info("Downloading " + bundlePath + " from " + remotePath(repo) + "...");
        ModelHub::downloadSubdirectory(repo, bundlePath, repositoryFolder, DownloadConfig::defaultConfig,
                                       progressHandler);
    }

    std::vector<std::string> missing;
    // The silence embedding is needed in both modes, the projection only for a split graph, so at
    // most two names can be missing.
    std::vector<std::string> required{std::string(ModelNames::Nemotron3::silenceEmbeddingFile)};
    if (config.splitGraph) required.emplace_back(ModelNames::Nemotron3::preEncodeProjectionFile);
    for (const auto& asset : required) {
        if (!fs::exists(repositoryFolder / asset)) missing.push_back(asset);
    }
    if (!missing.empty()) {
        // One missing asset is fetched as the only name asked for; both are the full asset set.
        std::optional<std::string> only;
        if (missing.size() == 1) only = missing.front();
        ModelHub::download(repo, base, only);
    }

    // Written after the downloads, so if one throws in a fresh cache there is no marker and the
    // next load starts over. It precedes the model load, so a failure there does not cause another
    // download.
    writeMarker(repositoryFolder / ModelNames::Nemotron3::weightsVersionFile,
                std::string(ModelNames::Nemotron3::weightsVersion) + "\n");
    return loadFromFolder(config, bundle, repositoryFolder, computeUnits);
}

// Deletes the whole repository folder, including bundles of other configurations, unless its
// marker equals the expected version. A missing or unreadable marker counts as stale; a missing
// folder is left alone. If the removal fails, remove_all throws and the load ends there.
void Nemotron3Models::discardStaleCache(const fs::path& repositoryFolder) {
    if (!fs::exists(repositoryFolder)) return;
    const auto marker = readFile(repositoryFolder / ModelNames::Nemotron3::weightsVersionFile);
    const auto version = marker ? std::optional<std::string>(trimmed(*marker)) : std::nullopt;
    if (version && *version == ModelNames::Nemotron3::weightsVersion) return;
    logger().info("Cached Nemotron 3 models are from " + version.value_or("an earlier release") + "; replacing with " +
                  std::string(ModelNames::Nemotron3::weightsVersion) + ".");
    fs::remove_all(repositoryFolder);
}

// Runs before any chunk data is written to the shared arrays or projected. A chunk may be longer
// than needed but not shorter, and a length of 0 is accepted.
void Nemotron3Models::checkChunk(std::span<const float> chunk, std::int64_t chunkLength,
                                 const Nemotron3Config& config) const {
    const std::int64_t needed = config.chunkMelFrames() * config.melFeatures;
    if (static_cast<std::int64_t>(chunk.size()) < needed) {
        throw Nemotron3Error::invalidState("chunk features hold " + std::to_string(chunk.size()) +
                                           " values, expected " + std::to_string(needed));
    }
    if (chunkLength < 0 || chunkLength > config.chunkMelFrames()) {
        throw Nemotron3Error::invalidState("chunk length " + std::to_string(chunkLength) + " is outside 0 to " +
                                           std::to_string(config.chunkMelFrames()) + " mel frames");
    }
}

// Tries with output backings first and falls back to a prediction without them. The first failure
// is only logged, since it may come from the backings; an error from the second attempt reaches
// the caller.
std::shared_ptr<coreml::MLFeatureProvider> Nemotron3Models::predict(const coreml::MLFeatureProvider& inputs) const {
    auto& options = arrays_->options;
    try {
        return model_->prediction(inputs, options);
    } catch (const std::exception& error) {
        // With no backings in use a retry would repeat the same call, so the error is passed on.
        if (options.outputBackings.empty()) throw;
        logger().warning(std::string("Output backings rejected (") + error.what() + "); retrying without them");
        // Shared by every copy: later predictions all run without backings.
        options.outputBackings.clear();
    }
    return model_->prediction(inputs, options);
}

// Times the prediction and the readback separately. A split graph is asked for no embeddings,
// because runSplit() has already computed them.
void Nemotron3Models::predictAndRead(const coreml::MLFeatureProvider& inputs, bool withEmbeddings,
                                     Output& output) const {
    const auto& a = *arrays_;
    const auto predicting = Clock::now();
    const auto outputs = predict(inputs);
    output.predictSeconds = secondsSince(predicting);
    const auto reading = Clock::now();
    output.predictions = readOutput(*outputs, "speaker_preds", a.predsBacking);
    output.highResPredictions = readOutput(*outputs, "speaker_preds_10ms", a.hiresBacking);
    if (withEmbeddings) output.chunkEmbeddings = readOutput(*outputs, "chunk_pre_encode_embs", a.embsBacking);
    output.readbackSeconds = secondsSince(reading);
}

// Takes the array the model returned, or the backing when the provider has none under that name,
// and throws if both are null. The result is a copy, so the next prediction can overwrite the
// backing without changing it.
std::vector<float> Nemotron3Models::readOutput(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                               const std::shared_ptr<MLMultiArray>& backing) const {
    auto array = outputs.multiArray(name);
    if (!array) array = backing;
    if (!array) throw Nemotron3Error::inferenceFailed("Missing " + name + " output");
    return floats(*array);
}

// Copies chunk and memory into the input arrays, each with its own length, and lets the model do
// the projection and the packing. The state is only read; bringing it up to date is the caller's
// job.
Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, std::int64_t chunkLength,
                                             const Nemotron3StreamingState& state,
                                             const Nemotron3Config& config) const {
    const auto started = Clock::now();
    checkChunk(chunk, chunkLength, config);
    auto& a = *arrays_;
    memoryOptimizer_->optimizedCopy(chunk, *a.chunk, 0, true);
    memoryOptimizer_->optimizedCopy(state.spkcache, *a.spkcache, 0, true);
    memoryOptimizer_->optimizedCopy(state.fifo, *a.fifo, 0, true);
    writeScalar(*a.chunkLength, chunkLength);
    writeScalar(*a.spkcacheLength, state.spkcacheLength);
    writeScalar(*a.fifoLength, state.fifoLength);
    using coreml::MLFeatureValue;
    const coreml::MLDictionaryFeatureProvider inputs{
        {"chunk", MLFeatureValue::fromMultiArray(a.chunk)},
        {"chunk_lengths", MLFeatureValue::fromMultiArray(a.chunkLength)},
        {"spkcache", MLFeatureValue::fromMultiArray(a.spkcache)},
        {"spkcache_lengths", MLFeatureValue::fromMultiArray(a.spkcacheLength)},
        {"fifo", MLFeatureValue::fromMultiArray(a.fifo)},
        {"fifo_lengths", MLFeatureValue::fromMultiArray(a.fifoLength)},
    };
    Output output;
    output.inputPrepSeconds = secondsSince(started);
    predictAndRead(inputs, true, output);
    // Computed from the input rather than read from the model, rounding up: with a factor of 8,
    // 100 mel frames give 107 / 8 = 13 encoder frames.
    output.chunkLength = (chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor;
    return output;
}

// Projects the chunk on the CPU, then lays the used rows of cache, FIFO and chunk end to end, so
// the model sees one sequence without gaps, plus a bias and a mask marking where it stops.
Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, std::int64_t chunkLength,
                                                  const Nemotron3StreamingState& state,
                                                  const Nemotron3Config& config) const {
    auto& a = *arrays_;
    if (!a.packed || !a.attnBias || !a.outputMask || !preEncodeProjection_) {
        throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
    }
    const auto started = Clock::now();
    checkChunk(chunk, chunkLength, config);
    const std::int64_t t = config.chunkEncFrames(), d = config.preEncoderDims;
    Output output;
    // All t rows are projected, padding included, but only the first valid ones are packed and
    // reported through chunkLength.
    output.chunkEmbeddings.resize(at(t * d));
    projectChunk(chunk, *preEncodeProjection_, t, d, output.chunkEmbeddings);

    const std::int64_t valid = (chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor;
    const std::int64_t cacheRows = state.spkcacheLength, fifoRows = state.fifoLength;
    const std::int64_t used = cacheRows + fifoRows + valid, packedRows = config.packedFrames();
    // putRows copies through raw pointers with no bounds checks of its own, so the lengths must be
    // checked before it runs.
    if (cacheRows < 0 || fifoRows < 0 || cacheRows > config.spkcacheLen || fifoRows > config.fifoLen) {
        throw Nemotron3Error::invalidState("memory lengths " + std::to_string(cacheRows) + " and " +
                                           std::to_string(fifoRows) + " exceed the configuration");
    }
    auto& packed = *a.packed;
    // Rows may be spaced wider than d values in an aligned array, so each is addressed through the
    // stride instead of copying the block in one piece.
    const std::int64_t rowStride = packed.strides()[1];
    float* base = packed.dataAs<float>();
    const auto putRows = [&](const float* source, std::int64_t rows, std::int64_t first) {
        for (std::int64_t r = 0; r < rows; ++r) std::copy_n(source + r * d, d, base + (first + r) * rowStride);
    };
    // With 2 cache rows, 3 FIFO rows and 4 valid chunk rows, the cache takes rows 0 to 1, the FIFO
    // 2 to 4 and the chunk 5 to 8, and used is 9.
    putRows(state.spkcache.data(), cacheRows, 0);
    putRows(state.fifo.data(), fifoRows, cacheRows);
    putRows(output.chunkEmbeddings.data(), valid, cacheRows + fifoRows);
    // The array still holds the previous chunk's rows, so those past the used part must be
    // cleared.
    for (std::int64_t r = used; r < packedRows; ++r) std::fill_n(base + r * rowStride, d, 0.0f);

    auto& bias = *a.attnBias;
    auto& mask = *a.outputMask;
    // Both arrays are rewritten in full because used changes from chunk to chunk: rows below it
    // get bias 0 and mask 1, the rest bias -30000 and mask 0.
    for (std::int64_t i = 0; i < packedRows; ++i) {
        const bool inside = i < used;
        bias.dataAs<float>()[bias.storageOffset(i)] = inside ? 0.0f : -30000.0f;
        mask.dataAs<float>()[mask.storageOffset(i)] = inside ? 1.0f : 0.0f;
    }
    using coreml::MLFeatureValue;
    const coreml::MLDictionaryFeatureProvider inputs{
        {"packed", MLFeatureValue::fromMultiArray(a.packed)},
        {"attn_bias", MLFeatureValue::fromMultiArray(a.attnBias)},
        {"output_mask", MLFeatureValue::fromMultiArray(a.outputMask)},
    };
    output.inputPrepSeconds = secondsSince(started);
    // No embeddings are requested: embsBacking is null in this mode, and output.chunkEmbeddings is
    // already filled.
    predictAndRead(inputs, false, output);
    output.chunkLength = valid;
    return output;
}

// Multiplies a frames × 1024 matrix by a 1024 × dims one, both row-major, so each output row is
// one encoder frame of dims values.
void Nemotron3Models::projectChunk(std::span<const float> chunk, std::span<const float> projection,
                                   std::int64_t frames, std::int64_t dims, std::span<float> out) {
    // The BLAS call gets bare pointers and trusts the dimensions, so all three spans are measured
    // first; longer ones are fine.
    if (static_cast<std::int64_t>(chunk.size()) < frames * projectionRows ||
        static_cast<std::int64_t>(projection.size()) < projectionRows * dims ||
        static_cast<std::int64_t>(out.size()) < frames * dims) {
        throw Nemotron3Error::invalidState("pre-encode projection of " + std::to_string(frames) + " frames over " +
                                           std::to_string(chunk.size()) + " values does not fit");
    }
    // OpenBLAS is held to one thread for the whole process, also when no model kernel has run
    // yet: the product stays on the calling thread.
    coreml::holdBlasToOneThread();
    // The 0.0f factor makes the product overwrite out instead of adding to what it held.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(frames), static_cast<int>(dims),
                static_cast<int>(projectionRows), 1.0f, chunk.data(), static_cast<int>(projectionRows),
                projection.data(), static_cast<int>(dims), 0.0f, out.data(), static_cast<int>(dims));
}

// Returns the elements densely in row-major order, whatever padding the array has between rows. It
// copies row by row where the layout allows and otherwise reads one element at a time.
std::vector<float> Nemotron3Models::floats(const MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::int64_t count = array.count();
    std::vector<float> values(at(count));
    // An empty array leaves here, so the span calculation below has at least one row.
    if (count == 0) return values;

    std::int64_t rows = 0, columns = 0, rowStride = 0;
    // A last stride other than 1 means neighbouring elements are not adjacent, which rules out
    // copying by rows.
    bool byElement = strides.empty() || strides.back() != 1;
    if (!byElement) {
        const auto rank = shape.size();
        // If all dimensions before the last two are 1, the array is a single matrix and its row
        // stride may include padding. The rank test comes first because end() - 2 needs two
        // dimensions.
        if (rank >= 2 && std::all_of(shape.begin(), shape.end() - 2, [](std::int64_t s) { return s == 1; })) {
            rows = shape[rank - 2];
            columns = shape[rank - 1];
            rowStride = strides[rank - 2];
        } else if (array.isContiguous()) {
            // Contiguous data of another shape, such as a one-dimensional array, is treated as one
            // long row.
            rows = 1;
            columns = count;
            rowStride = count;
        } else {
            byElement = true;
        }
    }
    const auto type = array.dataType();
    if (byElement || (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32)) {
        // Slower path for scattered layouts and other element types; value(i) finds and converts
        // each element.
        for (std::int64_t i = 0; i < count; ++i) values[at(i)] = array.value(i).floatValue();
        return values;
    }
    // The last row counts without its padding, so nothing beyond it is read. For shape {1, 3, 8}
    // with a row stride of 16, the span is 8 + 16 × 2 = 40 values, not 48.
    const std::int64_t span = columns + rowStride * (rows - 1);
    const std::int64_t first = array.storageOffset(std::int64_t{0});
    const auto copyRows = [&](const float* source) {
        for (std::int64_t r = 0; r < rows; ++r) std::copy_n(source + r * rowStride, columns, values.data() + r * columns);
    };
    if (type == MLMultiArrayDataType::float16) {
        // The whole span is widened in one call, padding included, and copyRows then leaves the
        // padding out. wide starts at the first element, so the offset is applied only to the
        // source pointer.
        std::vector<float> wide(at(span));
        const auto* half = reinterpret_cast<const std::uint16_t*>(array.dataAs<coreml::Float16>());
        coreml::convertHalfToFloat(half + first, wide.data(), wide.size());
        copyRows(wide.data());
    } else {
        copyRows(array.dataAs<float>() + first);
    }
    return values;
}

}  // namespace sonwright
