#pragma once
// Vectorised row kernels of the element-wise operations that dominate a transformer's time
// outside its products: exponentials (softmax, sigmoid, silu) and normalisation. Each runs
// with AVX2 and FMA where the processor has them, else with the baseline instruction set
// (the two may differ in the last bit, where FMA rounds once).
//
// The exponential is a polynomial within 2 ulp of std::exp; results that would be
// subnormal (inputs below about -87.3) are flushed to zero, NaN stays NaN.

#include <bit>
#include <cstdint>

namespace coreml::vectormath {

// One float's bfloat16 bits, rounded to nearest even; NaN stays NaN (quiet).
inline std::uint16_t bfloat16Bits(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t upper = bits >> 16;
    if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>(upper | 0x40u);
    return static_cast<std::uint16_t>((bits + 0x7fffu + (upper & 1u)) >> 16);
}

// out[k] = (in[k] − zero) · scale: 8-bit quantized weights widened, exactly as that formula
// computes in float.
void dequantize(const std::int8_t* in, float* out, std::int64_t n, float zero, float scale);
void dequantize(const std::uint8_t* in, float* out, std::int64_t n, float zero, float scale);
// float → bfloat16 bits, rounding to nearest even; NaN stays NaN.
void toBfloat16(const float* in, std::uint16_t* out, std::int64_t n);
// out[k] = e^in[k]. out may be in.
void exp(const float* in, float* out, std::int64_t n);
// out = softmax(in) over the contiguous row, the maximum subtracted first. A NaN, or a row of
// -inf, gives a row of NaN, as the plain formula does. out may be in.
void softmax(const float* in, float* out, std::int64_t n);
// out[k] = 1 / (1 + e^-in[k]).
void sigmoid(const float* in, float* out, std::int64_t n);
// out[k] = in[k] · sigmoid(in[k]).
void silu(const float* in, float* out, std::int64_t n);
// out[k] = tanh(in[k]), within 2 ulp of std::tanh.
void tanh(const float* in, float* out, std::int64_t n);
// out[k] = in[k] > 0 ? in[k] : alpha · (e^in[k] − 1), the exponential as exp() computes it.
// out may be in.
void elu(const float* in, float* out, std::int64_t n, float alpha);
// out[k] = sin(in[k]) or cos(in[k]), within 2 ulp of std::sin and std::cos; values beyond
// ±8192 and non-finite ones are computed by the standard library.
void sin(const float* in, float* out, std::int64_t n);
void cos(const float* in, float* out, std::int64_t n);
// out[k] = in[k] > 0 ? in[k] : 0 (NaN gives 0), without a branch per element.
void relu(const float* in, float* out, std::int64_t n);
// out[k] = in[k] >= 0 ? in[k] : alpha · in[k].
void leakyRelu(const float* in, float* out, std::int64_t n, float alpha);

// out[k] = f(in[k] · scales[k] + shifts[k]) in one pass (a null scales or shifts stands for 1
// or 0; the product and the sum may round once, as a fused multiply-add), f as the functions
// above compute it: the finish of a product's tile, row by row. In sixteen lanes where
// `avx512` (the caller's processor class has AVX-512) and the processor has it, else as
// above. out may be in.
enum class Activation { none, relu, silu, sigmoid, tanh };
void scaleShiftActivate(const float* in, float* out, std::int64_t n, const float* scales, const float* shifts, Activation f,
                        bool avx512);

// to[c · toStride + r] = from[r · fromStride + c] (+ add[c · toStride + r] when add is not
// null) for r < rows, c < cols: a matrix turned between channels-first and channels-last,
// eight by eight in registers. The regions must not overlap.
void transpose(const float* from, std::int64_t fromStride, std::int64_t rows, std::int64_t cols, float* to, std::int64_t toStride,
               const float* add);
// The same into bfloat16, rounded as toBfloat16 rounds.
void transpose(const float* from, std::int64_t fromStride, std::int64_t rows, std::int64_t cols, std::uint16_t* to,
               std::int64_t toStride);

// out[k] = a[k] op b[k], where a null a (or b) stands for aValue (bValue) at every k. The
// results are the scalar operators', bit for bit; maximum and minimum give NaN when either
// operand is NaN, else std::max / std::min. out may be a or b.
enum class Arithmetic { add, sub, mul, div, maximum, minimum };
void arithmetic(Arithmetic op, const float* a, float aValue, const float* b, float bValue, float* out, std::int64_t n);
// out = (in − mean) / √(variance + eps) · gamma + beta over the contiguous row (gamma and
// beta may be null: 1 and 0).
void normalise(const float* in, float* out, std::int64_t n, float eps, const float* gamma, const float* beta);
// The same with one gamma and beta for the whole row.
void normalise(const float* in, float* out, std::int64_t n, float eps, float gamma, float beta);
// What that normalise applies to each element of the row, out = in · scale + shift, split in
// its two halves (the row's coefficients, then the affine map over any part of the row) with
// the same results: a fused step normalises a row chunk by chunk.
struct RowAffine {
    float scale = 1.0f, shift = 0.0f;
};
RowAffine normaliseCoefficients(const float* in, std::int64_t n, float eps, float gamma, float beta);
void affine(const float* in, float* out, std::int64_t n, RowAffine coefficients);

}  // namespace coreml::vectormath
