/*
 * Vector kernels over rows of floats: exponentials and activations, softmax, normalisation,
 * transposition, conversion from 8-bit integers and to bfloat16, and two-operand arithmetic. The
 * public functions at the end ask a cached processor check and call either a wrapper built for
 * AVX2 and FMA or the same inlined kernel built for the baseline; scaleShiftActivate can also take
 * a sixteen-lane AVX-512 wrapper. A kernel loads a group of lanes, applies a lane function such as
 * expLanes and stores the result. What is left at the end of a row goes through a zero-padded
 * buffer or a scalar loop. Only the processor checks are kept between calls, so the calls need no
 * order.
 */
#include "coreml/mil/ops/VectorMath.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "coreml/mil/ProcessorFeatures.hpp"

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
// templates inlined into one entry point per instruction set; the element-wise maps also
// come in sixteen lanes (`Floats16`), for AVX-512.
using Floats = float __attribute__((vector_size(32)));
using Ints = std::int32_t __attribute__((vector_size(32)));
using Floats16 = float __attribute__((vector_size(64)));
// Signed, so that loop tests such as k + lanes <= n compare with the signed lengths without
// conversion. transposeEight and the 16-bit stores have the eight written into them and must
// change with it.
constexpr std::int64_t lanes = 8;
template <typename V>
constexpr std::int64_t lanesOf = sizeof(V) / sizeof(float);
// The integer lanes of a float vector: what comparing two of them gives.
template <typename V>
using IntsOf = decltype(V{} < V{});

// Forces a kernel into its caller, where it is compiled for the caller's instruction set. As an
// ordinary function it would be built once for the baseline, and the AVX2 wrappers would gain
// nothing.
#define VM_INLINE inline __attribute__((always_inline))

