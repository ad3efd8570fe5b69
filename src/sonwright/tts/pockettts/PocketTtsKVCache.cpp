// The key-value cache of the PocketTTS flow language model: building it empty or from a
// voice snapshot, cloning, the shared position and its capacity, and the conditioning and
// flow-LM passes that fill and advance it.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "coreml/MLFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstants.hpp"
#include "sonwright/tts/pockettts/PocketTtsLayerKeys.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"

namespace sonwright {

namespace {

using Array = std::shared_ptr<coreml::MLMultiArray>;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::int64_t capacity = PocketTtsConstants::kvCacheMaxLen;         // 512 positions
// Counts one half only, the keys or the values; a layer stores both, so 2 * 1024 floats for each
// position.
constexpr std::int64_t positionWidth = 16 * 64;                               // floats per position
constexpr std::int64_t width = PocketTtsConstants::embeddingDim;              // 1024
constexpr std::int64_t prefillTokens = PocketTtsConstants::condPrefillMaxTokens;  // 256

PocketTTSError failure(std::string message) { return PocketTTSError::processingFailed(std::move(message)); }

// The models take positions as float32 arrays of one element, so counters stay floats here and are
// turned into integers only by kvCachePosition().
Array positionArray(float value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    array->dataAs<float>()[0] = value;
    return array;
}

// Split layout: a layer has two such arrays, one for keys and one for values.
MLMultiArray::Shape halfShape() { return {1, capacity, 16, 64}; }
// Joined layout: the leading axis of 2 selects keys, then values, so the values begin 512 * 1024 =
// 524,288 floats into the array.
MLMultiArray::Shape wholeShape() { return {2, 1, capacity, 16, 64}; }

// The layer count a pass works with must be the state's, or the passes would read past it.
int checkedLayers(const PocketTtsSynthesizer::KVCacheState& state, const PocketTtsLayerKeys& layerKeys,
                  std::string_view label) {
    const std::size_t layers = layerKeys.cacheKeys.size();
    const bool vCachesMatch = !state.vCaches || state.vCaches->size() == layers;
    // Zero layers are refused as well, since a pass would then have no position counter to read.
    if (layers == 0 || state.caches.size() != layers || state.positions.size() != layers || !vCachesMatch) {
        throw failure(std::string(label) + " layer keys name " + std::to_string(layers) + " layers, the KV cache holds " +
                      std::to_string(state.caches.size()));
    }
    return static_cast<int>(layers);
}

// A contiguous array whose elements the caller writes in full: the large caches are filled
// with bulk copies, and zero-filling them first would write every byte twice.
Array uninitializedArray(MLMultiArray::Shape shape, MLMultiArrayDataType dataType) {
    const auto strides = MLMultiArray::contiguousStrides(shape);
    const auto count = MLMultiArray::requiredStorageCount(shape, strides);
    // At least one byte is requested, so a shape without elements still gets a block of its own.
    const std::size_t bytes = std::max<std::size_t>(static_cast<std::size_t>(count) * coreml::elementSize(dataType), 1);
    // Memory from the aligned form of new must go back through the aligned form of delete with the
    // same alignment, which is why both release paths below repeat it.
    void* memory = ::operator new(bytes, std::align_val_t{MLMultiArray::alignment});
    try {
        // The deleter ties the block's life to the array. If wrapping throws, no array is returned
        // to own the block, and the catch clause frees it.
        return MLMultiArray::wrap(memory, std::move(shape), dataType, strides,
                                  [](void* p) { ::operator delete(p, std::align_val_t{MLMultiArray::alignment}); });
    } catch (...) {
        ::operator delete(memory, std::align_val_t{MLMultiArray::alignment});
        throw;
    }
}

// A new array with the source's shape, element type and elements.
Array copyOf(const MLMultiArray& source) {
    // With gaps between elements, one memcpy of count * element size would copy padding and miss
    // elements at the end, so such arrays take the general copy.
    if (!source.isContiguous()) return MLMultiArray::makeCopy(source);
    auto copy = uninitializedArray(source.shape(), source.dataType());
    std::memcpy(copy->dataPointer(), source.dataPointer(), static_cast<std::size_t>(source.count()) * source.elementSize());
    return copy;
}

// A float32 array holding `filled` floats of `source` at its start and zeros after them.
Array arrayStartingWith(MLMultiArray::Shape shape, const float* source, std::size_t filled) {
    auto array = uninitializedArray(std::move(shape), MLMultiArrayDataType::float32);
    auto* data = array->dataAs<float>();
    // Skipped for zero floats because `source` may then be the null data pointer of an empty
    // vector, which memcpy must not be given.
    if (filled > 0) std::memcpy(data, source, filled * sizeof(float));
    // The memory starts uninitialized, so this clears everything not copied. `filled` must not
    // exceed the element count, or the unsigned subtraction would wrap; kvCacheStateFromSnapshot()
    // ensures that with its capacity check.
    std::memset(data + filled, 0, (static_cast<std::size_t>(array->count()) - filled) * sizeof(float));
    return array;
}

std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                   coreml::MLDictionaryFeatureProvider::Dictionary inputs) {
    return model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
}

}  // namespace

