#pragma once
// Products of a few rows with a constant matrix, as a transformer step's linear layers have
// them: y [M × N] = x [M × K] · W [K × N] with M of one to a few. Such a product reads each
// weight once and does two operations with it, so its speed is the speed at which the weights
// stream from memory. The weights are laid out once in panels of `panelWidth` columns, each
// panel K rows of panelWidth contiguous values, so that a range of panels is one sequential
// read: float32, or narrower values widened exactly to float32 in registers (bfloat16,
// float16, or 8-bit integers whose scales the caller applies to the sums); x stays in float32.

#include <cstdint>

#include "coreml/Float16.hpp"

namespace coreml::panels {

constexpr std::int64_t panelWidth = 32;

// Whether the processor runs the panel kernels (AVX2 with FMA and F16C).
bool available();

std::int64_t panelCount(std::int64_t n);

// Writes panels [first, last) of W, W(r, c) = weights[r·rowStride + c·columnStride], into
// `to` (panelCount(n)·k·panelWidth values in all, columns past n zero).
void layOut(const float* weights, std::int64_t rowStride, std::int64_t columnStride, std::int64_t k, std::int64_t n,
            std::int64_t first, std::int64_t last, float* to);
void layOut(const float* weights, std::int64_t rowStride, std::int64_t columnStride, std::int64_t k, std::int64_t n,
            std::int64_t first, std::int64_t last, std::uint16_t* to);  // bfloat16
void layOut(const float* weights, std::int64_t rowStride, std::int64_t columnStride, std::int64_t k, std::int64_t n,
            std::int64_t first, std::int64_t last, Float16* to);  // values a float16 holds
void layOut(const float* weights, std::int64_t rowStride, std::int64_t columnStride, std::int64_t k, std::int64_t n,
            std::int64_t first, std::int64_t last, std::int8_t* to);  // integers in [-128, 127]

// tile[r·tileStride + (p − first)·panelWidth + c] = Σ_q x[r·xStride + q] · panel p (q, c), for
// rows r < m and panels p in [first, last) of `laid` (as layOut wrote them).
void multiply(const float* x, std::int64_t xStride, std::int64_t m, std::int64_t k, const float* laid, std::int64_t first,
              std::int64_t last, float* tile, std::int64_t tileStride);
void multiply(const float* x, std::int64_t xStride, std::int64_t m, std::int64_t k, const std::uint16_t* laid, std::int64_t first,
              std::int64_t last, float* tile, std::int64_t tileStride);
void multiply(const float* x, std::int64_t xStride, std::int64_t m, std::int64_t k, const Float16* laid, std::int64_t first,
              std::int64_t last, float* tile, std::int64_t tileStride);
void multiply(const float* x, std::int64_t xStride, std::int64_t m, std::int64_t k, const std::int8_t* laid, std::int64_t first,
              std::int64_t last, float* tile, std::int64_t tileStride);

}  // namespace coreml::panels
