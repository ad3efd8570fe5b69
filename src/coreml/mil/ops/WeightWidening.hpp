#pragma once
// Weights kept at the width a bundle stores them (8-bit integers, 16-bit floats) are widened
// to the width a product multiplies, a block at a time, just before the block is multiplied.
// Every conversion here is exact: an 8-bit integer is a float32 and a bfloat16 without
// rounding, and a float16 a float32. Element by element, so the order of the elements (a
// product's blocked layout) is the caller's.
//
// Each runs with AVX-512 or AVX2 as the processor class given allows, else plain loops (the
// results are the same).

#include <cstdint>

#include "coreml/Float16.hpp"
#include "coreml/mil/ProcessorFeatures.hpp"

namespace coreml::widening {

void widen(const std::int8_t* in, float* out, std::int64_t n, const ProcessorFeatures& processor);
// Into bfloat16 bits.
void widen(const std::int8_t* in, std::uint16_t* out, std::int64_t n, const ProcessorFeatures& processor);
void widen(const Float16* in, float* out, std::int64_t n, const ProcessorFeatures& processor);

// At load: floats that are integers in [-128, 127] into 8 bits; floats a float16 holds into
// float16 (both exact for such values).
void narrow(const float* in, std::int8_t* out, std::int64_t n);
void narrow(const float* in, Float16* out, std::int64_t n);
// Whether a float16 holds every one of the n values exactly.
bool float16Holds(const float* in, std::int64_t n);

}  // namespace coreml::widening