// The state before anything was conditioned: caches of zeros and each layer's counter at 0. A
// layer count of 0 or less gives a state without counters, which kvCachePosition() refuses.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState(int layers, bool splitKV) {
    KVCacheState state;
    // Whether vCaches is present is what marks a state as split; addCacheInputs() picks the input
    // names by it.
    if (splitKV) state.vCaches.emplace();
    for (int i = 0; i < layers; ++i) {
        // make() zero-fills.
        state.caches.push_back(MLMultiArray::make(splitKV ? halfShape() : wholeShape(), MLMultiArrayDataType::float32));
        if (splitKV) state.vCaches->push_back(MLMultiArray::make(halfShape(), MLMultiArrayDataType::float32));
        state.positions.push_back(positionArray(0.0F));
    }
    return state;
}

// Spreads a compact snapshot over full-size model arrays. Each snapshot layer holds the keys of
// all filled positions and then their values, without padding: with 125 positions that is 256,000
// floats, keys from 0 and values from 128,000. The rest of the 512 positions becomes zeros.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::kvCacheStateFromSnapshot(
    const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
    if (static_cast<std::int64_t>(snapshot.layers.size()) != layers) {
        throw failure("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                      " != model layer count " + std::to_string(layers));
    }
    const std::int64_t filled = snapshot.cacheSeqLen;
    // This must precede the copies, as arrayStartingWith() trusts the length it is given. Exactly
    // 512 positions still fit.
    if (filled > capacity) {
        throw failure("voice snapshot seqLen " + std::to_string(filled) + " exceeds model capacity " +
                      std::to_string(capacity));
    }
    // Every layer is measured before the first array is allocated, so the copy loop below can read
    // both halves without further checks.
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        // Raising a negative length to 0 keeps the cast from wrapping to a huge number; the next
        // line then refuses the negative length itself.
        const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(filled, 0)) * 2 * positionWidth;
        if (filled < 0 || snapshot.layers[i].cache.size() != expected) {
            throw failure("voice snapshot layer " + std::to_string(i) + " has " +
                          std::to_string(snapshot.layers[i].cache.size()) + " floats, expected " +
                          std::to_string(filled * 2 * positionWidth));
        }
    }
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    const auto half = static_cast<std::size_t>(filled * positionWidth);
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const float* keys = snapshot.layers[i].cache.data();
        const float* values = keys + half;
        if (splitKV) {
            state.caches.push_back(arrayStartingWith(halfShape(), keys, half));
            state.vCaches->push_back(arrayStartingWith(halfShape(), values, half));
        } else {
            // Keys at the start of the first half, values at the start of the second.
            auto whole = arrayStartingWith(wholeShape(), keys, half);
            // The offset is the full capacity, not the filled length: the model expects the values
            // at 524,288 however few positions are in use. The gap between keys and values was
            // zeroed when the array was made.
            std::memcpy(whole->dataAs<float>() + capacity * positionWidth, values, half * sizeof(float));
            state.caches.push_back(std::move(whole));
        }
        // The counter comes from the layer's own offset, not from the filled length. Layers with
        // differing offsets are accepted here and refused by kvCachePosition() at the first pass.
        state.positions.push_back(positionArray(static_cast<float>(snapshot.layers[i].offset)));
    }
    return state;
}

