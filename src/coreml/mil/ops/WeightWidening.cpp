/*
 * Converts arrays of weights between their narrow stored forms (8-bit integers, half floats) and
 * the float32 or bfloat16 a multiplication takes. Each public widen tests the caller's processor
 * flags from the most capable kernel down and hands the whole array to the first that fits, or to
 * a scalar loop. A kernel handles full blocks in registers and finishes the remainder one element
 * at a time, so any length works, zero included. The narrowing functions go the other way and
 * trust the caller to have established that the values fit, which float16Holds does for half
 * floats.
 */
#include "coreml/mil/ops/WeightWidening.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WIDENING_KERNELS 1
// The target attribute lets one function use instructions the rest of the program is not built
// for, so such a function may run only after the matching processor flag has been tested. The
// bfloat16 conversion has a macro of its own because AVX-512 processors exist without it.
#define WIDEN_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))
#define WIDEN_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")))
#define WIDEN_AVX2 __attribute__((target("avx2,fma,f16c")))
#endif

namespace coreml::widening {
namespace {

// An 8-bit integer as float32 has its low 16 bits zero: its bfloat16 is the upper half.
std::uint16_t bfloat16Of(std::int8_t v) { return static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(static_cast<float>(v)) >> 16); }

#ifdef WIDENING_KERNELS
// GCC 12 takes the AVX-512 intrinsics' deliberately undefined pass-through operands for
// uninitialised variables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
WIDEN_AVX512 void widenAvx512(const std::int8_t* in, float* out, std::int64_t n) {
    std::int64_t i = 0;
    // Four registers of sixteen floats go out per step, and the loop stops before a block would
    // pass the end: with n = 150 it covers 128 elements and the scalar loop the last 22. Loads and
    // stores are the unaligned forms, so neither pointer needs alignment.
    for (; i + 64 <= n; i += 64) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const __m512i v = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16 * j)));
            _mm512_storeu_ps(out + i + 16 * j, _mm512_cvtepi32_ps(v));
        }
    }
    for (; i < n; ++i) out[i] = in[i];
}

WIDEN_AVX512 void widenAvx512(const std::int8_t* in, std::uint16_t* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
#pragma GCC unroll 2
        for (int j = 0; j < 2; ++j) {
            const __m512i v = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16 * j)));
            // The shift brings the upper half of each float down to the low 16 bits, which the
            // narrowing store then keeps: -3 is 0xC0400000 as a float and becomes 0xC040.
            const __m512i bits = _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(v)), 16);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16 * j), _mm512_cvtepi32_epi16(bits));
        }
    }
    for (; i < n; ++i) out[i] = bfloat16Of(in[i]);
}

// The same with the processor's own conversion: thirty-two floats into bfloat16 in one
// instruction (exact here, as the values are integers).
WIDEN_AVX512_BF16 void widenAvx512Bfloat16(const std::int8_t* in, std::uint16_t* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 low = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
        const __m512 high = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16))));
        // The second operand fills the lower sixteen results, so low must come second to keep the
        // elements in order.
        _mm512_storeu_si512(out + i, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(high, low)));
    }
    for (; i < n; ++i) out[i] = bfloat16Of(in[i]);
}

WIDEN_AVX512 void widenAvx512(const Float16* in, float* out, std::int64_t n) {
    const auto* bits = reinterpret_cast<const std::uint16_t*>(in);
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        _mm512_storeu_ps(out + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + i))));
        _mm512_storeu_ps(out + i + 16, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + i + 16))));
    }
    for (; i < n; ++i) out[i] = in[i].toFloat();
}
#pragma GCC diagnostic pop

WIDEN_AVX2 void widenAvx2(const std::int8_t* in, float* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            // This loads only eight bytes, so the last of the four reads ends exactly at the
            // block's end.
            const __m256i v = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i + 8 * j)));
            _mm256_storeu_ps(out + i + 8 * j, _mm256_cvtepi32_ps(v));
        }
    }
    for (; i < n; ++i) out[i] = in[i];
}

WIDEN_AVX2 void widenAvx2(const Float16* in, float* out, std::int64_t n) {
    const auto* bits = reinterpret_cast<const std::uint16_t*>(in);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i))));
        _mm256_storeu_ps(out + i + 8, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i + 8))));
    }
    for (; i < n; ++i) out[i] = in[i].toFloat();
}
#endif

}  // namespace

void widen(const std::int8_t* in, float* out, std::int64_t n, const ProcessorFeatures& processor) {
#ifdef WIDENING_KERNELS
    if (processor.avx512) return widenAvx512(in, out, n);
    if (processor.avx2) return widenAvx2(in, out, n);
#endif
    (void)processor;
    for (std::int64_t i = 0; i < n; ++i) out[i] = in[i];
}

void widen(const std::int8_t* in, std::uint16_t* out, std::int64_t n, const ProcessorFeatures& processor) {
#ifdef WIDENING_KERNELS
    // The bfloat16 flag is tested first because the plain AVX-512 kernel would otherwise take
    // those processors too. There is no AVX2 kernel for this conversion: a processor with only
    // AVX2 runs the scalar loop.
    if (processor.avx512Bfloat16) return widenAvx512Bfloat16(in, out, n);
    if (processor.avx512) return widenAvx512(in, out, n);
#endif
    (void)processor;
    for (std::int64_t i = 0; i < n; ++i) out[i] = bfloat16Of(in[i]);
}

void widen(const Float16* in, float* out, std::int64_t n, const ProcessorFeatures& processor) {
#ifdef WIDENING_KERNELS
    if (processor.avx512) return widenAvx512(in, out, n);
    if (processor.avx2) return widenAvx2(in, out, n);
#endif
    (void)processor;
    for (std::int64_t i = 0; i < n; ++i) out[i] = in[i].toFloat();
}

void narrow(const float* in, std::int8_t* out, std::int64_t n) {
    // The cast drops any fraction (2.7 becomes 2) and is undefined outside the 8-bit range, so
    // callers must pass only integers from -128 to 127.
    for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<std::int8_t>(in[i]);
}

void narrow(const float* in, Float16* out, std::int64_t n) {
    static_assert(sizeof(Float16) == 2);
    convertFloatToHalf(in, reinterpret_cast<std::uint16_t*>(out), static_cast<std::size_t>(n));
}

bool float16Holds(const float* in, std::int64_t n) {
    // Works through a small stack buffer and stops at the first chunk that changes in the round
    // trip; n = 2500 gives chunks of 1024, 1024 and 452. 0.5 survives rounding, while 0.1f comes
    // back different and 70000 overflows the half range, so either makes the answer false. An
    // empty array gives true.
    constexpr std::int64_t chunk = 1024;
    float rounded[chunk];
    for (std::int64_t i = 0; i < n; i += chunk) {
        const std::int64_t count = std::min(chunk, n - i);
        roundToHalf(in + i, rounded, static_cast<std::size_t>(count));
        // Bits, not values: -0 and NaN payloads must survive too.
        if (std::memcmp(in + i, rounded, static_cast<std::size_t>(count) * 4) != 0) return false;
    }
    return true;
}

}  // namespace coreml::widening