// memcpy lets p have any alignment. The whole vector is read, so lanesOf<V> floats must exist at
// p; shorter ends of rows need a padded copy first.
template <typename V = Floats>
VM_INLINE V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename V>
VM_INLINE void store(float* p, const V& v) { std::memcpy(p, &v, sizeof v); }
// Each lane is assigned because a shortcut such as 0 + x would turn −0 into +0.
template <typename V = Floats>
VM_INLINE V splat(float x) {  // keeps -0
    V v;
    for (std::int64_t k = 0; k < lanesOf<V>; ++k) v[k] = x;
    return v;
}
// Reinterprets the bytes and converts nothing: 1.0f becomes the integer 0x3f800000.
template <typename To, typename From>
VM_INLINE To bits(const From& v) {
    static_assert(sizeof(To) == sizeof(From));
    To t;
    std::memcpy(&t, &v, sizeof t);
    return t;
}
// Mask lanes must be all ones or all zeros, as vector comparisons give them; a mask lane of 1
// would mix single bits of a and b. Both a and b are computed in full beforehand, so a lane may
// hold NaN or infinity in the side that is not chosen.
template <typename V>
VM_INLINE V select(const IntsOf<V>& mask, const V& a, const V& b) {
    using I = IntsOf<V>;
    return bits<V>((bits<I>(a) & mask) | (bits<I>(b) & ~mask));
}
// With a NaN on either side the comparison is false and b is returned, so a NaN held in a is
// replaced by whatever b has.
VM_INLINE Floats maximum(const Floats& a, const Floats& b) { return select(a > b, a, b); }
// A NaN in lane 0 stays, since no comparison with it is true; a NaN in a later lane is skipped.
VM_INLINE float horizontalMax(const Floats& v) {
    float m = v[0];
    for (int k = 1; k < lanes; ++k) m = v[k] > m ? v[k] : m;
    return m;
}
// The parentheses fix the order of the roundings: lanes four apart first, as when the upper half
// of a register is folded onto the lower.
VM_INLINE float horizontalSum(const Floats& v) {
    return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

// e^x: x = n·ln2 + r with |r| <= ln2/2, e^r by a degree-7 polynomial, 2^n built in the
// exponent bits in two halves so that n = 128 (results near FLT_MAX) needs no special case.
template <typename V>
VM_INLINE V expLanes(const V& input) {
    using I = IntsOf<V>;
    constexpr float lowest = -87.33654475f;  // ln(FLT_MIN): below, the result is flushed to 0
    constexpr float highest = 88.72283905f;  // ln(FLT_MAX): above, +inf
    // The three masks come from the untouched input, because after the clamp below an out-of-range
    // lane can no longer be told from one at the limit.
    const I tooSmall = input < lowest;
    const I tooLarge = input > highest;
    const I notNumber = input != input;
    // Clamping keeps n within −126 to 128, the range in which both exponent halves below are
    // valid. NaN fails both comparisons, passes through and is put back at the end.
    V x = select(tooSmall, splat<V>(lowest), input);
    x = select(tooLarge, splat<V>(highest), x);
    constexpr float roundingMagic = 12582912.0f;  // 1.5 · 2^23: adding it rounds to an integer
    // Near 1.5 · 2^23 neighbouring floats are 1 apart, so the addition rounds to a whole number
    // and the subtraction recovers it. For x = 1 the product 1.4427 gives n = 1. The two steps
    // must stay as written; arithmetic flags that let the compiler cancel them would remove the
    // rounding.
    const V n = (x * 1.44269504088896341f + roundingMagic) - roundingMagic;
    // ln2 is split in two: 0.693359375 has few significant bits, so n times it is exact, and the
    // small negative constant supplies the rest. For x = 1, r is about 0.3069.
    const V r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
    // Horner's scheme from the highest power down. The last step multiplies by r² and adds r and 1
    // separately, so the two largest terms carry no coefficient error.
    V p = splat<V>(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    const I whole = __builtin_convertvector(n, I);
    // For n = 128 both halves are 64, with biased exponent 191; a single factor would need 255,
    // which encodes infinity. For an odd n such as 5 the halves are 2 and 3.
    const I half = whole >> 1;
    const I first = (half + 127) << 23;
    const I second = (whole - half + 127) << 23;
    // Multiplied from left to right, so 2^128, which is infinite in float, is never formed by
    // itself.
    V result = p * bits<V>(first) * bits<V>(second);
    result = select(tooSmall, splat<V>(0.0f), result);
    result = select(tooLarge, splat<V>(std::numeric_limits<float>::infinity()), result);
    // Comes last because the polynomial and the integer conversion mean nothing for a NaN lane;
    // the input NaN itself is returned.
    return select(notNumber, input, result);
}

// Applies f to every group of lanes (eight, or those of V); the tail goes through a padded
// copy, so that every element gets the same arithmetic whatever its position.
template <typename F, typename V = Floats>
VM_INLINE void mapLanes(const float* in, float* out, std::int64_t n, const F& f) {
    constexpr std::int64_t width = lanesOf<V>;
    std::int64_t k = 0;
    // A group is loaded before its result is stored, so in and out may be the same row, as
    // softmaxKernel uses it.
    for (; k + width <= n; k += width) store(out + k, f(load<V>(in + k)));
    if (k < n) {
        // Only n − k elements are copied in and out, so nothing beyond either row is touched. The
        // padding lanes compute f(0) and are dropped.
        float tail[width] = {};
        std::memcpy(tail, in + k, static_cast<std::size_t>(n - k) * sizeof(float));
        store(tail, f(load<V>(tail)));
        std::memcpy(out + k, tail, static_cast<std::size_t>(n - k) * sizeof(float));
    }
}

// The limits follow from expLanes: for x = −100 the exponential is +inf and the quotient 0; for x
// = 100 it is 0 and the result 1.
template <typename V>
VM_INLINE V sigmoidLanes(const V& x) { return 1.0f / (1.0f + expLanes(-x)); }

// tanh: an odd polynomial below 0.625, where 1 − 2 / (e^2x + 1) would cancel; the sign restored.
template <typename V>
VM_INLINE V tanhLanes(const V& x) {
    using I = IntsOf<V>;
    // The large branch works on |x| only, so that its exponential grows with distance from zero;
    // the sign is put back afterwards.
    const V magnitude = select(x < 0.0f, -x, x);
    const V z = x * x;
    V p = splat<V>(-5.70498872745e-3f);
    p = p * z + 2.06390887954e-2f;
    p = p * z - 5.37397155531e-2f;
    p = p * z + 1.33314422036e-1f;
    p = p * z - 3.33332819422e-1f;
    // The sign of x, so that −0 stays −0.
    const V small = bits<V>((bits<I>(p * z * x + x) & 0x7fffffff) | (bits<I>(x) & ~0x7fffffff));
    // When the exponential overflows to +inf the quotient is 0 and the result exactly 1. For |x| =
    // 1 it is 1 − 2 / 8.389 = 0.7616.
    const V large = 1.0f - 2.0f / (expLanes(magnitude + magnitude) + 1.0f);
    const V signedLarge = select(x < 0.0f, -large, large);
    // Both branches are computed for every lane and one is picked. NaN fails the 0.625 test, so
    // the inner select is where it is returned.
    return select(magnitude < 0.625f, small, select(x != x, x, signedLarge));
}

// sin or cos: x = j·π/4 + r with j even, |r| <= π/4, π/4 split in three parts (Cody–Waite);
// exact enough for |x| <= 8192. The caller sends larger and non-finite values elsewhere.
template <bool cosine>
VM_INLINE Floats sinCosLanes(const Floats& x) {
    const Floats magnitude = select(x < 0.0f, -x, x);
    // The conversion truncates, and it needs a value that fits an int, which the kernel's reach
    // check ensures.
    Ints j = __builtin_convertvector(magnitude * 1.27323954473516f, Ints);  // 4 / π
    // Rounds an odd octant up to the next even one: 0, 1, 2, 3 become 0, 2, 2, 4. That leaves r on
    // either side of zero, within π/4.
    j = (j + 1) & ~1;
    const Floats y = __builtin_convertvector(j, Floats);
    // The largest part goes first: 0.78515625 is 201/256, so y times it is exact within reach and
    // the cancellation against the magnitude loses nothing. For x = 1, y = 2 and r is about
    // −0.5708.
    const Floats r = ((magnitude - y * 0.78515625f) - y * 2.4187564849853515625e-4f) - y * 3.77489497744594108e-8f;
    const Floats z = r * r;
    Floats s = splat(-1.9515295891e-4f);
    s = s * z + 8.3321608736e-3f;
    s = s * z - 1.6666654611e-1f;
    s = s * z * r + r;
    Floats c = splat(2.443315711809948e-5f);
    c = c * z - 1.388731625493765e-3f;
    c = c * z + 4.166664568298827e-2f;
    c = c * z * z - 0.5f * z + 1.0f;
    // Octant j (0, 2, 4, 6): sin(x) is s, c, −s, −c; cos(x) is c, −s, −c, s.
    const Ints octant = (cosine ? j + 2 : j) & 7;
    // Bit 1 of the octant is set for 2 and 6, where the other polynomial applies. For sin(1) the
    // octant is 2, and c at −0.5708 is 0.8415.
    const Floats value = select((octant & 2) != 0, c, s);
    // Bit 2 is set for octants 4 and 6, the second half of the turn, where the value changes sign.
    Ints negative = (octant & 4) != 0;
    // Sine is odd, so a negative x flips the sign once more; cosine is even and needs only the
    // octant. The masks are all ones or zeros, so the exclusive or toggles whole lanes.
    if (!cosine) negative ^= x < 0.0f;
    return select(negative, -value, value);
}

// The maps as types whose call is always inlined: a vector returned from a call made
// across instruction sets would not pass in the same registers.
struct ExpLanes {
    VM_INLINE Floats operator()(const Floats& x) const { return expLanes(x); }
};
struct SigmoidLanes {
    template <typename V>
    VM_INLINE V operator()(const V& x) const { return sigmoidLanes(x); }
};
// A template on V, as are the other activations offered by scaleShiftActivate, so that the same
// type serves eight and sixteen lanes.
struct SiluLanes {
    template <typename V>
    VM_INLINE V operator()(const V& x) const { return x * sigmoidLanes(x); }
};
struct TanhLanes {
    template <typename V>
    VM_INLINE V operator()(const V& x) const { return tanhLanes(x); }
};
// The comparison is false for NaN and for −0, so both come out as +0.
struct ReluLanes {
    template <typename V>
    VM_INLINE V operator()(const V& x) const { return select(x > 0.0f, x, splat<V>(0.0f)); }
};
// The exponential is computed for positive lanes too and then discarded. NaN fails the comparison
// and stays NaN through expLanes.
struct EluLanes {
    float alpha;
    VM_INLINE Floats operator()(const Floats& x) const { return select(x > 0.0f, x, alpha * (expLanes(x) - 1.0f)); }
};
struct ScaleLanes {
    float factor;
    VM_INLINE Floats operator()(const Floats& x) const { return x * factor; }
};

VM_INLINE void expKernel(const float* in, float* out, std::int64_t n) { mapLanes(in, out, n, ExpLanes{}); }
VM_INLINE void sigmoidKernel(const float* in, float* out, std::int64_t n) { mapLanes(in, out, n, SigmoidLanes{}); }
VM_INLINE void siluKernel(const float* in, float* out, std::int64_t n) { mapLanes(in, out, n, SiluLanes{}); }
VM_INLINE void reluKernel(const float* in, float* out, std::int64_t n) { mapLanes(in, out, n, ReluLanes{}); }
VM_INLINE void tanhKernel(const float* in, float* out, std::int64_t n) { mapLanes(in, out, n, TanhLanes{}); }
VM_INLINE void eluKernel(const float* in, float* out, std::int64_t n, float alpha) { mapLanes(in, out, n, EluLanes{alpha}); }

// Groups of eight within reach of the reduction take the vector path; a group with a larger or
// non-finite value is computed by the standard library.
template <bool cosine>
VM_INLINE void sinCosKernel(const float* in, float* out, std::int64_t n) {
    constexpr float reach = 8192.0f;
    std::int64_t k = 0;
    // Serves both a group that is out of reach and the end of the row.
    const auto scalar = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t q = from; q < to; ++q) out[q] = cosine ? std::cos(in[q]) : std::sin(in[q]);
    };
    for (; k + lanes <= n; k += lanes) {
        const Floats v = load(in + k);
        // NaN fails both comparisons and an infinity fails one, so neither reaches the integer
        // conversion in sinCosLanes.
        const Ints inside = (v <= reach) & (v >= -reach);
        bool all = true;
        for (int q = 0; q < lanes; ++q) all = all && inside[q] != 0;
        // One lane out of reach sends its whole group to the standard library, so the last bits of
        // a result can depend on its neighbours.
        if (all) store(out + k, sinCosLanes<cosine>(v));
        else scalar(k, k + lanes);
    }
    // The end of the row also uses the standard library instead of a padded group, so here, unlike
    // in mapLanes, the arithmetic depends on position.
    scalar(k, n);
}
VM_INLINE void sinKernel(const float* in, float* out, std::int64_t n) { sinCosKernel<false>(in, out, n); }
VM_INLINE void cosKernel(const float* in, float* out, std::int64_t n) { sinCosKernel<true>(in, out, n); }