// Copies the elements and not just the shared pointers, so clone and original have no array in
// common. A prefilled state can thus be kept and cloned for several runs.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state) {
    const auto copies = [](const std::vector<Array>& arrays) {
        std::vector<Array> copied;
        copied.reserve(arrays.size());
        for (const auto& array : arrays) copied.push_back(copyOf(*array));
        return copied;
    };
    KVCacheState clone;
    clone.caches = copies(state.caches);
    // Left absent for a joined state; an empty vector here would make the clone look split.
    if (state.vCaches) clone.vCaches = copies(*state.vCaches);
    clone.positions = copies(state.positions);
    return clone;
}

// Reads the one position that the layers share. Each layer carries its own counter, but they must
// agree, because the capacity checks work with a single number. A negative value passes here and
// is refused by validateKVCacheCapacity().
int PocketTtsSynthesizer::kvCachePosition(const KVCacheState& state) {
    if (state.positions.empty()) throw failure("PocketTTS KV cache state has no position counters");
    std::optional<int> position;
    for (std::size_t i = 0; i < state.positions.size(); ++i) {
        const auto& counter = state.positions[i];
        // A null or empty counter is read as NaN, so it ends in the same error as a counter that
        // holds no finite number.
        const float value = counter && counter->count() > 0 ? counter->value(0).floatValue() : std::nanf("");
        // Compared as double because float cannot hold the largest int: 2,147,483,647 rounds up to
        // 2,147,483,648, so a float comparison would let that value through to an overflowing
        // cast.
        const double truncated = std::trunc(static_cast<double>(value));
        // Reading a position needs a finite number within the integer range.
        if (!std::isfinite(truncated) || truncated < std::numeric_limits<int>::min() ||
            truncated > std::numeric_limits<int>::max()) {
            throw failure("PocketTTS KV cache layer " + std::to_string(i) + " position counter " + std::to_string(value) +
                          " is not a finite integer position");
        }
        if (position && *position != static_cast<int>(truncated)) {
            throw failure("PocketTTS KV cache layer positions are inconsistent");
        }
        position = static_cast<int>(truncated);
    }
    // Set for certain, since an empty list was refused at the top and each turn of the loop either
    // assigns or throws.
    return *position;
}

// Checks that the new positions fit behind the current one. At position 500, 12 more are accepted
// and 13 refused; at 512 only a request for 0 passes.
void PocketTtsSynthesizer::validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions) {
    // Subtracting from the capacity, after the position is known to lie within 0 to 512, avoids
    // the overflow that adding two large numbers could cause.
    if (currentPosition < 0 || currentPosition > capacity || additionalPositions < 0 ||
        additionalPositions > capacity - currentPosition) {
        throw failure("PocketTTS KV cache capacity exceeded: position " + std::to_string(currentPosition) + ", requested " +
                      std::to_string(additionalPositions) + " additional position(s), capacity " +
                      std::to_string(capacity));
    }
}

