/*
 * Reads a model's geometry from JSON and checks it before arrays are sized from it. Reading is
 * lenient: fromMetadataFile() swaps a missing or mistyped value for a fallback and reports only a
 * file that is unreadable, not JSON or not an object. Checking is strict and separate: validate()
 * throws on the first bad value, so a caller must run it after reading. The checks go from single
 * values to products, because the product checks rely on positive factors.
 */
#include "sonwright/asr/parakeet/streaming/nemotron/NemotronStreamingConfig.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "coreml/MLMultiArray.hpp"
#include "platform/JsonInput.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/JsonNumbers.hpp"

namespace sonwright {

namespace {

using Json = nlohmann::json;

std::optional<std::int64_t> integerValue(const Json& value) { return JsonNumbers::integralInt64Value(value); }

// A key of the wrong type counts as a missing one: both give the fallback, with no error.
std::int64_t integerOr(const Json& object, const char* key, std::int64_t fallback) {
    const auto found = object.find(key);
    if (found == object.end()) return fallback;
    return integerValue(*found).value_or(fallback);
}

// A list of integer-valued numbers, or the fallback when the key is missing or any element is
// something else.
std::vector<std::int64_t> integersOr(const Json& object, const char* key, std::vector<std::int64_t> fallback) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return fallback;
    std::vector<std::int64_t> values;
    for (const auto& element : *found) {
        const auto value = integerValue(element);
        // One bad element discards the whole list. Dropping just that element would change the
        // rank of the shape.
        if (!value) return fallback;
        values.push_back(*value);
    }
    return values;
}

std::string listText(const std::vector<std::int64_t>& values) { return coreml::MLMultiArray::describeShape(values); }

[[noreturn]] void refuse(const std::string& key, const std::string& value, const std::string& allowed) {
    throw ASRError::processingFailed("metadata.json: " + key + " " + value + " is not usable; " + allowed);
}

void requirePositive(const char* key, std::int64_t value) {
    if (value < 1) refuse(key, std::to_string(value), "it must be 1 or more");
}

// The element count of `shape`, or nothing when it passes maxElements (or overflows).
std::optional<std::int64_t> boundedCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) {
        // The product is checked after each factor, so the count stays below 2^31 before the next
        // multiplication. The shape {1, 24, 70, 1024} runs through 1, 24, 1,680 and 1,720,320.
        // Factors must be positive: a 0 would hide the size of the others.
        if (__builtin_mul_overflow(count, dimension, &count) || count > NemotronStreamingConfig::maxElements) {
            return std::nullopt;
        }
    }
    return count;
}

void requireCacheShape(const char* key, const std::vector<std::int64_t>& shape) {
    if (shape.empty()) refuse(key, listText(shape), "a cache needs at least one dimension");
    // Runs before boundedCount(), which expects positive dimensions.
    for (const std::int64_t dimension : shape) {
        if (dimension < 1) refuse(key, listText(shape), "every dimension must be 1 or more");
    }
    if (!boundedCount(shape)) {
        refuse(key, listText(shape),
               "a cache may hold at most " + std::to_string(NemotronStreamingConfig::maxElements) + " elements");
    }
}

}  // namespace

nlohmann::json NemotronStreamingConfig::readMetadataObject(const std::filesystem::path& file,
                                                           const std::string& notAnObjectMessage) {
    std::error_code error;
    // With the error code overload this is false for a missing path, a folder and a failed query
    // alike, so the three share one message.
    if (!std::filesystem::is_regular_file(file, error)) {
        throw ASRError::processingFailed("Cannot read metadata.json: " + file.string() + " is not a readable file");
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.is_open() || in.bad()) throw ASRError::processingFailed("Cannot read metadata.json at " + file.string());

    nlohmann::json json;
    try {
        json = platform::JsonInput::parse(text.str(), [&](const std::string& reason) {
            // This ASRError is not a parse_error, so it passes the catch below unchanged and keeps
            // its own wording.
            throw ASRError::processingFailed("metadata.json is not usable (" + file.string() + "): " + reason);
        });
    } catch (const nlohmann::json::parse_error& parseError) {
        throw ASRError::processingFailed("metadata.json is not JSON (" + file.string() + "): " + parseError.what());
    }
    if (!json.is_object()) throw ASRError::processingFailed(notAnObjectMessage);
    return json;
}

