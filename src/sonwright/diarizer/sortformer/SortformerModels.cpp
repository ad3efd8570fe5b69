/*
 * Obtains the Sortformer model and runs single steps on it. Both loaders settle the compute units,
 * time the load and end in the constructor, which checks the configuration and allocates the input
 * arrays once. runMainModel() then refills those arrays at every step, runs the model and copies
 * its outputs into plain vectors. The output readers return nothing for an absent or wrongly typed
 * array, which lets a step try another name or type before it throws.
 */
#include "sonwright/diarizer/sortformer/SortformerModels.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "platform/Environment.hpp"
#include "platform/SystemProbe.hpp"
#include "sonwright/diarizer/sortformer/SortformerError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/CompiledPackage.hpp"
#include "sonwright/shared/Elapsed.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/shared/SystemInfo.hpp"

namespace sonwright {

using coreml::MLComputeUnits;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Held through one shared pointer, so copies of SortformerModels see the same arrays and the same
// flag. The flag is atomic and may be flipped while a step reads it; the arrays have no such guard
// and depend on the caller running one step at a time.
struct SortformerModels::Inputs {
    std::shared_ptr<MLMultiArray> chunk, chunkLength, fifo, fifoLength, spkcache, spkcacheLength;
    std::atomic<bool> acceptsFloat16Embeddings{true};
};

namespace {

using Clock = std::chrono::steady_clock;

// Built on first use, which avoids depending on the initialisation order of other static objects.
const AppLogger& sortformerModelsLogger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

// `format` must consume exactly one double. Text beyond 63 characters is cut off by snprintf.
std::string fixed(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string_view caseName(ModelNames::Sortformer::Variant variant) {
    using V = ModelNames::Sortformer::Variant;
    switch (variant) {
        case V::fastV2: return "fastV2";
        case V::fastV2_1: return "fastV2_1";
        case V::balancedV2: return "balancedV2";
        case V::balancedV2_1: return "balancedV2_1";
        case V::highContextV2: return "highContextV2";
        case V::highContextV2_1: return "highContextV2_1";
        case V::efficientV2_1: return "efficientV2_1";
    }
    // Keeps the log text usable for a value that has no case above.
    return "unknown";
}

// An optional sign and decimal digits; anything else, or an overflow, is no number.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Turns away empty text, a lone sign and a doubled sign such as "+-5".
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    // Parsed unsigned because the magnitude of the smallest 64-bit integer, 2^63, does not fit the
    // signed type.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // from_chars stops at the first non-digit without an error, so "12a" is caught only by
    // comparing `end` with the end of the text.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // A negative number may reach 2^63, a positive one only 2^63 - 1.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    // The subtraction wraps in unsigned arithmetic, where negating is defined for every magnitude:
    // 5 becomes 2^64 - 5, which converts to -5.
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// The output as 32-bit floats when it is there and of `type`.
std::optional<std::vector<float>> floats(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                         MLMultiArrayDataType type) {
    const auto array = outputs.multiArray(name);
    // A different element type counts as absent, so the caller decides which types it accepts and
    // in what order.
    if (!array || array->dataType() != type) return std::nullopt;
    std::vector<float> values(static_cast<std::size_t>(array->count()));
    readFloats(*array, values);
    return values;
}

std::optional<std::int64_t> firstInteger(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    const auto array = outputs.multiArray(name);
    // The count is checked before the read because an empty array has no first element.
    if (!array || array->dataType() != MLMultiArrayDataType::int32 || array->count() == 0) return std::nullopt;
    return array->dataAs<std::int32_t>()[array->storageOffset(std::int64_t{0})];
}

// Narrows to 32 bits and writes the first element, so the array must be int32 and hold at least
// one, as the constructor makes the length arrays.
void writeLength(MLMultiArray& array, std::int64_t value) {
    array.dataAs<std::int32_t>()[array.storageOffset(std::int64_t{0})] = static_cast<std::int32_t>(value);
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      inputs_(std::make_shared<Inputs>()) {
    // Runs before the first allocation, so a rejected configuration never supplies array
    // dimensions.
    config.validate();
    auto& optimizer = *memoryOptimizer_;
    // The configuration is not stored: these shapes stay fixed for the life of the object and its
    // copies, and a different geometry needs a new SortformerModels.
    inputs_->chunk =
        optimizer.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, MLMultiArrayDataType::float32);
    inputs_->chunkLength = optimizer.createAlignedArray({1}, MLMultiArrayDataType::int32);
    inputs_->fifo =
        optimizer.createAlignedArray({1, config.fifoLen, config.preEncoderDims}, MLMultiArrayDataType::float32);
    inputs_->fifoLength = optimizer.createAlignedArray({1}, MLMultiArrayDataType::int32);
    inputs_->spkcache =
        optimizer.createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, MLMultiArrayDataType::float32);
    inputs_->spkcacheLength = optimizer.createAlignedArray({1}, MLMultiArrayDataType::int32);
}

void SortformerModels::setAcceptsFloat16Embeddings(bool accepts) { inputs_->acceptsFloat16Embeddings = accepts; }

// Decides from a live reading of this machine; the other overload accepts a given probe, which
// lets the decision be made for a chosen one.
MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
    return recommendedComputeUnits(config, platform::SystemProbe());
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                         const platform::SystemProbe& probe) {
    using V = ModelNames::Sortformer::Variant;
    // The variant is tested for presence first, since the comparisons dereference it. A
    // configuration without a variant is therefore never treated as large.
    const bool large = config.modelVariant &&
                       (*config.modelVariant == V::highContextV2 || *config.modelVariant == V::highContextV2_1) &&
                       config.precision == ModelNames::Sortformer::ModelPrecision::fp16;
    if (!large) return MLComputeUnits::all;
    const auto bytes = probe.memoryTotalBytes();
    // An unreadable memory size does not restrict the choice.
    if (!bytes) return MLComputeUnits::all;
    // Measured in units of 2^30 bytes, so a machine reporting 8,000,000,000 bytes comes to about
    // 7.45, falls below the limit and gets cpuOnly; the warning prints it as 7.5GB.
    const double gibibytes = static_cast<double>(*bytes) / static_cast<double>(1ULL << 30);
    if (gibibytes >= 8.0) return MLComputeUnits::all;
    sortformerModelsLogger().warning(
        "Loading large fp16 " + std::string(caseName(*config.modelVariant)) + " head on a " + fixed(gibibytes, "%.1f") +
        "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
        "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
        "computeUnits explicitly to override.");
    return MLComputeUnits::cpuOnly;
}

coreml::MLModelConfiguration SortformerModels::defaultConfiguration() {
    coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // Only whether "CI" yields a value matters; its content is not examined. load() does not start
    // from this configuration but sets the compute units on a fresh one.
    configuration.computeUnits = platform::Environment::get("CI").has_value() ? MLComputeUnits::cpuAndNeuralEngine
                                                                             : MLComputeUnits::all;
    return configuration;
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits) {
    sortformerModelsLogger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    // Started before compilation, so the reported duration covers both compiling and loading.
    const auto started = Clock::now();
    sortformerModelsLogger().info("Compiling main model...");
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits.value_or(recommendedComputeUnits(config));
    // A package compiles to a private bundle first; a compiled bundle loads as it is.
    auto model = mainModelPath.extension() == ".mlmodelc" ? coreml::MLModel::load(mainModelPath, configuration)
                                                          : CompiledPackage::load(mainModelPath, configuration);
    sortformerModelsLogger().info("Loaded main Sortformer model (computeUnits=" +
                                  std::to_string(static_cast<int>(configuration.computeUnits)) + ")");
    // Taken before the constructor runs, which leaves the allocation of the input arrays out of
    // the figure.
    const double elapsed = secondsSince(started);
    sortformerModelsLogger().info("Models loaded in " + fixed(elapsed, "%.2f") + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       std::optional<MLComputeUnits> computeUnits,
                                                       const DownloadProgressHandler& progressHandler) {
    sortformerModelsLogger().info("Loading Sortformer models from HuggingFace...");
    const auto started = Clock::now();
    const auto directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    // The bundle name below is derived from the variant, so there is nothing to request without
    // one. load() has no such need, because its caller supplies the path.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    // Serves both as the bundle to request and as the key to look up in the returned map.
    const std::string name = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
    sortformerModelsLogger().info("Downloading Sortformer models from HuggingFace from bundle: " + name + "...");
    const auto units = computeUnits.value_or(recommendedComputeUnits(config));
    SystemInfo::logOnce(ModelHub::logger());
    auto models = ModelHub::loadModels(Repo::sortformer, {name}, directory, units, name, DownloadConfig::defaultConfig,
                                       progressHandler);
    const auto found = models.find(name);
    // A null entry is treated like a missing one, so the constructor is not handed a null model
    // from here.
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    }
    // Includes the time of any download as well as the load.
    const double elapsed = secondsSince(started);
    sortformerModelsLogger().info("Sortformer models loaded from HuggingFace in " + fixed(elapsed, "%.2f") + "s");
    return SortformerModels(config, found->second, elapsed);
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    const auto& metadata = mainModel_->modelDescription().creatorDefinedMetadata;
    // A missing key and an unparsable value give the same empty result.
    const auto read = [&](const char* key) -> std::optional<std::int64_t> {
        const auto found = metadata.find(key);
        if (found == metadata.end()) return std::nullopt;
        return parseInteger(found->second);
    };
    const auto chunkLen = read("chunk_len");
    const auto left = read("chunk_left_context");
    const auto right = read("chunk_right_context");
    const auto fifoLen = read("fifo_len");
    const auto spkcacheLen = read("spkcache_len");
    // All or nothing: a caller never receives a geometry in which some fields are merely defaults.
    if (!chunkLen || !left || !right || !fifoLen || !spkcacheLen) return std::nullopt;
    // Filled by position, so the order must follow the fields of EmbeddedConfig. All five have the
    // same type, and a swap would compile unnoticed.
    return EmbeddedConfig{*chunkLen, *left, *right, *fifoLen, *spkcacheLen};
}

// Although const, this writes to the shared arrays through inputs_, so constness does not make
// overlapping calls possible. The lengths are passed on as given, without comparison to the spans
// or array sizes; the caller must keep them consistent.
SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk,
                                                                 std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo, std::int64_t fifoLength,
                                                                 const SortformerConfig& /*config*/) const {
    auto& in = *inputs_;
    // The arrays still hold the previous step's values, so the part beyond the new data has to be
    // zeroed. With room for 40 FIFO frames and 10 supplied, frames 10 to 39 become zero and
    // fifoLength should be 10.
    memoryOptimizer_->optimizedCopy(chunk, *in.chunk, 0, true);
    memoryOptimizer_->optimizedCopy(fifo, *in.fifo, 0, true);
    memoryOptimizer_->optimizedCopy(spkcache, *in.spkcache, 0, true);
    writeLength(*in.chunkLength, chunkLength);
    writeLength(*in.fifoLength, fifoLength);
    writeLength(*in.spkcacheLength, spkcacheLength);

    using coreml::MLFeatureValue;
    const coreml::MLDictionaryFeatureProvider features{
        {"chunk", MLFeatureValue::fromMultiArray(in.chunk)},
        {"chunk_lengths", MLFeatureValue::fromMultiArray(in.chunkLength)},
        {"spkcache", MLFeatureValue::fromMultiArray(in.spkcache)},
        {"spkcache_lengths", MLFeatureValue::fromMultiArray(in.spkcacheLength)},
        {"fifo", MLFeatureValue::fromMultiArray(in.fifo)},
        {"fifo_lengths", MLFeatureValue::fromMultiArray(in.fifoLength)},
    };
    const auto outputs = mainModel_->prediction(features);

    constexpr auto f32 = MLMultiArrayDataType::float32;
    // The "_out" name wins when both exist. Only float32 is accepted here, so predictions in
    // another type also end in the "Missing" error.
    auto predictions = floats(*outputs, "speaker_preds_out", f32);
    if (!predictions) predictions = floats(*outputs, "speaker_preds", f32);
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");

    // The same order of names applies, but the value must be a non-empty int32 array.
    auto length = firstInteger(*outputs, "chunk_pre_encoder_lengths_out");
    if (!length) length = firstInteger(*outputs, "chunk_pre_encoder_lengths");
    if (!length) {
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    }

    auto embeddings = floats(*outputs, "chunk_pre_encoder_embs_out", f32);
    if (!embeddings) embeddings = floats(*outputs, "chunk_pre_encoder_embs", f32);
    // Half precision is the last resort: float32 under either name is preferred, and float16 is
    // looked up only under the "_out" name. With the flag off, a model offering nothing but
    // float16 embeddings fails below.
    if (!embeddings && in.acceptsFloat16Embeddings) {
        embeddings = floats(*outputs, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float16);
    }
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");

    // The result owns its vectors, so it stays valid after `outputs` is gone and after the next
    // step overwrites the input arrays.
    return {std::move(*predictions), std::move(*embeddings), *length};
}

}  // namespace sonwright