// Copies `dim` floats from `offset` into a one-token input of shape 1 x 1 x dim, so callers can
// pass a long buffer and step through it without slicing. A negative `dim` counts as 0.
std::shared_ptr<coreml::MLMultiArray> PocketTtsSynthesizer::createConditioningToken(const std::vector<float>& source,
                                                                                    std::size_t offset, int dim) {
    const auto count = static_cast<std::size_t>(std::max(dim, 0));
    // The offset is tested first; otherwise the unsigned subtraction could wrap and let a read
    // past the end through.
    if (offset > source.size() || count > source.size() - offset) {
        throw failure("conditioning source has " + std::to_string(source.size()) + " floats, needs " +
                      std::to_string(offset + count));
    }
    auto token = MLMultiArray::make({1, 1, static_cast<std::int64_t>(count)}, MLMultiArrayDataType::float32);
    if (count > 0) std::memcpy(token->dataAs<float>(), source.data() + offset, count * sizeof(float));
    return token;
}

// Input names are built from the layer number: layer 0 is "k_cache0", "v_cache0" and "position0"
// in a split state, "cache0" and "position0" in a joined one. Output names differ from these and
// come from the layer keys.
void PocketTtsSynthesizer::addCacheInputs(coreml::MLDictionaryFeatureProvider::Dictionary& inputs,
                                          const KVCacheState& state, int layers) {
    for (int i = 0; i < layers; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const std::string layer = std::to_string(i);
        if (state.vCaches) {
            inputs.emplace("k_cache" + layer, state.caches.at(index));
            inputs.emplace("v_cache" + layer, state.vCaches->at(index));
        } else {
            inputs.emplace("cache" + layer, state.caches.at(index));
        }
        inputs.emplace("position" + layer, state.positions.at(index));
    }
}

// Makes a pass's outputs the state for the next pass. The position is taken from the model too;
// nothing in this code adds to it.
void PocketTtsSynthesizer::extractCacheOutputs(const coreml::MLFeatureProvider& outputs, KVCacheState& state,
                                               const PocketTtsLayerKeys& layerKeys, std::string_view modelLabel) {
    const std::string label(modelLabel);
    const std::size_t layers = layerKeys.cacheKeys.size();
    // Guards the indexing below: each key list is read by layer number, so a shorter one would be
    // read past its end.
    if (state.caches.size() != layers || state.positions.size() != layers ||
        (state.vCaches && state.vCaches->size() != layers) ||
        (layerKeys.vCacheKeys && layerKeys.vCacheKeys->size() != layers) || layerKeys.positionKeys.size() != layers) {
        throw failure(label + " layer keys name " + std::to_string(layers) + " layers, the KV cache holds " +
                      std::to_string(state.caches.size()));
    }
    // Everything is read first, so that a missing output leaves the state as it was.
    std::vector<Array> caches, positions, vCaches;
    for (std::size_t i = 0; i < layers; ++i) {
        auto cache = outputs.multiArray(layerKeys.cacheKeys[i]);
        if (!cache) throw failure("Missing " + label + " cache output: " + layerKeys.cacheKeys[i]);
        auto position = outputs.multiArray(layerKeys.positionKeys[i]);
        if (!position) throw failure("Missing " + label + " position output: " + layerKeys.positionKeys[i]);
        caches.push_back(std::move(cache));
        positions.push_back(std::move(position));
        if (layerKeys.vCacheKeys) {
            auto values = outputs.multiArray((*layerKeys.vCacheKeys)[i]);
            if (!values) throw failure("Missing " + label + " v-cache output: " + (*layerKeys.vCacheKeys)[i]);
            vCaches.push_back(std::move(values));
        }
    }
    // Only vector moves remain from here, so caches and counters change together and never
    // describe different passes.
    state.caches = std::move(caches);
    state.positions = std::move(positions);
    if (layerKeys.vCacheKeys && state.vCaches) state.vCaches = std::move(vCaches);
}

