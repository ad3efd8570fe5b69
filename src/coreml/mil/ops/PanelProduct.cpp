/*
 * Packs a constant weight matrix into panels of 32 columns and multiplies rows of float32 input by
 * a range of those panels. The public overloads forward to one template for packing and one for
 * products, and the element type of the packed buffer decides how a value is encoded, where it
 * sits in a panel row and how it is widened back. A product takes the AVX2 kernels when the
 * processor has them and a scalar loop otherwise, both reading the same layout. Packing must come
 * first and use the same k and element type, because panel p is found at p * k * 32 values from
 * the start.
 */
#include "coreml/mil/ops/PanelProduct.hpp"

#include "coreml/mil/ProcessorFeatures.hpp"
#include "coreml/mil/ops/VectorMath.hpp"

#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Only x86 builds get the vector kernels. Elsewhere this stays undefined, available() returns
// false and multiplyAny goes straight to the plain loop.
#define PANEL_KERNELS 1
// The instruction sets are enabled function by function, so the file needs no AVX2 compiler flag.
// A function marked with this must be reached only after available() has returned true, or the
// processor may meet an instruction it lacks.
#define PANEL_AVX2 __attribute__((target("avx2,fma,f16c")))
#endif

namespace coreml::panels {
namespace {

// The unnamed pointer only selects the overload by the panel's element type, which lets
// layOutPanels encode the four types with one call.
float stored(float value, float*) { return value; }
std::uint16_t stored(float value, std::uint16_t*) { return vectormath::bfloat16Bits(value); }
Float16 stored(float value, Float16*) { return Float16::fromFloat(value); }
// The cast drops any fraction and is undefined outside the int8 range, so weights must already be
// scaled to whole numbers before they are packed.
std::int8_t stored(float value, std::int8_t*) { return static_cast<std::int8_t>(value); }

// Where column c of a panel is stored. bfloat16 panels hold each group of sixteen columns in
// the order that interleaving a 32-byte load with zeros (per 16-byte half, low then high
// words) widens back to columns 0-7 and 8-15: [0-3, 8-11 | 4-7, 12-15].
std::int64_t storedAt(std::int64_t c, float*) { return c; }
std::int64_t storedAt(std::int64_t c, Float16*) { return c; }
std::int64_t storedAt(std::int64_t c, std::int8_t*) { return c; }
std::int64_t storedAt(std::int64_t c, std::uint16_t*) {
    // Column 5 goes to slot 9 and column 9 to slot 5; column 21 (group 16, within 5) goes to slot
    // 25. Swapping the two middle quarters undoes itself, so the same mapping serves for writing a
    // panel and for reading it.
    const std::int64_t within = c % 16, group = c - within;
    if (within >= 4 && within < 8) return group + within + 4;
    if (within >= 8 && within < 12) return group + within - 4;
    return c;
}

template <typename Weight>
void layOutPanels(const float* weights, std::int64_t rowStride, std::int64_t columnStride, std::int64_t k, std::int64_t n,
                  std::int64_t first, std::int64_t last, Weight* to) {
    // Panel p is written at its absolute position in `to`, not relative to `first`, so separate
    // calls can fill disjoint ranges of one shared buffer.
    for (std::int64_t p = first; p < last; ++p) {
        Weight* panel = to + p * k * panelWidth;
        for (std::int64_t c = 0; c < panelWidth; ++c) {
            const std::int64_t column = p * panelWidth + c, at = storedAt(c, panel);
            if (column >= n) {
                // Padding lets the kernels work on whole panels without a special case for the
                // last one. With n = 40 there are two panels, and slots for columns 40 to 63 of
                // the second are zeroed.
                for (std::int64_t q = 0; q < k; ++q) panel[q * panelWidth + at] = Weight{};
                continue;
            }
            // The two strides allow either storage order of the source: rowStride = n with
            // columnStride = 1 reads a row-major W, and rowStride = 1 with columnStride = k reads
            // a W stored transposed.
            const float* from = weights + column * columnStride;
            for (std::int64_t q = 0; q < k; ++q) panel[q * panelWidth + at] = stored(from[q * rowStride], panel);
        }
    }
}

#ifdef PANEL_KERNELS
// The 32 values of one panel row as four vectors of eight columns each.
PANEL_AVX2 inline void widen(const float* w, __m256& w0, __m256& w1, __m256& w2, __m256& w3) {
    w0 = _mm256_loadu_ps(w);
    w1 = _mm256_loadu_ps(w + 8);
    w2 = _mm256_loadu_ps(w + 16);
    w3 = _mm256_loadu_ps(w + 24);
}
// A bfloat16 is the upper half of the float32 it stands for: interleaved below zeros, sixteen
// stored values become sixteen floats in two instructions (the layout puts them in order).
PANEL_AVX2 inline void widen(const std::uint16_t* w, __m256& w0, __m256& w1, __m256& w2, __m256& w3) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
    // Unpacking works within each 128-bit half, so the low form takes words 0-3 and 8-11, exactly
    // where storedAt put columns 0-7. A stored 0x3F80 becomes 0x3F800000, which is 1.0f.
    w0 = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, a));
    w1 = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, a));
    w2 = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, b));
    w3 = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, b));
}
// float16 widens exactly through F16C, eight values an instruction.
PANEL_AVX2 inline void widen(const Float16* w, __m256& w0, __m256& w1, __m256& w2, __m256& w3) {
    const auto* bits = reinterpret_cast<const __m128i*>(w);
    w0 = _mm256_cvtph_ps(_mm_loadu_si128(bits));
    w1 = _mm256_cvtph_ps(_mm_loadu_si128(bits + 1));
    w2 = _mm256_cvtph_ps(_mm_loadu_si128(bits + 2));
    w3 = _mm256_cvtph_ps(_mm_loadu_si128(bits + 3));
}
// 8-bit integers widen exactly, eight at a time (the scales apply to the sums).
PANEL_AVX2 inline __m256 widenEight(const std::int8_t* w) {
    // The 64-bit load reads just the eight bytes being widened, so the last group of the last
    // panel does not read past the end of the buffer.
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w))));
}
PANEL_AVX2 inline void widen(const std::int8_t* w, __m256& w0, __m256& w1, __m256& w2, __m256& w3) {
    w0 = widenEight(w);
    w1 = widenEight(w + 8);
    w2 = widenEight(w + 16);
    w3 = widenEight(w + 24);
}

