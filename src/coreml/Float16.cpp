#include "coreml/Float16.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define COREML_HAS_F16C_PATH 1
#endif

namespace coreml {
namespace {

#if COREML_HAS_F16C_PATH
__attribute__((target("avx,f16c"))) void halfToFloatF16C(const std::uint16_t* source, float* destination,
                                                          std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(half));
    }
    convertHalfToFloatScalar(source + i, destination + i, count - i);
}

__attribute__((target("avx,f16c"))) void floatToHalfF16C(const float* source, std::uint16_t* destination,
                                                          std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i half = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), half);
    }
    convertFloatToHalfScalar(source + i, destination + i, count - i);
}

bool hasF16C() {
    static const bool supported = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    return supported;
}
#endif

}  // namespace

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) {
#if COREML_HAS_F16C_PATH
    if (hasF16C()) return halfToFloatF16C(source, destination, count);
#endif
    convertHalfToFloatScalar(source, destination, count);
}

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) {
#if COREML_HAS_F16C_PATH
    if (hasF16C()) return floatToHalfF16C(source, destination, count);
#endif
    convertFloatToHalfScalar(source, destination, count);
}

}  // namespace coreml