// Feeds one embedding of 1024 floats, starting at `offset`, through the conditioning model and
// takes over the updated cache. A source that is too short, mismatched layers or a full cache
// throws before the model runs.
void PocketTtsSynthesizer::runCondStep(const std::vector<float>& embedding, std::size_t offset, KVCacheState& state,
                                       const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys) {
    auto token = createConditioningToken(embedding, offset, static_cast<int>(width));
    const int layers = checkedLayers(state, layerKeys, "cond_step");
    validateKVCacheCapacity(kvCachePosition(state), 1);
    coreml::MLDictionaryFeatureProvider::Dictionary inputs;
    inputs.emplace("conditioning", std::move(token));
    addCacheInputs(inputs, state, layers);
    extractCacheOutputs(*predict(model, std::move(inputs)), state, layerKeys, "cond_step");
}

// Feeds many embeddings in calls of up to 256 tokens, in place of one runCondStep() for each. With
// 300 tokens the first call takes 256 and the second 44, reading from float 256 * 1024 = 262,144.
void PocketTtsSynthesizer::runCondPrefill(const std::vector<float>& flatConditioning, int tokenCount,
                                          KVCacheState& state, const coreml::MLModel& model,
                                          const PocketTtsLayerKeys& layerKeys) {
    if (tokenCount < 1) return;
    const int layers = checkedLayers(state, layerKeys, "cond_prefill");
    // Room for the whole run is checked once, before the first chunk, so an oversized request
    // leaves the state untouched.
    validateKVCacheCapacity(kvCachePosition(state), tokenCount);
    for (std::int64_t done = 0; done < tokenCount;) {
        const std::int64_t chunk = std::min<std::int64_t>(tokenCount - done, prefillTokens);
        // The input keeps its full 256-token shape even for a short chunk; "valid_len" tells the
        // model how many rows count, and the others stay zero.
        auto conditioning = MLMultiArray::make({1, prefillTokens, width}, MLMultiArrayDataType::float32);  // zeros
        const auto start = static_cast<std::size_t>(done * width);
        // Rows that the source does not reach also stay zero, and the copy is cut to what is left.
        // Both callers in this file pass exactly tokenCount rows.
        if (start < flatConditioning.size()) {
            const std::size_t count = std::min(flatConditioning.size() - start, static_cast<std::size_t>(chunk * width));
            std::memcpy(conditioning->dataAs<float>(), flatConditioning.data() + start, count * sizeof(float));
        }
        coreml::MLDictionaryFeatureProvider::Dictionary inputs;
        inputs.emplace("conditioning", std::move(conditioning));
        inputs.emplace("valid_len", positionArray(static_cast<float>(chunk)));
        // Has to be inside the loop: extractCacheOutputs() replaces the arrays after each chunk,
        // and the next chunk must start from the new ones.
        addCacheInputs(inputs, state, layers);
        extractCacheOutputs(*predict(model, std::move(inputs)), state, layerKeys, "cond_prefill");
        done += chunk;
    }
}

// Runs the flow language model for one step and advances the cache by its outputs. Returns the
// transformer output for the flow decoder and the raw end-of-speech logit; judging that logit is
// left to the caller.
PocketTtsSynthesizer::FlowLMStepOutput PocketTtsSynthesizer::runFlowLMStep(
    const std::shared_ptr<coreml::MLMultiArray>& sequence, const std::shared_ptr<coreml::MLMultiArray>& bosEmb,
    KVCacheState& state, const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys) {
    const int layers = checkedLayers(state, layerKeys, "flowlm_step");
    validateKVCacheCapacity(kvCachePosition(state), 1);
    // These two names are optional in the layer keys because the conditioning passes do without
    // them, so they are tested before being dereferenced and before the model runs.
    if (!layerKeys.transformerOut || !layerKeys.eosLogit) {
        throw failure("flowlm_step layer keys missing transformer/eos outputs");
    }
    coreml::MLDictionaryFeatureProvider::Dictionary inputs;
    inputs.emplace("sequence", sequence);
    // Split-layout flow language models take no begin-of-sequence input.
    if (!layerKeys.vCacheKeys) inputs.emplace("bos_emb", bosEmb);
    addCacheInputs(inputs, state, layers);
    const auto outputs = predict(model, std::move(inputs));
    auto transformer = outputs->multiArray(*layerKeys.transformerOut);
    if (!transformer) throw failure("Missing flowlm_step transformer output");
    const auto logit = outputs->multiArray(*layerKeys.eosLogit);
    if (!logit || logit->count() < 1) throw failure("Missing flowlm_step EOS logit");
    // Both results are read before the cache is updated, so a missing output throws while the
    // state still matches the previous step.
    const float eosLogit = logit->value(0).floatValue();
    extractCacheOutputs(*outputs, state, layerKeys, "flowlm_step");
    return {std::move(transformer), eosLogit};
}