// Subtracts the row's maximum before the exponential, so the largest term is e^0 = 1 and the sum
// cannot overflow for finite input. For {1000, 1000} both terms are 1, the sum is 2 and each
// result 0.5. The maximum is complete before anything is written, so out may be in.
VM_INLINE void softmaxKernel(const float* in, float* out, std::int64_t n) {
    if (n <= 0) return;
    // −inf is the neutral start: in a row shorter than eight it stays, and the scalar loop below
    // finds the maximum alone.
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
    // The padding lanes hold e^(0 − m), not 0, so the vector cannot simply be added to sums. Only
    // the n − k real elements are summed and copied out.
    if (k < n) {
        float tail[lanes] = {};
        std::memcpy(tail, in + k, static_cast<std::size_t>(n - k) * sizeof(float));
        store(tail, expLanes(load(tail) - m));
        for (std::int64_t j = 0; j < n - k; ++j) {
            out[k + j] = tail[j];
            tailSum += tail[j];
        }
    }
    // Taken once, so that the last pass multiplies instead of dividing each element.
    const float inverse = 1.0f / (horizontalSum(sums) + tailSum);
    mapLanes(out, out, n, ScaleLanes{inverse});
}

// Mean and 1 / standard deviation of a row (sums in float lanes, gathered in double).
VM_INLINE std::pair<float, float> rowMoments(const float* in, std::int64_t n, float eps) {
    // n must be positive, since it divides both sums; the callers check this first.
    Floats sums = splat(0.0f);
    std::int64_t k = 0;
    for (; k + lanes <= n; k += lanes) sums += load(in + k);
    double sum = horizontalSum(sums);
    for (; k < n; ++k) sum += in[k];
    const auto mean = static_cast<float>(sum / static_cast<double>(n));
    Floats squares = splat(0.0f);
    for (k = 0; k + lanes <= n; k += lanes) {
        // The second pass squares deviations from the finished mean; subtracting two large sums of
        // squares instead would lose digits when the mean is large against the spread.
        const Floats d = load(in + k) - mean;
        squares += d * d;
    }
    double square = horizontalSum(squares);
    for (; k < n; ++k) square += static_cast<double>(in[k] - mean) * (in[k] - mean);
    // The variance divides by n, not n − 1. eps is added under the root, so a constant row gives 1
    // / √eps and not a division by zero. For {1, 3} with a negligible eps the pair is mean 2 and
    // inverse 1.
    return {mean, static_cast<float>(1.0 / std::sqrt(square / static_cast<double>(n) + eps))};
}

