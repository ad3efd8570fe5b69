#pragma once
// Small array helpers of the Chatterbox generation loops and stages (internal to the family):
// typed views of freshly made contiguous arrays, scalar inputs, required outputs and length
// checks of model outputs. Any thread.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "coreml/MLFeatureProvider.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTables.hpp"
#include "sonwright/tts/shared/SynthesisArrays.hpp"

namespace sonwright::chatterbox {

// The elements of a contiguous array made by MLMultiArray::make.
inline std::span<float> floats(const coreml::MLMultiArray& array) {
    return {array.dataAs<float>(), static_cast<std::size_t>(array.count())};
}

inline std::span<std::int32_t> int32s(const coreml::MLMultiArray& array) {
    return {array.dataAs<std::int32_t>(), static_cast<std::size_t>(array.count())};
}

// A float model output as a flat array (SynthesisArrays::floatBuffer); a refusal is
// ChatterboxError processingFailed with its text ("innermost stride [2] unsupported",
// "unexpected MLMultiArray dataType 131104").
inline std::vector<float> floatBuffer(const coreml::MLMultiArray& array) {
    return SynthesisArrays::floatBuffer(array, [](const ArrayRefusal& refusal) {
        throw ChatterboxError::processingFailed(refusal.text);
    });
}

// Seeds a decoder's "kv_k_<i>"/"kv_v_<i>" buffers from the prefill caches
// (SynthesisArrays::seedState); buffers with empty storage are skipped, a refusal is
// processingFailed with its text and leaves the state as it was.
inline void seedState(coreml::MLState& state, const coreml::MLMultiArray& kvK, const coreml::MLMultiArray& kvV,
                      std::int64_t layerCount, std::int64_t layerElements) {
    SynthesisArrays::seedState(state, kvK, kvV,
                               {.layerCount = static_cast<int>(layerCount),
                                .layerElements = layerElements,
                                .skipEmptyBuffers = true},
                               [](const ArrayRefusal& refusal) { throw ChatterboxError::processingFailed(refusal.text); });
}

// An Int32 [1] input holding `value`.
inline std::shared_ptr<coreml::MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    int32s(*array)[0] = static_cast<std::int32_t>(value);
    return array;
}

// Copies as much of `source` as fits.
inline void writeCopy(std::span<float> destination, std::span<const float> source) {
    std::copy_n(source.begin(), std::min(destination.size(), source.size()), destination.begin());
}

// The output `name` as an array; ChatterboxError processingFailed(`missing`) without it.
inline std::shared_ptr<coreml::MLMultiArray> requiredArray(const coreml::MLFeatureProvider& outputs,
                                                           const std::string& name, const char* missing) {
    auto array = outputs.multiArray(name);
    if (!array) throw ChatterboxError::processingFailed(missing);
    return array;
}

// Refuses an output shorter than the loop reads: processingFailed "<what> holds N values,
// expected M".
inline void requireCount(const std::vector<float>& values, std::int64_t least, const std::string& what) {
    if (static_cast<std::int64_t>(values.size()) < least) {
        throw ChatterboxError::processingFailed(what + " holds " + std::to_string(values.size()) + " values, expected " +
                                                std::to_string(least));
    }
}

// Row `index` of `table`; processingFailed "<what> <index> has no embedding row" outside it.
inline std::span<const float> tableRow(const ChatterboxTables::Table& table, std::int64_t index, const char* what) {
    if (index < 0 || index >= table.rows) {
        throw ChatterboxError::processingFailed(std::string(what) + " " + std::to_string(index) + " has no embedding row");
    }
    return table.row(index);
}

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace sonwright::chatterbox
