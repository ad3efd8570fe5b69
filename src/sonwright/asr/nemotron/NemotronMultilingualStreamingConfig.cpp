/*
 * Builds a streaming model's configuration from its JSON metadata, checks it, and maps language
 * codes to prompt ids. Loading takes each field from its key or from a fallback, and the only size
 * it judges is the chunk length, whose sample count must not overflow. Range checks are a separate
 * step, which callers have to run before they size anything from the fields. Prompt look-up
 * depends only on the dictionary and the default id, changes nothing, and answers an unknown code
 * with the default instead of an error.
 */
#include "sonwright/asr/nemotron/NemotronMultilingualStreamingConfig.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "sonwright/asr/parakeet/streaming/nemotron/NemotronStreamingConfig.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/AsciiCase.hpp"
#include "sonwright/shared/JsonNumbers.hpp"

namespace sonwright {

namespace {

using Json = nlohmann::json;

// A missing key and a value that is no integer both give nothing, so one value_or at the call site
// covers both.
std::optional<std::int64_t> integerAt(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return JsonNumbers::integralInt64Value(*found);
}

// Every element of an array as an integer, or nothing when the key is missing, is no array or
// holds one element of another kind.
std::optional<std::vector<std::int64_t>> integersAt(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    // An empty JSON array comes back as an empty vector, not as nothing, so it replaces the
    // default shape instead of falling back to it.
    std::vector<std::int64_t> values;
    for (const auto& element : *found) {
        const auto value = JsonNumbers::integralInt64Value(element);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

// Entries are all or nothing: one id that is no integer drops the whole dictionary. An empty
// object is accepted and replaces the default entries, after which promptId always gives the
// default id.
std::optional<std::map<std::string, std::int64_t>> promptsAt(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> prompts;
    for (const auto& [language, id] : found->items()) {
        const auto value = JsonNumbers::integralInt64Value(id);
        if (!value) return std::nullopt;
        prompts.emplace(language, *value);
    }
    return prompts;
}

// Ids are held in 64 bits but must fit in 32. Negative ones pass, as only the width is checked.
void requirePromptId(const std::string& key, std::int64_t value) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("metadata.json: " + key + " " + std::to_string(value) +
                                         " is not usable; a prompt id must fit in 32 bits");
    }
}

}  // namespace

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromMetadataFile(
    const std::filesystem::path& file) {
    const Json json = NemotronStreamingConfig::readMetadataObject(file, "Invalid multilingual metadata.json format");
    // A default-made value supplies the fallbacks, so they stay in one place, the member
    // initialisers.
    const NemotronMultilingualStreamingConfig defaults;
    NemotronMultilingualStreamingConfig config;
    // Read in this order: the fallbacks of later keys derive from earlier ones.
    config.chunkMelFrames = integerAt(json, "chunk_mel_frames").value_or(defaults.chunkMelFrames);
    std::int64_t unused = 0;
    // Only the overflow flag matters; the product is dropped. It lets chunkSamples() multiply
    // unchecked, and since 160 times the value fits, the smaller fallback sums below, times 10 and
    // plus 9, fit as well.
    if (__builtin_mul_overflow(config.chunkMelFrames, hopSamples, &unused)) {
        throw ASRError::processingFailed("metadata.json: chunk_mel_frames " + std::to_string(config.chunkMelFrames) +
                                         " is too large; a chunk's sample count would overflow");
    }
    config.sampleRate = integerAt(json, "sample_rate").value_or(defaults.sampleRate);
    config.melFeatures = integerAt(json, "mel_features").value_or(defaults.melFeatures);
    // Without the key, 56 mel frames give 560 ms.
    config.chunkMs = integerAt(json, "chunk_ms").value_or(config.chunkMelFrames * 10);
    config.preEncodeCache = integerAt(json, "pre_encode_cache").value_or(defaults.preEncodeCache);
    // A fixed 9, not the carried frames just read: the published models were made that way.
    config.totalMelFrames = integerAt(json, "total_mel_frames").value_or(config.chunkMelFrames + 9);
    // Kept as an optional because the blank id needs to know whether the key was there: a
    // vocab_size of 5000 without blank_idx makes the blank 5000, while with neither key it is the
    // default 13,087.
    const auto vocabSize = integerAt(json, "vocab_size");
    config.vocabSize = vocabSize.value_or(defaults.vocabSize);
    config.blankIdx = integerAt(json, "blank_idx").value_or(vocabSize.value_or(defaults.blankIdx));
    config.encoderDim = integerAt(json, "encoder_dim").value_or(defaults.encoderDim);
    config.decoderHidden = integerAt(json, "decoder_hidden").value_or(defaults.decoderHidden);
    config.decoderLayers = integerAt(json, "decoder_layers").value_or(defaults.decoderLayers);
    config.cacheChannelShape = integersAt(json, "cache_channel_shape").value_or(defaults.cacheChannelShape);
    config.cacheTimeShape = integersAt(json, "cache_time_shape").value_or(defaults.cacheTimeShape);
    config.numPrompts = integerAt(json, "num_prompts").value_or(defaults.numPrompts);
    config.defaultPromptId = integerAt(json, "default_prompt_id").value_or(defaults.defaultPromptId);
    config.promptDictionary = promptsAt(json, "prompt_dictionary").value_or(defaults.promptDictionary);
    // A missing or malformed list leaves the set empty, so no token counts as a language tag.
    // Duplicates in the list collapse in the set.
    if (const auto tags = integersAt(json, "lang_tag_token_ids")) config.langTagTokenIds = {tags->begin(), tags->end()};
    return config;
}

// Copies the shared fields into the English configuration and lets that throw first; what follows
// are the checks this model needs on top.
void NemotronMultilingualStreamingConfig::validate() const {
    // The frame geometry is the English engine's and is checked by the same rules.
    NemotronStreamingConfig{.sampleRate = sampleRate,
                            .melFeatures = melFeatures,
                            .chunkMelFrames = chunkMelFrames,
                            .chunkMs = chunkMs,
                            .preEncodeCache = preEncodeCache,
                            .totalMelFrames = totalMelFrames,
                            .vocabSize = vocabSize,
                            .blankIdx = blankIdx,
                            .encoderDim = encoderDim,
                            .decoderHidden = decoderHidden,
                            .decoderLayers = decoderLayers,
                            .cacheChannelShape = cacheChannelShape,
                            .cacheTimeShape = cacheTimeShape}
        .validate();
    // The decoder step buffers and the warm-up frame are [1, encoder_dim, 1].
    if (encoderDim < 1 || encoderDim > NemotronStreamingConfig::maxElements) {
        throw ASRError::processingFailed("metadata.json: encoder_dim " + std::to_string(encoderDim) +
                                         " is not usable; it must lie in 1 ... " +
                                         std::to_string(NemotronStreamingConfig::maxElements));
    }
    requirePromptId("default_prompt_id", defaultPromptId);
    // The language goes into the key, so the error reads like prompt_dictionary["de"] and points
    // at the entry to correct.
    for (const auto& [language, id] : promptDictionary) requirePromptId("prompt_dictionary[\"" + language + "\"]", id);
}

std::int64_t NemotronMultilingualStreamingConfig::promptId(std::optional<std::string_view> language) const {
    if (!language || language->empty()) return defaultPromptId;
    const auto lookup = [this](const std::string& code) -> std::optional<std::int64_t> {
        const auto found = promptDictionary.find(code);
        if (found == promptDictionary.end()) return std::nullopt;
        return found->second;
    };
    std::string normalised(*language);
    // The code as given is tried before any rewriting, so a dictionary key with an underscore or
    // unusual case can still be reached.
    if (const auto id = lookup(normalised)) return *id;
    // Changes the working copy in place; the split below relies on the hyphen being the only
    // separator left.
    std::ranges::replace(normalised, '_', '-');
    if (const auto id = lookup(normalised)) return *id;

    // At most two parts, split at the first hyphen, empty parts dropped.
    std::vector<std::string> parts;
    // Without a hyphen, substr(0, npos) is the whole code and the second part is empty.
    // "zh-Hans-CN" splits into "zh" and "Hans-CN", so the tries are "zh-HANS-CN" and then "zh".
    const auto hyphen = normalised.find('-');
    for (std::string part : {normalised.substr(0, hyphen),
                             hyphen == std::string::npos ? std::string() : normalised.substr(hyphen + 1)}) {
        if (!part.empty()) parts.push_back(std::move(part));
    }
    if (parts.size() == 2) {
        if (const auto id = lookup(asciiLowercased(parts[0]) + "-" + asciiUppercased(parts[1]))) return *id;
    }
    // A code of just "-" or "_" leaves no parts, and parts[0] must not be read then.
    if (!parts.empty()) {
        if (const auto id = lookup(asciiLowercased(parts[0]))) return *id;
    }
    return defaultPromptId;
}

}  // namespace sonwright