namespace {

// Sets a minimum, not an exact width: longer rows pass, and both text paths read only their first
// 1024 floats.
void requireTextRows(const std::vector<std::vector<float>>& textEmbeddings) {
    for (std::size_t row = 0; row < textEmbeddings.size(); ++row) {
        if (textEmbeddings[row].size() < static_cast<std::size_t>(width)) {
            throw failure("text embedding row " + std::to_string(row) + " has " +
                          std::to_string(textEmbeddings[row].size()) + " floats, expected " + std::to_string(width));
        }
    }
}

}  // namespace

std::vector<float> PocketTtsSynthesizer::flattenTextRows(const std::vector<std::vector<float>>& rows) {
    // Must come before the copy, which takes 1024 floats from each row and would run past the end
    // of a shorter one.
    requireTextRows(rows);
    std::vector<float> flat;
    flat.reserve(rows.size() * static_cast<std::size_t>(width));
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.begin() + width);
    return flat;
}

// Lays out a cloned voice as one sequence: the begin-of-sequence vector first, then the prompt
// frames. A prompt of 125 frames gives 126 rows, or 129,024 floats.
std::vector<float> PocketTtsSynthesizer::clonedVoiceConditioning(const PocketTtsVoiceData& voiceData,
                                                                 const std::vector<float>& bosBeforeVoice) {
    if (bosBeforeVoice.size() != static_cast<std::size_t>(width)) {
        throw failure("bos_before_voice has " + std::to_string(bosBeforeVoice.size()) + " floats, expected " +
                      std::to_string(width));
    }
    // A negative length counts as 0 before the cast to unsigned. Prompt floats beyond the stated
    // length are ignored.
    const auto needed = static_cast<std::uint64_t>(std::max<std::int64_t>(voiceData.promptLength, 0)) *
                        static_cast<std::uint64_t>(width);
    if (voiceData.audioPrompt.size() < needed) {
        throw failure("voice prompt has " + std::to_string(voiceData.audioPrompt.size()) + " floats, expected " +
                      std::to_string(needed) + " for " + std::to_string(voiceData.promptLength) + " frames");
    }
    std::vector<float> sequence;
    sequence.reserve(bosBeforeVoice.size() + needed);
    sequence.insert(sequence.end(), bosBeforeVoice.begin(), bosBeforeVoice.end());
    sequence.insert(sequence.end(), voiceData.audioPrompt.begin(),
                    voiceData.audioPrompt.begin() + static_cast<std::ptrdiff_t>(needed));
    return sequence;
}

