#pragma once
// The two array helpers both Chatterbox generation loops use around the model runtime:
// reading a float model output into a flat array, and seeding a stateful decoder's key/value
// state buffers from the prefill model's cache outputs. No state; safe from any thread (the
// arrays themselves are not locked; state buffers are written under the state's lock).

#include <cstdint>
#include <vector>

namespace coreml {
class MLMultiArray;
class MLState;
}  // namespace coreml

namespace sonwright {

struct ChatterboxMLSupport {
    ChatterboxMLSupport() = delete;

    // The elements of a half- or single-precision array in logical row-major order (last
    // dimension fastest), halves widened exactly. Outer dimensions may have any strides
    // (padded or transposed layouts); the innermost must be 1. Throws ChatterboxError
    // processingFailed "innermost stride [s0, s1, …] unsupported" when it is not (also for a
    // scalar, which has no strides: "innermost stride [] unsupported"), checked first, and
    // "unexpected MLMultiArray dataType <code>" for any other element type (the runtime's
    // numeric code: 65600 double, 131104 32-bit integer).
    static std::vector<float> floatBuffer(const coreml::MLMultiArray& array);

    // Writes the prefill model's key and value cache outputs into `state`: for each layer i
    // below `layerCount`, the `layerElements` values of `kvK` (and `kvV`) starting at element
    // i × layerElements, in logical order, converted to half precision into the first
    // layerElements elements of the buffer "kv_k_<i>" (and "kv_v_<i>"). A buffer with empty
    // storage is skipped. Everything is checked before anything is written: the caches as
    // floatBuffer checks them, each cache holding layerCount × layerElements values and each
    // non-empty buffer a contiguous half-precision one of at least layerElements values, else
    // ChatterboxError processingFailed naming the array; a missing buffer fails with the
    // runtime's own error. On failure the state is as it was.
    static void seedState(coreml::MLState& state, const coreml::MLMultiArray& kvK, const coreml::MLMultiArray& kvV,
                          int layerCount, std::int64_t layerElements);
};

}  // namespace sonwright