// Rows [0, R) of x times one panel into y. One row keeps two sets of sums (even and odd
// inner indices) so that consecutive multiply-adds do not wait on each other.
template <int R, typename Weight>
PANEL_AVX2 void panelRows(const float* x, std::int64_t xStride, std::int64_t k, const Weight* panel, float* y, std::int64_t yStride) {
    constexpr int sets = R == 1 ? 2 : 1;
    // Both the one-row and the two-row form keep eight accumulators. With four weight vectors and
    // one broadcast value that makes 13 of the 16 vector registers of x86-64, so a larger R could
    // force spills.
    __m256 sums[sets][R][4];
#pragma GCC unroll 8
    for (int s = 0; s < sets; ++s) {
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) sums[s][r][j] = _mm256_setzero_ps();
        }
    }
    std::int64_t q = 0;
    // With two sets and k = 5, this loop takes q = 0 to 3, even ones into set 0 and odd ones into
    // set 1, and the loop after it adds q = 4 to set 0. With one set it covers the whole of k.
    for (; q + sets <= k; q += sets) {
#pragma GCC unroll 2
        for (int s = 0; s < sets; ++s) {
            __m256 w0, w1, w2, w3;
            widen(panel + (q + s) * panelWidth, w0, w1, w2, w3);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                // One input value multiplies a full panel row, and the widened weights are shared
                // by the R rows, so a second row costs no further weight loads.
                const __m256 v = _mm256_broadcast_ss(x + r * xStride + q + s);
                sums[s][r][0] = _mm256_fmadd_ps(v, w0, sums[s][r][0]);
                sums[s][r][1] = _mm256_fmadd_ps(v, w1, sums[s][r][1]);
                sums[s][r][2] = _mm256_fmadd_ps(v, w2, sums[s][r][2]);
                sums[s][r][3] = _mm256_fmadd_ps(v, w3, sums[s][r][3]);
            }
        }
    }
    for (; q < k; ++q) {
        __m256 w0, w1, w2, w3;
        widen(panel + q * panelWidth, w0, w1, w2, w3);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m256 v = _mm256_broadcast_ss(x + r * xStride + q);
            sums[0][r][0] = _mm256_fmadd_ps(v, w0, sums[0][r][0]);
            sums[0][r][1] = _mm256_fmadd_ps(v, w1, sums[0][r][1]);
            sums[0][r][2] = _mm256_fmadd_ps(v, w2, sums[0][r][2]);
            sums[0][r][3] = _mm256_fmadd_ps(v, w3, sums[0][r][3]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            __m256 total = sums[0][r][j];
            // The even and odd sums meet only here, so a row computed alone can round differently
            // from the same row computed in a pair.
            if constexpr (sets == 2) total = _mm256_add_ps(total, sums[1][r][j]);
            _mm256_storeu_ps(y + r * yStride + 8 * j, total);
        }
    }
}

