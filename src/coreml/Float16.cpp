/*
 * Converts whole arrays between half and single precision, or rounds floats to the values a half
 * can hold. On x86-64 each public function asks a cached processor check whether F16C can be used,
 * then works eight values at a time and finishes the rest with the scalar forms. Elsewhere the
 * scalar forms do it all. The F16C helpers are compiled for instructions the processor may lack,
 * so they must be called only after that check.
 */
#include "coreml/Float16.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace coreml {

namespace {

#if defined(__x86_64__)
bool hasHalfConversionInstructions() {
    // F16C read from CPUID: older clang builds (the fuzzers') lack "f16c" in __builtin_cpu_supports.
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        // Both tests are needed: the CPUID bit speaks for the processor alone, while the AVX test
        // also covers whether the operating system preserves the wide registers.
        return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    }();
    return has;
}

// Widening is exact; narrowing rounds to nearest, ties to even, as floatToHalfBits does.
__attribute__((target("avx,f16c"))) void halvesToFloatsF16c(const std::uint16_t* source, float* destination,
                                                            std::size_t count) {
    std::size_t i = 0;
    // With a count of 19, two blocks cover 0 to 15 and the scalar call converts the last three, so
    // no load passes the end.
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
    }
    convertHalfToFloatScalar(source + i, destination + i, count - i);
}

__attribute__((target("avx,f16c"))) void floatsToHalvesF16c(const float* source, std::uint16_t* destination,
                                                            std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // The rounding mode is fixed in the instruction, whatever mode the thread has set. A tie
        // such as 2049, between the halves 2048 and 2050, becomes 2048.
        const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), halves);
    }
    convertFloatToHalfScalar(source + i, destination + i, count - i);
}

__attribute__((target("avx,f16c"))) void roundToHalfF16c(const float* source, float* destination, std::size_t count) {
    std::size_t i = 0;
    // Each block is loaded in full before it is stored to the same positions, which is what lets
    // destination be source.
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
    }
    for (; i < count; ++i) destination[i] = halfBitsToFloat(floatToHalfBits(source[i]));
}
#endif

}  // namespace

void roundToHalf(const float* source, float* destination, std::size_t count) {
#if defined(__x86_64__)
    if (hasHalfConversionInstructions()) return roundToHalfF16c(source, destination, count);
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = halfBitsToFloat(floatToHalfBits(source[i]));
}

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) {
#if defined(__x86_64__)
    if (hasHalfConversionInstructions()) return halvesToFloatsF16c(source, destination, count);
#endif
    convertHalfToFloatScalar(source, destination, count);
}

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) {
#if defined(__x86_64__)
    if (hasHalfConversionInstructions()) return floatsToHalvesF16c(source, destination, count);
#endif
    convertFloatToHalfScalar(source, destination, count);
}

}  // namespace coreml
