// The Mimi decoder stage of PocketTtsSynthesizer: the decoder's carried state, its starting
// value from the language pack, and one decoder step per latent frame.

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "coreml/Float16.hpp"
#include "coreml/MLFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "platform/MappedFile.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstants.hpp"
#include "sonwright/tts/pockettts/PocketTtsMimiKeys.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"

namespace sonwright {

namespace {

constexpr std::int64_t samplesPerFrame = PocketTtsConstants::samplesPerFrame;

// The first `count` values of an array in row-major order as floats: half precision widened,
// single precision as stored, any other element type converted.
std::vector<float> leadingFloats(const coreml::MLMultiArray& array, std::int64_t count) {
    // The array must hold at least `count` values: the two copying branches read that many without
    // checking. runMimiDecoder() compares the sizes before it calls.
    std::vector<float> values(static_cast<std::size_t>(count));
    if (values.empty()) return values;
    // A block copy is right only when the values lie next to each other in memory. A strided array
    // of the same type has gaps between them and takes the element-by-element branch below.
    if (array.dataType() == coreml::MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.dataAs<float>(), values.size() * sizeof(float));
    } else if (array.dataType() == coreml::MLMultiArrayDataType::float16 && array.isContiguous()) {
        const auto* halves = array.dataAs<coreml::Float16>();
        std::transform(halves, halves + count, values.begin(), [](coreml::Float16 half) { return half.toFloat(); });
    } else {
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = array.value(i).floatValue();
    }
    return values;
}

}  // namespace

// Makes one tensor for each state input found by PocketTtsMimiKeys::discover(), and the input's
// name is also its file name: `attn0_offset` is read from attn0_offset.bin in the folder below.
// Each call builds fresh tensors, so every utterance can start from its own state.
PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const std::filesystem::path& languagePack,
                                                                          const PocketTtsMimiKeys& mimiKeys) {
    const std::filesystem::path folder = languagePack / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);  // zero-filled
        // The size a matching file must have: a shape of [1, 512] holds 512 floats, so 2048 bytes.
        const auto bytes = static_cast<std::uintmax_t>(array->count()) * sizeof(float);
        const std::filesystem::path file = folder / (name + ".bin");
        std::error_code error;
        // A missing file or one of another size leaves zeros; an empty array reads nothing.
        if (array->count() > 0 && std::filesystem::is_regular_file(file, error) &&
            std::filesystem::file_size(file, error) == bytes && !error) {
            const platform::MappedFile mapped(file);
            // The size is compared again on the mapping itself, since the file could change after
            // the query above and the copy must not read past its end.
            if (mapped.bytes().size() == bytes) std::memcpy(array->dataPointer(), mapped.bytes().data(), bytes);
        }
        // Stored whether or not a file was found, because runMimiDecoder() throws for a state
        // input without a tensor.
        state.tensors[name] = std::move(array);
    }
    return state;
}

// Turns one latent frame into one frame of samples and moves `state` on by one step. Steps must
// run one after another in frame order on the same state, since what one step puts out is what the
// next takes in; nothing here locks the state.
std::vector<float> PocketTtsSynthesizer::runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                                        const coreml::MLModel& model,
                                                        const PocketTtsMimiKeys& mimiKeys) {
    constexpr std::size_t latentDim = PocketTtsConstants::latentDim;
    // A longer latent is accepted, and only its first latentDim values are used.
    if (latent.size() < latentDim) {
        throw PocketTTSError::processingFailed("Mimi latent has " + std::to_string(latent.size()) + " values, expected " +
                                               std::to_string(latentDim));
    }
    auto latentArray = coreml::MLMultiArray::make({1, static_cast<std::int64_t>(latentDim)},
                                                  coreml::MLMultiArrayDataType::float32);
    std::memcpy(latentArray->dataPointer(), latent.data(), latentDim * sizeof(float));

    coreml::MLDictionaryFeatureProvider::Dictionary inputs;
    inputs.emplace("latent", std::move(latentArray));
    for (const auto& pair : mimiKeys.stateMapping) {
        const auto tensor = state.tensors.find(pair.input);
        if (tensor == state.tensors.end() || !tensor->second) {
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        }
        // Copied, not moved: the state keeps its pointer, so it is still complete if the
        // prediction or a later check throws.
        inputs.emplace(pair.input, tensor->second);
    }

    const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    const auto audio = outputs->multiArray(mimiKeys.audioOutput);
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    // leadingFloats() relies on this check. A longer output passes and is cut to one frame.
    if (audio->count() < samplesPerFrame) {
        throw PocketTTSError::processingFailed("Mimi audio output has " + std::to_string(audio->count()) +
                                               " values, expected " + std::to_string(samplesPerFrame));
    }
    std::vector<float> samples = leadingFloats(*audio, samplesPerFrame);

    // Every state output is read before any is stored, so a failed step leaves the state whole.
    std::vector<std::shared_ptr<coreml::MLMultiArray>> next;
    next.reserve(mimiKeys.stateMapping.size());
    for (const auto& pair : mimiKeys.stateMapping) {
        auto output = outputs->multiArray(pair.output);
        if (!output) {
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " + pair.input +
                                                   ")");
        }
        next.push_back(std::move(output));
    }
    // Each output is filed under its input's name, ready for the next call. With the pair
    // `conv0_prev` and, say, `var_12`, the tensor from `var_12` replaces the one under
    // `conv0_prev`. Those names were all found in the map above, so nothing is inserted and the
    // loop cannot stop halfway.
    for (std::size_t i = 0; i < next.size(); ++i) state.tensors[mimiKeys.stateMapping[i].input] = std::move(next[i]);
    return samples;
}

}  // namespace sonwright
