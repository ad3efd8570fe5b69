#include "coreml/mil/ops/VectorMath.hpp"

#include <cmath>
#include <cstring>
#include <limits>

// Every function below that takes or returns a vector is inlined into its entry point, so
// the calling convention GCC warns about never applies.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace coreml::vectormath {
namespace {

// Eight lanes through the compiler's vector extensions: AVX registers where the calling
// function is built for AVX2, pairs of SSE registers otherwise. The kernels below are
// templates inlined into one entry point per instruction set.
using Floats = float __attribute__((vector_size(32)));
using Ints = std::int32_t __attribute__((vector_size(32)));
constexpr std::int64_t lanes = 8;

#define VM_INLINE inline __attribute__((always_inline))

VM_INLINE Floats load(const float* p) {
    Floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
VM_INLINE void store(float* p, const Floats& v) { std::memcpy(p, &v, sizeof v); }
VM_INLINE Floats splat(float x) { return Floats{} + x; }
template <typename To, typename From>
VM_INLINE To bits(const From& v) {
    static_assert(sizeof(To) == sizeof(From));
    To t;
    std::memcpy(&t, &v, sizeof t);
    return t;
}
VM_INLINE Floats select(const Ints& mask, const Floats& a, const Floats& b) {
    return bits<Floats>((bits<Ints>(a) & mask) | (bits<Ints>(b) & ~mask));
}
VM_INLINE Floats maximum(const Floats& a, const Floats& b) { return select(a > b, a, b); }
VM_INLINE float horizontalMax(const Floats& v) {
    float m = v[0];
    for (int k = 1; k < lanes; ++k) m = v[k] > m ? v[k] : m;
    return m;
}
VM_INLINE float horizontalSum(const Floats& v) {
    return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

// e^x: x = n·ln2 + r with |r| <= ln2/2, e^r by a degree-7 polynomial, 2^n built in the
// exponent bits in two halves so that n = 128 (results near FLT_MAX) needs no special case.
VM_INLINE Floats expLanes(const Floats& input) {
    constexpr float lowest = -87.33654475f;  // ln(FLT_MIN): below, the result is flushed to 0
    constexpr float highest = 88.72283905f;  // ln(FLT_MAX): above, +inf
    const Ints tooSmall = input < lowest;
    const Ints tooLarge = input > highest;
    const Ints notNumber = input != input;
    Floats x = select(tooSmall, splat(lowest), input);
    x = select(tooLarge, splat(highest), x);
    constexpr float roundingMagic = 12582912.0f;  // 1.5 · 2^23: adding it rounds to an integer
    const Floats n = (x * 1.44269504088896341f + roundingMagic) - roundingMagic;
    const Floats r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
    Floats p = splat(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    const Ints whole = __builtin_convertvector(n, Ints);
    const Ints half = whole >> 1;
    const Ints first = (half + 127) << 23;
    const Ints second = (whole - half + 127) << 23;
    Floats result = p * bits<Floats>(first) * bits<Floats>(second);
    result = select(tooSmall, splat(0.0f), result);
    result = select(tooLarge, splat(std::numeric_limits<float>::infinity()), result);
    return select(notNumber, input, result);
}

// Applies f to every group of eight values; the tail goes through a padded copy, so that
// every element gets the same arithmetic whatever its position.
template <typename F>
VM_INLINE void mapLanes(const float* in, float* out, std::int64_t n, const F& f) {
    std::int64_t k = 0;
    for (; k + lanes <= n; k += lanes) store(out + k, f(load(in + k)));
    if (k < n) {
        float tail[lanes] = {};
        std::memcpy(tail, in + k, static_cast<std::size_t>(n - k) * sizeof(float));
        store(tail, f(load(tail)));
        std::memcpy(out + k, tail, static_cast<std::size_t>(n - k) * sizeof(float));
    }
}

VM_INLINE Floats sigmoidLanes(const Floats& x) { return 1.0f / (1.0f + expLanes(-x)); }

// The maps as types whose call is always inlined: a vector returned from a call made
// across instruction sets would not pass in the same registers.
struct ExpLanes {
    VM_INLINE Floats operator()(const Floats& x) const { return expLanes(x); }
};
struct SigmoidLanes {
    VM_INLINE Floats operator()(const Floats& x) const { return sigmoidLanes(x); }
};
struct SiluLanes {
    VM_INLINE Floats operator()(const Floats& x) const { return x * sigmoidLanes(x); }
};
struct ReluLanes {
    VM_INLINE Floats operator()(const Floats& x) const { return select(x > 0.0f, x, splat(0.0f)); }
};
struct ScaleLanes {
    float factor;
    VM_INLINE Floats operator()(const Floats& x) const { return x * factor; }
};

VM_INLINE void expKernel(const float* in, float* out, std::int64_t n) { mapLanes(in, out, n, ExpLanes{}); }
VM_INLINE void sigmoidKernel(const float* in, float* out, std::int64_t n) { mapLanes(in, out, n, SigmoidLanes{}); }
VM_INLINE void siluKernel(const float* in, float* out, std::int64_t n) { mapLanes(in, out, n, SiluLanes{}); }
VM_INLINE void reluKernel(const float* in, float* out, std::int64_t n) { mapLanes(in, out, n, ReluLanes{}); }

VM_INLINE void softmaxKernel(const float* in, float* out, std::int64_t n) {
    if (n <= 0) return;
    Floats top = splat(-std::numeric_limits<float>::infinity());
    std::int64_t k = 0;
    for (; k + lanes <= n; k += lanes) top = maximum(top, load(in + k));
    float m = horizontalMax(top);
    for (; k < n; ++k) m = in[k] > m ? in[k] : m;
    // A NaN the maximum skipped still makes its exponential, the sum and so the row NaN.
    Floats sums = splat(0.0f);
    float tailSum = 0.0f;
    for (k = 0; k + lanes <= n; k += lanes) {
        const Floats e = expLanes(load(in + k) - m);
        store(out + k, e);
        sums += e;
    }
    if (k < n) {
        float tail[lanes] = {};
        std::memcpy(tail, in + k, static_cast<std::size_t>(n - k) * sizeof(float));
        store(tail, expLanes(load(tail) - m));
        for (std::int64_t j = 0; j < n - k; ++j) {
            out[k + j] = tail[j];
            tailSum += tail[j];
        }
    }
    const float inverse = 1.0f / (horizontalSum(sums) + tailSum);
    mapLanes(out, out, n, ScaleLanes{inverse});
}

VM_INLINE void normaliseKernel(const float* in, float* out, std::int64_t n, float eps, const float* gamma, const float* beta) {
    if (n <= 0) return;
    Floats sums = splat(0.0f);
    std::int64_t k = 0;
    for (; k + lanes <= n; k += lanes) sums += load(in + k);
    double sum = horizontalSum(sums);
    for (; k < n; ++k) sum += in[k];
    const auto mean = static_cast<float>(sum / static_cast<double>(n));
    Floats squares = splat(0.0f);
    for (k = 0; k + lanes <= n; k += lanes) {
        const Floats d = load(in + k) - mean;
        squares += d * d;
    }
    double square = horizontalSum(squares);
    for (; k < n; ++k) square += static_cast<double>(in[k] - mean) * (in[k] - mean);
    const auto inverse = static_cast<float>(1.0 / std::sqrt(square / static_cast<double>(n) + eps));
    for (k = 0; k + lanes <= n; k += lanes) {
        Floats v = (load(in + k) - mean) * inverse;
        if (gamma) v *= load(gamma + k);
        if (beta) v += load(beta + k);
        store(out + k, v);
    }
    for (; k < n; ++k) out[k] = (in[k] - mean) * inverse * (gamma ? gamma[k] : 1.0f) + (beta ? beta[k] : 0.0f);
}

using Halves = std::uint16_t __attribute__((vector_size(16)));

// float → bfloat16, rounding to nearest even; NaN stays NaN (quiet).
VM_INLINE void toBfloat16Kernel(const float* in, std::uint16_t* out, std::int64_t n) {
    const auto convert = [](const Floats& v) __attribute__((always_inline)) {
        const Ints b = bits<Ints>(v);
        const Ints upper = (b >> 16) & 0xffff;
        const Ints rounded = ((b + 0x7fff + (upper & 1)) >> 16) & 0xffff;
        const Ints nan = (b & 0x7fffffff) > 0x7f800000;
        return __builtin_convertvector((nan & (upper | 0x40)) | (~nan & rounded), Halves);
    };
    std::int64_t k = 0;
    for (; k + lanes <= n; k += lanes) {
        const Halves h = convert(load(in + k));
        std::memcpy(out + k, &h, sizeof h);
    }
    if (k < n) {
        float tail[lanes] = {};
        std::memcpy(tail, in + k, static_cast<std::size_t>(n - k) * sizeof(float));
        const Halves h = convert(load(tail));
        std::memcpy(out + k, &h, static_cast<std::size_t>(n - k) * sizeof(std::uint16_t));
    }
}

// (q − zero) · scale for 8-bit q, the same arithmetic as the plain formula.
using SignedBytes = std::int8_t __attribute__((vector_size(8)));
using UnsignedBytes = std::uint8_t __attribute__((vector_size(8)));

template <typename Bytes, typename Byte>
VM_INLINE void dequantizeKernel(const Byte* in, float* out, std::int64_t n, float zero, float scale) {
    std::int64_t k = 0;
    for (; k + lanes <= n; k += lanes) {
        Bytes b;
        std::memcpy(&b, in + k, sizeof b);
        const Floats f = __builtin_convertvector(__builtin_convertvector(b, Ints), Floats);
        store(out + k, (f - zero) * scale);
    }
    for (; k < n; ++k) out[k] = (static_cast<float>(in[k]) - zero) * scale;
}

#define VM_AVX2 __attribute__((target("avx2,fma")))
VM_AVX2 void dequantizeAvx2(const std::int8_t* in, float* out, std::int64_t n, float zero, float scale) {
    dequantizeKernel<SignedBytes>(in, out, n, zero, scale);
}
VM_AVX2 void dequantizeAvx2(const std::uint8_t* in, float* out, std::int64_t n, float zero, float scale) {
    dequantizeKernel<UnsignedBytes>(in, out, n, zero, scale);
}
VM_AVX2 void toBfloat16Avx2(const float* in, std::uint16_t* out, std::int64_t n) { toBfloat16Kernel(in, out, n); }
VM_AVX2 void expAvx2(const float* in, float* out, std::int64_t n) { expKernel(in, out, n); }
VM_AVX2 void sigmoidAvx2(const float* in, float* out, std::int64_t n) { sigmoidKernel(in, out, n); }
VM_AVX2 void siluAvx2(const float* in, float* out, std::int64_t n) { siluKernel(in, out, n); }
VM_AVX2 void reluAvx2(const float* in, float* out, std::int64_t n) { reluKernel(in, out, n); }
VM_AVX2 void softmaxAvx2(const float* in, float* out, std::int64_t n) { softmaxKernel(in, out, n); }
VM_AVX2 void normaliseAvx2(const float* in, float* out, std::int64_t n, float eps, const float* gamma, const float* beta) {
    normaliseKernel(in, out, n, eps, gamma, beta);
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

}  // namespace

void dequantize(const std::int8_t* in, float* out, std::int64_t n, float zero, float scale) {
    hasAvx2() ? dequantizeAvx2(in, out, n, zero, scale) : dequantizeKernel<SignedBytes>(in, out, n, zero, scale);
}
void dequantize(const std::uint8_t* in, float* out, std::int64_t n, float zero, float scale) {
    hasAvx2() ? dequantizeAvx2(in, out, n, zero, scale) : dequantizeKernel<UnsignedBytes>(in, out, n, zero, scale);
}
void toBfloat16(const float* in, std::uint16_t* out, std::int64_t n) {
    hasAvx2() ? toBfloat16Avx2(in, out, n) : toBfloat16Kernel(in, out, n);
}
void exp(const float* in, float* out, std::int64_t n) { hasAvx2() ? expAvx2(in, out, n) : expKernel(in, out, n); }
void softmax(const float* in, float* out, std::int64_t n) { hasAvx2() ? softmaxAvx2(in, out, n) : softmaxKernel(in, out, n); }
void sigmoid(const float* in, float* out, std::int64_t n) { hasAvx2() ? sigmoidAvx2(in, out, n) : sigmoidKernel(in, out, n); }
void silu(const float* in, float* out, std::int64_t n) { hasAvx2() ? siluAvx2(in, out, n) : siluKernel(in, out, n); }
void relu(const float* in, float* out, std::int64_t n) { hasAvx2() ? reluAvx2(in, out, n) : reluKernel(in, out, n); }
void normalise(const float* in, float* out, std::int64_t n, float eps, const float* gamma, const float* beta) {
    hasAvx2() ? normaliseAvx2(in, out, n, eps, gamma, beta) : normaliseKernel(in, out, n, eps, gamma, beta);
}

}  // namespace coreml::vectormath