// gamma and beta hold one value per element, and either may be null, which leaves its step out.
// Each must have n elements when given.
VM_INLINE void normaliseKernel(const float* in, float* out, std::int64_t n, float eps, const float* gamma, const float* beta) {
    if (n <= 0) return;
    const auto [mean, inverse] = rowMoments(in, n, eps);
    std::int64_t k = 0;
    for (; k + lanes <= n; k += lanes) {
        Floats v = (load(in + k) - mean) * inverse;
        if (gamma) v *= load(gamma + k);
        if (beta) v += load(beta + k);
        store(out + k, v);
    }
    for (; k < n; ++k) out[k] = (in[k] - mean) * inverse * (gamma ? gamma[k] : 1.0f) + (beta ? beta[k] : 0.0f);
}

// Folds (x − mean) · inverse · gamma + beta into x · scale + shift. For {1, 3} with gamma 2, beta
// 1 and a negligible eps, scale is 2 and shift −3, so the row becomes {−1, 3}.
VM_INLINE RowAffine coefficientsKernel(const float* in, std::int64_t n, float eps, float gamma, float beta) {
    const auto [mean, inverse] = rowMoments(in, n, eps);
    const float scale = inverse * gamma, shift = beta - mean * scale;
    return {scale, shift};
}

VM_INLINE void affineKernel(const float* in, float* out, std::int64_t n, RowAffine c) {
    const float scale = c.scale, shift = c.shift;
    // The lambda carries the attribute itself because VM_INLINE on the kernel does not extend to
    // it; the coefficients are captured by value.
    mapLanes(in, out, n, [scale, shift](const Floats& v) __attribute__((always_inline)) { return v * scale + shift; });
}

// The coefficients are computed from the whole row before affineKernel writes its first element,
// so in and out may be the same.
VM_INLINE void normaliseScaledKernel(const float* in, float* out, std::int64_t n, float eps, float gamma, float beta) {
    if (n <= 0) return;
    affineKernel(in, out, n, coefficientsKernel(in, n, eps, gamma, beta));
}

using Halves = std::uint16_t __attribute__((vector_size(16)));

