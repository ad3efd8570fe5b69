#include "sonwright/asr/shared/FloatReader.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sonwright {

namespace {

void widenHalvesPortably(const coreml::Float16* source, std::int64_t count, float* destination) {
    for (std::int64_t i = 0; i < count; ++i) destination[i] = FloatReader::widen(source[i]);
}

#if defined(__x86_64__)
// Eight halves per instruction; the conversion is exact, as widen is.
__attribute__((target("avx,f16c"))) void widenHalvesF16c(const coreml::Float16* source, std::int64_t count,
                                                         float* destination) {
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
    }
    widenHalvesPortably(source + i, count - i, destination + i);
}
#endif

}  // namespace

void FloatReader::widenHalves(const coreml::Float16* source, std::int64_t count, float* destination) {
#if defined(__x86_64__)
    static const bool hasF16c = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    if (hasF16c) {
        widenHalvesF16c(source, count, destination);
        return;
    }
#endif
    widenHalvesPortably(source, count, destination);
}

}  // namespace sonwright