NemotronStreamingConfig NemotronStreamingConfig::fromMetadataFile(const std::filesystem::path& file) {
    const Json json = readMetadataObject(file, "Invalid metadata.json format");

    // A default-constructed config supplies the 2,240 ms values for the keys that have no fallback
    // of their own here.
    const NemotronStreamingConfig defaults;
    NemotronStreamingConfig config;
    config.sampleRate = integerOr(json, "sample_rate", defaults.sampleRate);
    config.melFeatures = integerOr(json, "mel_features", defaults.melFeatures);
    // A file without frame keys describes the 1,120 ms model.
    config.chunkMelFrames = integerOr(json, "chunk_mel_frames", 112);
    // The three literal fallbacks belong together: 112 new frames of 10 ms are 1,120 ms, and 112
    // plus the 9 carried frames make 121. They still apply key by key, so a file that gives only
    // some of these keys gets a mixture.
    config.chunkMs = integerOr(json, "chunk_ms", 1'120);
    config.preEncodeCache = integerOr(json, "pre_encode_cache", defaults.preEncodeCache);
    config.totalMelFrames = integerOr(json, "total_mel_frames", 121);
    config.vocabSize = integerOr(json, "vocab_size", defaults.vocabSize);
    config.blankIdx = integerOr(json, "blank_idx", defaults.blankIdx);
    config.encoderDim = integerOr(json, "encoder_dim", defaults.encoderDim);
    config.decoderHidden = integerOr(json, "decoder_hidden", defaults.decoderHidden);
    config.decoderLayers = integerOr(json, "decoder_layers", defaults.decoderLayers);
    config.cacheChannelShape = integersOr(json, "cache_channel_shape", defaults.cacheChannelShape);
    config.cacheTimeShape = integersOr(json, "cache_time_shape", defaults.cacheTimeShape);
    return config;
}

void NemotronStreamingConfig::validate() const {
    requirePositive("mel_features", melFeatures);
    requirePositive("chunk_mel_frames", chunkMelFrames);
    requirePositive("total_mel_frames", totalMelFrames);
    requirePositive("decoder_hidden", decoderHidden);
    requirePositive("decoder_layers", decoderLayers);
    if (preEncodeCache < 0) refuse("pre_encode_cache", std::to_string(preEncodeCache), "it must be 0 or more");
    // prependMelCache() places new frames from index pre_encode_cache up to the total, so this
    // difference is the room for new audio and must not be negative.
    if (totalMelFrames < preEncodeCache) {
        refuse("total_mel_frames", std::to_string(totalMelFrames),
               "it must be at least pre_encode_cache (" + std::to_string(preEncodeCache) + ")");
    }
    // The engine feeds the blank id to the decoder as a 32-bit integer, so a larger value would
    // not survive the cast.
    if (blankIdx < 0 || blankIdx > std::numeric_limits<std::int32_t>::max()) {
        refuse("blank_idx", std::to_string(blankIdx), "it must lie in 0 ... 2147483647");
    }
    requireCacheShape("cache_channel_shape", cacheChannelShape);
    requireCacheShape("cache_time_shape", cacheTimeShape);
    const std::string limit = "at most " + std::to_string(maxElements);
    // Safe to multiply only now that both factors are known to be positive. The same holds for the
    // two products below.
    if (!boundedCount({melFeatures, totalMelFrames})) {
        refuse("total_mel_frames", std::to_string(totalMelFrames),
               "with mel_features " + std::to_string(melFeatures) + " the mel input may hold " + limit + " elements");
    }
    // Keeps the multiplication in chunkSamples() from overflowing.
    if (!boundedCount({chunkMelFrames, hopSamples})) {
        refuse("chunk_mel_frames", std::to_string(chunkMelFrames), "a chunk may hold " + limit + " samples");
    }
    // The state arrays are [layers, 1, hidden], so the middle dimension adds nothing to the count.
    if (!boundedCount({decoderLayers, decoderHidden})) {
        refuse("decoder_hidden", std::to_string(decoderHidden),
               "with decoder_layers " + std::to_string(decoderLayers) + " the decoder state may hold " + limit +
                   " elements");
    }
}

}  // namespace sonwright