// float → bfloat16, rounding to nearest even; NaN stays NaN (quiet).
VM_INLINE void toBfloat16Kernel(const float* in, std::uint16_t* out, std::int64_t n) {
    const auto convert = [](const Floats& v) __attribute__((always_inline)) {
        const Ints b = bits<Ints>(v);
        // The shift is arithmetic and drags the sign bit along; the mask leaves just the 16 bits
        // that bfloat16 shares with the top of a float.
        const Ints upper = (b >> 16) & 0xffff;
        // Adding 0x7fff plus the lowest kept bit carries when the dropped half is above a tie, or
        // on a tie when the kept part is odd: 0x3f808000 gives 0x3f80 and 0x3f818000 gives 0x3f82.
        const Ints rounded = ((b + 0x7fff + (upper & 1)) >> 16) & 0xffff;
        const Ints nan = (b & 0x7fffffff) > 0x7f800000;
        // NaN is not rounded, as a carry could run into the sign bit. Setting 0x40 also keeps the
        // mantissa nonzero when the payload sat in the dropped bits: 0x7f800001 becomes 0x7fc0,
        // where 0x7f80 would be infinity.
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

// The storeLanes and storeOne overloads let transposeKernel write floats or bfloat16 by the type
// of its destination.
VM_INLINE void storeLanes(float* to, const Floats& v) { store(to, v); }
// Must round exactly as toBfloat16Kernel does, or a value would differ by the route it took.
VM_INLINE void storeLanes(std::uint16_t* to, const Floats& v) {
    const Ints b = bits<Ints>(v);
    const Ints upper = (b >> 16) & 0xffff;
    const Ints rounded = ((b + 0x7fff + (upper & 1)) >> 16) & 0xffff;
    const Ints nan = (b & 0x7fffffff) > 0x7f800000;
    const Halves h = __builtin_convertvector((nan & (upper | 0x40)) | (~nan & rounded), Halves);
    std::memcpy(to, &h, sizeof h);
}
VM_INLINE void storeOne(float* to, float v) { *to = v; }
VM_INLINE void storeOne(std::uint16_t* to, float v) { *to = bfloat16Bits(v); }

// Eight rows of eight in, their eight columns out: pairs, then quadruples, then halves.
VM_INLINE void transposeEight(const Floats (&r)[8], Floats (&o)[8]) {
    // Shuffle indices 0 to 7 name lanes of the first vector, 8 to 15 lanes of the second. The
    // first two rounds stay within each 128-bit half, which AVX shuffles cheaply; only the last
    // crosses.
    Floats t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    // After this round u[i + q] holds column q of four rows in its lower half and column q + 4 in
    // its upper half.
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int j = 0; j < 4; ++j) {
        // Joins the halves of rows 0–3 and 4–7: o[0] takes both lower halves, which is column 0,
        // and o[4] both upper halves, column 4.
        o[j] = __builtin_shufflevector(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        o[j + 4] = __builtin_shufflevector(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Element (r, c) of from goes to to[c · toStride + r]; strides count elements. add may be null;
// otherwise it has the layout and stride of the destination and is added before any rounding to
// bfloat16. With 10 rows and 9 columns, one 8 × 8 block is followed by column 8 of rows 0–7, then
// by rows 8 and 9. Source and destination must not overlap, since blocks are written before later
// rows are read.
template <typename Out>
VM_INLINE void transposeKernel(const float* from, std::int64_t fromStride, std::int64_t rows, std::int64_t cols, Out* to,
                               std::int64_t toStride, const float* add) {
    const auto one = [&](std::int64_t r, std::int64_t c) {
        const float v = from[r * fromStride + c];
        storeOne(to + c * toStride + r, add ? v + add[c * toStride + r] : v);
    };
    std::int64_t r0 = 0;
    for (; r0 + lanes <= rows; r0 += lanes) {
        std::int64_t c0 = 0;
        for (; c0 + lanes <= cols; c0 += lanes) {
            Floats r[8], o[8];
            for (int i = 0; i < 8; ++i) r[i] = load(from + (r0 + i) * fromStride + c0);
            transposeEight(r, o);
            for (int j = 0; j < 8; ++j) {
                // Column c0 + j of the source is a row of the destination, and the block's eight
                // source rows lie side by side in it from r0 on.
                const std::int64_t at = (c0 + j) * toStride + r0;
                storeLanes(to + at, add ? o[j] + load(add + at) : o[j]);
            }
        }
        // Columns left over beside the blocks, for these eight rows only; the loop after the
        // blocks takes the remaining rows in full.
        for (std::int64_t c = c0; c < cols; ++c) {
            for (std::int64_t r = r0; r < r0 + lanes; ++r) one(r, c);
        }
    }
    for (std::int64_t r = r0; r < rows; ++r) {
        for (std::int64_t c = 0; c < cols; ++c) one(r, c);
    }
}

// (q − zero) · scale for 8-bit q, the same arithmetic as the plain formula.
using SignedBytes = std::int8_t __attribute__((vector_size(8)));
using UnsignedBytes = std::uint8_t __attribute__((vector_size(8)));

// Bytes must have the signedness of Byte, for it decides how the vector path widens: the byte 0xff
// becomes −1 or 255.
template <typename Bytes, typename Byte>
VM_INLINE void dequantizeKernel(const Byte* in, float* out, std::int64_t n, float zero, float scale) {
    std::int64_t k = 0;
    for (; k + lanes <= n; k += lanes) {
        Bytes b;
        std::memcpy(&b, in + k, sizeof b);
        // Goes through 32-bit integers; each 8-bit value is exact as a float. With q = 130, zero =
        // 128 and scale = 0.5 the result is 1.
        const Floats f = __builtin_convertvector(__builtin_convertvector(b, Ints), Floats);
        store(out + k, (f - zero) * scale);
    }
    for (; k < n; ++k) out[k] = (static_cast<float>(in[k]) - zero) * scale;
}

// The scalar operators, as the element-wise kernels compute them.
struct AddOp {
    // T is Floats in the groups of arithmeticLanes and float in its tail, so one formula serves
    // both.
    template <typename T>
    VM_INLINE T operator()(const T& x, const T& y) const { return x + y; }
};
struct SubOp {
    template <typename T>
    VM_INLINE T operator()(const T& x, const T& y) const { return x - y; }
};
struct MulOp {
    template <typename T>
    VM_INLINE T operator()(const T& x, const T& y) const { return x * y; }
};
struct DivOp {
    template <typename T>
    VM_INLINE T operator()(const T& x, const T& y) const { return x / y; }
};
// std::max(x, y) is (x < y) ? y : x; NaN in either gives NaN.
struct MaxOp {
    VM_INLINE float operator()(float x, float y) const { return std::isnan(x) || std::isnan(y) ? NAN : (x < y ? y : x); }
    VM_INLINE Floats operator()(const Floats& x, const Floats& y) const {
        // The NaN test is needed because x < y is false for a NaN in y and would return x, hiding
        // it. Equal values, such as +0 and −0, give x here as in the scalar overload.
        return select((x != x) | (y != y), splat(NAN), select(x < y, y, x));
    }
};
// std::min(x, y) is (y < x) ? y : x.
struct MinOp {
    VM_INLINE float operator()(float x, float y) const { return std::isnan(x) || std::isnan(y) ? NAN : (y < x ? y : x); }
    VM_INLINE Floats operator()(const Floats& x, const Floats& y) const {
        return select((x != x) | (y != y), splat(NAN), select(y < x, y, x));
    }
};

// The flags say at compile time which operands are arrays, so the loop has no branch on them and a
// null pointer is not read.
template <typename Op, bool vectorA, bool vectorB>
VM_INLINE void arithmeticLanes(const float* a, float aValue, const float* b, float bValue, float* out, std::int64_t n) {
    const Op op;
    const Floats av = splat(aValue), bv = splat(bValue);
    std::int64_t k = 0;
    for (; k + lanes <= n; k += lanes) store(out + k, op(vectorA ? load(a + k) : av, vectorB ? load(b + k) : bv));
    for (; k < n; ++k) out[k] = op(vectorA ? a[k] : aValue, vectorB ? b[k] : bValue);
}

// A null pointer means that the operand is the single value beside it. The choice is made once,
// before the loop; with both null, out is filled with one result.
template <typename Op>
VM_INLINE void arithmeticKernel(const float* a, float aValue, const float* b, float bValue, float* out, std::int64_t n) {
    if (a && b) arithmeticLanes<Op, true, true>(a, aValue, b, bValue, out, n);
    else if (a) arithmeticLanes<Op, true, false>(a, aValue, b, bValue, out, n);
    else if (b) arithmeticLanes<Op, false, true>(a, aValue, b, bValue, out, n);
    else arithmeticLanes<Op, false, false>(a, aValue, b, bValue, out, n);
}

// The operator is also resolved before the loop, so that each case gets its own specialised loops.
VM_INLINE void arithmeticKernel(Arithmetic op, const float* a, float aValue, const float* b, float bValue, float* out, std::int64_t n) {
    switch (op) {
        case Arithmetic::add: return arithmeticKernel<AddOp>(a, aValue, b, bValue, out, n);
        case Arithmetic::sub: return arithmeticKernel<SubOp>(a, aValue, b, bValue, out, n);
        case Arithmetic::mul: return arithmeticKernel<MulOp>(a, aValue, b, bValue, out, n);
        case Arithmetic::div: return arithmeticKernel<DivOp>(a, aValue, b, bValue, out, n);
        case Arithmetic::maximum: return arithmeticKernel<MaxOp>(a, aValue, b, bValue, out, n);
        case Arithmetic::minimum: return arithmeticKernel<MinOp>(a, aValue, b, bValue, out, n);
    }
}

// NaN fails the comparison and takes the alpha side, where it stays NaN.
VM_INLINE void leakyReluKernel(const float* in, float* out, std::int64_t n, float alpha) {
    std::int64_t k = 0;
    for (; k + lanes <= n; k += lanes) {
        const Floats v = load(in + k);
        store(out + k, select(v >= 0.0f, v, alpha * v));
    }
    for (; k < n; ++k) out[k] = in[k] >= 0 ? in[k] : alpha * in[k];
}

// Lets Activation::none run through the same kernel as the others.
struct IdentityLanes {
    template <typename V>
    VM_INLINE V operator()(const V& x) const { return x; }
};

// out = f(in · scales + shifts) in lanes of V, the tail through padded copies.
template <typename V, typename F>
VM_INLINE void scaleShiftKernel(const float* in, float* out, std::int64_t n, const float* scales, const float* shifts, const F& f) {
    constexpr std::int64_t width = lanesOf<V>;
    // A null scale or shift skips its step altogether; the same lambda serves full groups and the
    // padded tail.
    const auto one = [&](const float* x, const float* scale, const float* shift) __attribute__((always_inline)) {
        V v = load<V>(x);
        if (scale != nullptr) v = v * load<V>(scale);
        if (shift != nullptr) v = v + load<V>(shift);
        return f(v);
    };
    std::int64_t k = 0;
    for (; k + width <= n; k += width) store(out + k, one(in + k, scales ? scales + k : nullptr, shifts ? shifts + k : nullptr));
    if (k < n) {
        const auto count = static_cast<std::size_t>(n - k) * sizeof(float);
        float tail[width] = {}, scale[width] = {}, shift[width] = {};
        std::memcpy(tail, in + k, count);
        if (scales != nullptr) std::memcpy(scale, scales + k, count);
        if (shifts != nullptr) std::memcpy(shift, shifts + k, count);
        // The buffers are passed only where the caller gave an array. Passing the zero-filled
        // scale buffer for absent scales would wipe out the tail.
        store(tail, one(tail, scales ? scale : nullptr, shifts ? shift : nullptr));
        std::memcpy(out + k, tail, count);
    }
}

// The activation is chosen once per row, and each case instantiates its own loop.
template <typename V>
VM_INLINE void scaleShiftActivateKernel(const float* in, float* out, std::int64_t n, const float* scales, const float* shifts,
                                        Activation f) {
    switch (f) {
        case Activation::none: return scaleShiftKernel<V>(in, out, n, scales, shifts, IdentityLanes{});
        case Activation::relu: return scaleShiftKernel<V>(in, out, n, scales, shifts, ReluLanes{});
        case Activation::silu: return scaleShiftKernel<V>(in, out, n, scales, shifts, SiluLanes{});
        case Activation::sigmoid: return scaleShiftKernel<V>(in, out, n, scales, shifts, SigmoidLanes{});
        case Activation::tanh: return scaleShiftKernel<V>(in, out, n, scales, shifts, TanhLanes{});
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Compiles just the marked function for these extensions while the rest keeps the baseline, so it
// may run only after hasAvx512 has said yes.
#define VM_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,fma")))
VM_AVX512 void scaleShiftActivateAvx512(const float* in, float* out, std::int64_t n, const float* scales, const float* shifts,
                                        Activation f) {
    scaleShiftActivateKernel<Floats16>(in, out, n, scales, shifts, f);
}
#endif

// Functions marked with this may run only after hasAvx2. With fma the compiler may fuse a
// multiplication and an addition into one rounding, so the last bits can differ from the baseline
// path.
#define VM_AVX2 __attribute__((target("avx2,fma")))
VM_AVX2 void scaleShiftActivateAvx2(const float* in, float* out, std::int64_t n, const float* scales, const float* shifts,
                                    Activation f) {
    scaleShiftActivateKernel<Floats>(in, out, n, scales, shifts, f);
}
VM_AVX2 void arithmeticAvx2(Arithmetic op, const float* a, float aValue, const float* b, float bValue, float* out, std::int64_t n) {
    arithmeticKernel(op, a, aValue, b, bValue, out, n);
}
VM_AVX2 void transposeAvx2(const float* from, std::int64_t fromStride, std::int64_t rows, std::int64_t cols, float* to,
                           std::int64_t toStride, const float* add) {
    transposeKernel(from, fromStride, rows, cols, to, toStride, add);
}
VM_AVX2 void transposeAvx2(const float* from, std::int64_t fromStride, std::int64_t rows, std::int64_t cols, std::uint16_t* to,
                           std::int64_t toStride) {
    transposeKernel(from, fromStride, rows, cols, to, toStride, nullptr);
}
VM_AVX2 void leakyReluAvx2(const float* in, float* out, std::int64_t n, float alpha) { leakyReluKernel(in, out, n, alpha); }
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
VM_AVX2 void tanhAvx2(const float* in, float* out, std::int64_t n) { tanhKernel(in, out, n); }
VM_AVX2 void eluAvx2(const float* in, float* out, std::int64_t n, float alpha) { eluKernel(in, out, n, alpha); }
VM_AVX2 void sinAvx2(const float* in, float* out, std::int64_t n) { sinKernel(in, out, n); }
VM_AVX2 void cosAvx2(const float* in, float* out, std::int64_t n) { cosKernel(in, out, n); }
VM_AVX2 void normaliseScaledAvx2(const float* in, float* out, std::int64_t n, float eps, float gamma, float beta) {
    normaliseScaledKernel(in, out, n, eps, gamma, beta);
}
VM_AVX2 RowAffine coefficientsAvx2(const float* in, std::int64_t n, float eps, float gamma, float beta) {
    return coefficientsKernel(in, n, eps, gamma, beta);
}
VM_AVX2 void affineAvx2(const float* in, float* out, std::int64_t n, RowAffine c) { affineKernel(in, out, n, c); }
VM_AVX2 void normaliseAvx2(const float* in, float* out, std::int64_t n, float eps, const float* gamma, const float* beta) {
    normaliseKernel(in, out, n, eps, gamma, beta);
}

// The static is initialised once, even with several threads calling, and later calls read the
// stored answer.
bool hasAvx512() {
    static const bool has = ProcessorFeatures::detected().avx512;
    return has;
}

bool hasAvx2() {
    // Both features are asked for because the VM_AVX2 wrappers are compiled to use both.
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

}  // namespace

// The overload fixes the vector byte type by hand, as dequantizeKernel cannot deduce it from the
// pointer.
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
void scaleShiftActivate(const float* in, float* out, std::int64_t n, const float* scales, const float* shifts, Activation f,
                        bool avx512) {
#if defined(__x86_64__) || defined(__i386__)
    // Needs both the caller's consent and the processor's support; failing either, the eight-lane
    // paths below give the result.
    if (avx512 && hasAvx512()) return scaleShiftActivateAvx512(in, out, n, scales, shifts, f);
#endif
    hasAvx2() ? scaleShiftActivateAvx2(in, out, n, scales, shifts, f) : scaleShiftActivateKernel<Floats>(in, out, n, scales, shifts, f);
}
void transpose(const float* from, std::int64_t fromStride, std::int64_t rows, std::int64_t cols, float* to, std::int64_t toStride,
               const float* add) {
    hasAvx2() ? transposeAvx2(from, fromStride, rows, cols, to, toStride, add)
              : transposeKernel(from, fromStride, rows, cols, to, toStride, add);
}
void transpose(const float* from, std::int64_t fromStride, std::int64_t rows, std::int64_t cols, std::uint16_t* to,
               std::int64_t toStride) {
    // The null add is cast because a bare nullptr in the other overload's place would say nothing
    // about its type; no addition takes place for bfloat16 output.
    hasAvx2() ? transposeAvx2(from, fromStride, rows, cols, to, toStride)
              : transposeKernel(from, fromStride, rows, cols, to, toStride, static_cast<const float*>(nullptr));
}
void leakyRelu(const float* in, float* out, std::int64_t n, float alpha) {
    hasAvx2() ? leakyReluAvx2(in, out, n, alpha) : leakyReluKernel(in, out, n, alpha);
}
void arithmetic(Arithmetic op, const float* a, float aValue, const float* b, float bValue, float* out, std::int64_t n) {
    hasAvx2() ? arithmeticAvx2(op, a, aValue, b, bValue, out, n) : arithmeticKernel(op, a, aValue, b, bValue, out, n);
}
// One gamma and beta per element, either of them optional; the overload below takes one of each
// for the whole row.
void normalise(const float* in, float* out, std::int64_t n, float eps, const float* gamma, const float* beta) {
    hasAvx2() ? normaliseAvx2(in, out, n, eps, gamma, beta) : normaliseKernel(in, out, n, eps, gamma, beta);
}
void normalise(const float* in, float* out, std::int64_t n, float eps, float gamma, float beta) {
    hasAvx2() ? normaliseScaledAvx2(in, out, n, eps, gamma, beta) : normaliseScaledKernel(in, out, n, eps, gamma, beta);
}
// An empty row returns a value-initialised RowAffine, since coefficientsKernel has no check of its
// own and would divide by n = 0.
RowAffine normaliseCoefficients(const float* in, std::int64_t n, float eps, float gamma, float beta) {
    if (n <= 0) return {};
    return hasAvx2() ? coefficientsAvx2(in, n, eps, gamma, beta) : coefficientsKernel(in, n, eps, gamma, beta);
}
// Together with normaliseCoefficients this does what the single-gamma normalise does in one call,
// with the coefficients available in between.
void affine(const float* in, float* out, std::int64_t n, RowAffine c) { hasAvx2() ? affineAvx2(in, out, n, c) : affineKernel(in, out, n, c); }
void tanh(const float* in, float* out, std::int64_t n) { hasAvx2() ? tanhAvx2(in, out, n) : tanhKernel(in, out, n); }
void elu(const float* in, float* out, std::int64_t n, float alpha) {
    hasAvx2() ? eluAvx2(in, out, n, alpha) : eluKernel(in, out, n, alpha);
}
void sin(const float* in, float* out, std::int64_t n) { hasAvx2() ? sinAvx2(in, out, n) : sinKernel(in, out, n); }
void cos(const float* in, float* out, std::int64_t n) { hasAvx2() ? cosAvx2(in, out, n) : cosKernel(in, out, n); }

}  // namespace coreml::vectormath