template <typename Weight>
PANEL_AVX2 void multiplyPanels(const float* x, std::int64_t xStride, std::int64_t m, std::int64_t k, const Weight* laid,
                               std::int64_t first, std::int64_t last, float* tile, std::int64_t tileStride) {
    // Panel by panel, all rows of a panel while it is in cache.
    for (std::int64_t p = first; p < last; ++p) {
        const Weight* panel = laid + p * k * panelWidth;
        // The tile begins at panel `first`, while `laid` is indexed from panel 0. With first = 2,
        // panel 3 fills tile columns 32 to 63.
        float* y = tile + (p - first) * panelWidth;
        std::int64_t r = 0;
        // For m = 5, two calls take rows 0 to 3 in pairs and the single-row form takes row 4.
        for (; r + 2 <= m; r += 2) panelRows<2>(x + r * xStride, xStride, k, panel, y + r * tileStride, tileStride);
        if (r < m) panelRows<1>(x + r * xStride, xStride, k, panel, y + r * tileStride, tileStride);
    }
}
#endif

// The same sums in plain code, for processors without the vector kernels.
template <typename Weight>
void multiplyPlain(const float* x, std::int64_t xStride, std::int64_t m, std::int64_t k, const Weight* laid, std::int64_t first,
                   std::int64_t last, float* tile, std::int64_t tileStride) {
    for (std::int64_t p = first; p < last; ++p) {
        const Weight* panel = laid + p * k * panelWidth;
        for (std::int64_t r = 0; r < m; ++r) {
            float sums[panelWidth] = {};
            for (std::int64_t q = 0; q < k; ++q) {
                const float v = x[r * xStride + q];
                for (std::int64_t c = 0; c < panelWidth; ++c) {
                    // The null pointer is never read; it only picks the storedAt overload, which
                    // undoes the bfloat16 column order so that sums[c] belongs to column c.
                    const Weight stored = panel[q * panelWidth + storedAt(c, static_cast<Weight*>(nullptr))];
                    float w;
                    if constexpr (std::is_same_v<Weight, std::uint16_t>) {
                        const std::uint32_t bits = static_cast<std::uint32_t>(stored) << 16;
                        std::memcpy(&w, &bits, 4);
                    } else if constexpr (std::is_same_v<Weight, Float16>) {
                        w = stored.toFloat();
                    } else {
                        w = static_cast<float>(stored);
                    }
                    // The vector kernels fuse this multiply and add into one rounding, so the two
                    // paths can differ in the last bits.
                    sums[c] += v * w;
                }
            }
            // A full 32 values are written even for a partly filled last panel, so a tile row
            // needs room for (last - first) * 32 floats, not just for the real columns.
            std::memcpy(tile + r * tileStride + (p - first) * panelWidth, sums, sizeof sums);
        }
    }
}

