#pragma once
// The two array helpers the language-model synthesis loops use around the model runtime:
// reading a float model output into a flat array, and seeding a stateful decoder's key/value
// state buffers from the prefill model's cache outputs.
//
//     auto logits = SynthesisArrays::floatBuffer(*outputs->multiArray("logits"), refuse);
//     SynthesisArrays::seedState(*state, *kvK, *kvV, {.layerCount = 28, .layerElements = 1 << 20}, refuse);
//
// A refused input is described by an ArrayRefusal handed to the caller's handler, which
// throws the family's own error (no handler: TTSError processingFailed with the text). No
// state; safe from any thread (the arrays themselves are not locked; state buffers are
// written under the state's lock).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace coreml {
class MLMultiArray;
class MLState;
}  // namespace coreml

namespace sonwright {

// Why an array was refused.
struct ArrayRefusal {
    enum class Reason {
        innermostStride,  // the last dimension is not contiguous (or the array is a scalar)
        dataType,         // neither half nor single precision (or not the precision asked for)
        cacheSize,        // a cache output shorter than the layers read from it
        stateBuffer,      // a state buffer missing, empty, too short or not contiguous halves
        layout,           // a negative or overflowing layer layout
    };

    Reason reason;
    // The cache ("kv_k", "kv_v") or state buffer ("kv_k_3") concerned; empty for the array
    // floatBuffer was given and for the layout.
    std::string array;
    // A complete description: "innermost stride [16388, 8194, 2] unsupported", "unexpected
    // MLMultiArray dataType 131104", "kv_v cache output holds 7 values, 8 needed", …
    std::string text;
    // The runtime's numeric code of the refused element type (65600 double, 131104 32-bit
    // integer) for dataType; 0 otherwise.
    std::int32_t dataTypeCode = 0;
};

// Throws the family's error for a refusal. Must not return; if it does, the helper throws
// TTSError processingFailed with the refusal's text.
using ArrayRefusalHandler = std::function<void(const ArrayRefusal&)>;

struct SynthesisArrays {
    SynthesisArrays() = delete;

    // The elements of a half- or single-precision array in logical row-major order (last
    // dimension fastest), halves widened exactly. Outer dimensions may have any strides
    // (padded or transposed layouts); the innermost must be 1. Refuses (innermostStride,
    // checked first; a scalar reads "innermost stride [] unsupported") and (dataType) any
    // other element type.
    static std::vector<float> floatBuffer(const coreml::MLMultiArray& array, const ArrayRefusalHandler& refuse = {});

    struct StateLayout {
        int layerCount = 0;
        std::int64_t layerElements = 0;
        // A state buffer without elements is left alone instead of refused.
        bool skipEmptyBuffers = false;
        // Caches in half precision are refused (dataType) instead of widened.
        bool singlePrecisionCaches = false;
    };

    // Writes the prefill model's key and value cache outputs into `state`: for each layer i
    // below layerCount, the layerElements values of `kvK` (and `kvV`) starting at element
    // i × layerElements, in logical order, converted to half precision (round to nearest)
    // into the first layerElements elements of the buffer "kv_k_<i>" (and "kv_v_<i>").
    // Everything is checked before anything is written: the caches as floatBuffer checks
    // them, each holding layerCount × layerElements values, every buffer present and a
    // contiguous half-precision one of at least layerElements values. A refusal names the
    // cache or buffer and leaves the state as it was.
    static void seedState(coreml::MLState& state, const coreml::MLMultiArray& kvK, const coreml::MLMultiArray& kvV,
                          const StateLayout& layout, const ArrayRefusalHandler& refuse = {});
};

}  // namespace sonwright