// Builds the state that holds only the voice. A snapshot wins if there is one, an audio prompt is
// run through the conditioning model, and a voice with neither gives an empty state at position 0.
// Text is added afterwards by conditionText().
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillVoice(
    const PocketTtsVoiceData& voiceData, const std::optional<std::vector<float>>& bosBeforeVoice,
    const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys, const coreml::MLModel* prefillModel,
    const PocketTtsLayerKeys* prefillLayerKeys, bool useFastPrefill) {
    const int layers = static_cast<int>(layerKeys.cacheKeys.size());
    const bool split = layerKeys.vCacheKeys.has_value();
    // The flag alone is not enough: without both the prefill model and its keys, the slower
    // token-by-token path is used.
    const bool fast = useFastPrefill && prefillModel && prefillLayerKeys;
    const bool clonedVoice = !voiceData.cacheSnapshot && voiceData.promptLength >= 1;

    // Every source is checked before the first pass, so a refused request runs nothing.
    if (layers < 1) throw failure("cond_step layer keys name no layers");
    if (clonedVoice && !bosBeforeVoice) {
        throw failure("PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the "
                      "language pack to get constants_bin/bos_before_voice.bin (added in the Sonwright #592 fix).");
    }
    // Built on the slower path too, although only the fast one feeds it to the model, because
    // building it checks the sizes of both sources.
    const auto sequence = clonedVoice ? clonedVoiceConditioning(voiceData, *bosBeforeVoice) : std::vector<float>();

    KVCacheState state = voiceData.cacheSnapshot ? kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, split)
                                                 : emptyKVCacheState(layers, split);
    if (clonedVoice) {
        const auto frames = static_cast<std::size_t>(voiceData.promptLength);
        if (fast) {
            // One more than the frame count, for the begin-of-sequence row in front.
            runCondPrefill(sequence, static_cast<int>(frames + 1), state, *prefillModel, *prefillLayerKeys);
        } else {
            // Must run before the frames, so that the model sees the same order as in the fast
            // path's sequence.
            runCondStep(*bosBeforeVoice, 0, state, model, layerKeys);
            for (std::size_t k = 0; k < frames; ++k) {
                runCondStep(voiceData.audioPrompt, k * static_cast<std::size_t>(width), state, model, layerKeys);
            }
        }
    }
    return state;
}

// Appends the text after whatever the state already holds, so the voice has to be in place first.
// The prefill path checks room for the whole text at once; the step path checks it row by row.
void PocketTtsSynthesizer::conditionText(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                                         const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                                         const coreml::MLModel* prefillModel, const PocketTtsLayerKeys* prefillLayerKeys,
                                         bool useFastPrefill) {
    requireTextRows(textEmbeddings);
    // No text is valid and leaves the state as the voice prefill made it.
    if (textEmbeddings.empty()) return;
    if (useFastPrefill && prefillModel && prefillLayerKeys) {
        runCondPrefill(flattenTextRows(textEmbeddings), static_cast<int>(textEmbeddings.size()), state, *prefillModel, *prefillLayerKeys);
    } else {
        for (const auto& row : textEmbeddings) runCondStep(row, 0, state, model, layerKeys);
    }
}

// Prepares a complete state for generation, voice first and text after it. A cloned voice of 125
// frames with 40 text tokens asks for 126 + 40 = 166 of the 512 positions; the generation steps
// need room in what remains.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(
    const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
    const std::optional<std::vector<float>>& bosBeforeVoice, const coreml::MLModel& model,
    const PocketTtsLayerKeys& layerKeys, const coreml::MLModel* prefillModel,
    const PocketTtsLayerKeys* prefillLayerKeys, bool useFastPrefill) {
    // The text is checked before the voice's first pass, so a refused request runs nothing.
    requireTextRows(textEmbeddings);
    KVCacheState state =
        prefillVoice(voiceData, bosBeforeVoice, model, layerKeys, prefillModel, prefillLayerKeys, useFastPrefill);
    conditionText(textEmbeddings, state, model, layerKeys, prefillModel, prefillLayerKeys, useFastPrefill);
    static const AppLogger logger("PocketTtsSynthesizer");
    // The first counter exists because prefillVoice() refuses zero layers. It is read directly and
    // not through kvCachePosition(), so an odd value is logged here without throwing.
    const double position = std::trunc(state.positions.front()->value(0).doubleValue());
    // NaN, infinity and huge values are printed as floating point, since casting them to a 64-bit
    // integer could be undefined; ordinary positions print without decimals.
    logger.info("KV cache prefilled to position " +
                (std::isfinite(position) && std::abs(position) < 9e15 ? std::to_string(static_cast<std::int64_t>(position))
                                                                       : std::to_string(position)));
    return state;
}

}  // namespace sonwright