// The choice is made per call at run time. Since the layout is the same for both paths, packed
// weights do not depend on which one will read them.
template <typename Weight>
void multiplyAny(const float* x, std::int64_t xStride, std::int64_t m, std::int64_t k, const Weight* laid, std::int64_t first,
                 std::int64_t last, float* tile, std::int64_t tileStride) {
#ifdef PANEL_KERNELS
    if (available()) return multiplyPanels(x, xStride, m, k, laid, first, last, tile, tileStride);
#endif
    multiplyPlain(x, xStride, m, k, laid, first, last, tile, tileStride);
}

}  // namespace

bool available() {
#ifdef PANEL_KERNELS
    // Detection runs once; the static is initialised under the language's thread-safe rule, so
    // concurrent first calls are fine and later ones just read the flag.
    static const bool has = ProcessorFeatures::detected().avx2;
    return has;
#else
    return false;
#endif
}

// Rounds up, so a partial panel counts as one: n = 32 gives 1, n = 33 gives 2 and n = 0 gives 0.
std::int64_t panelCount(std::int64_t n) { return (n + panelWidth - 1) / panelWidth; }

void layOut(const float* weights, std::int64_t rowStride, std::int64_t columnStride, std::int64_t k, std::int64_t n,
            std::int64_t first, std::int64_t last, float* to) {
    layOutPanels(weights, rowStride, columnStride, k, n, first, last, to);
}
void layOut(const float* weights, std::int64_t rowStride, std::int64_t columnStride, std::int64_t k, std::int64_t n,
            std::int64_t first, std::int64_t last, std::uint16_t* to) {
    layOutPanels(weights, rowStride, columnStride, k, n, first, last, to);
}
void layOut(const float* weights, std::int64_t rowStride, std::int64_t columnStride, std::int64_t k, std::int64_t n,
            std::int64_t first, std::int64_t last, Float16* to) {
    layOutPanels(weights, rowStride, columnStride, k, n, first, last, to);
}
void layOut(const float* weights, std::int64_t rowStride, std::int64_t columnStride, std::int64_t k, std::int64_t n,
            std::int64_t first, std::int64_t last, std::int8_t* to) {
    layOutPanels(weights, rowStride, columnStride, k, n, first, last, to);
}

void multiply(const float* x, std::int64_t xStride, std::int64_t m, std::int64_t k, const float* laid, std::int64_t first,
              std::int64_t last, float* tile, std::int64_t tileStride) {
    multiplyAny(x, xStride, m, k, laid, first, last, tile, tileStride);
}
void multiply(const float* x, std::int64_t xStride, std::int64_t m, std::int64_t k, const std::uint16_t* laid, std::int64_t first,
              std::int64_t last, float* tile, std::int64_t tileStride) {
    multiplyAny(x, xStride, m, k, laid, first, last, tile, tileStride);
}
void multiply(const float* x, std::int64_t xStride, std::int64_t m, std::int64_t k, const Float16* laid, std::int64_t first,
              std::int64_t last, float* tile, std::int64_t tileStride) {
    multiplyAny(x, xStride, m, k, laid, first, last, tile, tileStride);
}
void multiply(const float* x, std::int64_t xStride, std::int64_t m, std::int64_t k, const std::int8_t* laid, std::int64_t first,
              std::int64_t last, float* tile, std::int64_t tileStride) {
    multiplyAny(x, xStride, m, k, laid, first, last, tile, tileStride);
}

}  // namespace coreml::panels
