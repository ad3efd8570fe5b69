// Elementwise unary and binary operations, comparisons, logic, select and cast.

#include <cmath>

#include "coreml/Float16.hpp"
#include "coreml/mil/ops/KernelUtil.hpp"
#include "coreml/mil/ops/VectorMath.hpp"

namespace coreml {
namespace {

// Applies f to two float tensors. Equal shapes and a one-element y take flat loops on the pool;
// every other pairing, a one-element x included, goes through the general broadcast walk.
template <typename F>
void binaryFloat(OpContext& ctx, F f) {
    const Tensor& a = ctx.input("x");
    const Tensor& b = ctx.input("y");
    if (a.dtype() != DType::float32 || b.dtype() != DType::float32) ctx.fail("operands must both be float");
    Tensor& out = ctx.output();
    // With equal shapes one index serves both inputs and the output, so no strides are needed.
    if (a.shape() == b.shape()) {
        out.reset(DType::float32, a.shape());
        const float* pa = a.f();
        const float* pb = b.f();
        float* po = out.f();
        parallelRange(ctx, a.count(), 65536, [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t k = s; k < e; ++k) po[k] = f(pa[k], pb[k]);
        });
        return;
    }
    const Dims shape = broadcastShapes(ctx, a.shape(), b.shape());
    out.reset(DType::float32, shape);
    const float* pa = a.f();
    const float* pb = b.f();
    float* po = out.f();
    // A one-element y can add only axes of size 1 to the shape of x, so the output has as many
    // elements as x, in the same order, and k indexes both.
    if (b.count() == 1) {
        const float y = pb[0];
        parallelRange(ctx, out.count(), 65536, [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t k = s; k < e; ++k) po[k] = f(pa[k], y);
        });
        return;
    }
    // The callback receives the flat output index o and the matching flat indices i into x and j
    // into y.
    forEachBroadcast(ctx, shape, broadcastStrides(a.shape(), shape), broadcastStrides(b.shape(), shape),
                     [&](std::int64_t o, std::int64_t i, std::int64_t j) { po[o] = f(pa[i], pb[j]); });
}

// Integers and booleans are both read and written as int32 elements. outType only sets the dtype
// the output is declared with, so f must itself return 0 or 1 when that is boolean.
template <typename F>
void binaryInt(OpContext& ctx, F f, DType outType) {
    const Tensor& a = ctx.input("x");
    const Tensor& b = ctx.input("y");
    if (a.dtype() == DType::float32 || b.dtype() == DType::float32 || a.dtype() == DType::string ||
        b.dtype() == DType::string) {
        ctx.fail("operands must both be integers or booleans");
    }
    const Dims shape = broadcastShapes(ctx, a.shape(), b.shape());
    Tensor& out = ctx.output();
    out.reset(outType, shape);
    const std::int32_t* pa = a.i();
    const std::int32_t* pb = b.i();
    std::int32_t* po = out.i();
    forEachBroadcast(ctx, shape, broadcastStrides(a.shape(), shape), broadcastStrides(b.shape(), shape),
                     [&](std::int64_t o, std::int64_t i, std::int64_t j) { po[o] = f(pa[i], pb[j]); });
}

// Compares two floats or two non-floats and stores 0 or 1 as boolean. f is a generic lambda,
// instantiated once for float and once for int32, so integers are compared exactly instead of
// passing through float.
template <typename F>
void compare(OpContext& ctx, F f) {
    const Tensor& a = ctx.input("x");
    const Tensor& b = ctx.input("y");
    // Only the float or non-float side has to agree, so an int32 tensor may be compared with a
    // boolean one.
    if ((a.dtype() == DType::float32) != (b.dtype() == DType::float32)) ctx.fail("operands differ in type");
    const Dims shape = broadcastShapes(ctx, a.shape(), b.shape());
    Tensor& out = ctx.output();
    out.reset(DType::boolean, shape);
    std::int32_t* po = out.i();
    const Dims sa = broadcastStrides(a.shape(), shape);
    const Dims sb = broadcastStrides(b.shape(), shape);
    if (a.dtype() == DType::float32) {
        const float* pa = a.f();
        const float* pb = b.f();
        forEachBroadcast(ctx, shape, sa, sb,
                         [&](std::int64_t o, std::int64_t i, std::int64_t j) { po[o] = f(pa[i], pb[j]) ? 1 : 0; });
    } else {
        const std::int32_t* pa = a.i();
        const std::int32_t* pb = b.i();
        forEachBroadcast(ctx, shape, sa, sb,
                         [&](std::int64_t o, std::int64_t i, std::int64_t j) { po[o] = f(pa[i], pb[j]) ? 1 : 0; });
    }
}

// Division rounded towards minus infinity; a zero divisor gives 0 instead of trapping. The 64-bit
// quotient keeps INT32_MIN / −1 from overflowing in the division.
std::int32_t floorDivInt(std::int32_t x, std::int32_t y) {
    if (y == 0) return 0;
    std::int64_t q = static_cast<std::int64_t>(x) / y;
    // C++ division truncates towards zero, which is one too high when the signs differ and
    // something remains: −7 / 2 gives q = −3 with remainder −1, so q drops to −4.
    if ((static_cast<std::int64_t>(x) % y != 0) && ((x < 0) != (y < 0))) --q;
    return static_cast<std::int32_t>(q);
}

// Remainder with the sign of the divisor, matching floorDivInt: x equals its quotient times y plus
// this. −7 mod 3 has r = −1 and becomes 2; 7 mod −3 has r = 1 and becomes −2. A zero divisor gives
// 0.
std::int32_t modInt(std::int32_t x, std::int32_t y) {
    if (y == 0) return 0;
    std::int64_t r = static_cast<std::int64_t>(x) % y;
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return static_cast<std::int32_t>(r);
}

// Integer power by repeated squaring, wrapping modulo 2^32 because it multiplies unsigned values.
// An exponent of 0 gives 1, for x = 0 too.
std::int32_t powInt(std::int32_t x, std::int32_t y) {
    // A negative exponent yields the reciprocal truncated to an integer: 1 and −1 keep a magnitude
    // of 1, everything else becomes 0, including x = 0.
    if (y < 0) return x == 1 ? 1 : (x == -1 ? (y % 2 == 0 ? 1 : -1) : 0);
    std::uint32_t result = 1;
    std::uint32_t base = static_cast<std::uint32_t>(x);
    // Each bit of y, lowest first, decides whether the current square is multiplied in. For 3^5,
    // bits 101: result becomes 3, base goes 9 then 81, and the last bit gives 3 · 81 = 243.
    for (std::int32_t e = y; e > 0; e >>= 1) {
        if (e & 1) result *= base;
        base *= base;
    }
    return static_cast<std::int32_t>(result);
}

// Defines one operation from a float and an int32 expression in x and y. The dtype of the first
// operand picks the path, and the helper it calls rejects a second operand that does not fit, so
// the two are never mixed.
#define COREML_ARITH(NAME, FEXPR, IEXPR)                                                                   \
    void NAME(OpContext& ctx) {                                                                            \
        if (ctx.input("x").dtype() == DType::float32) {                                                    \
            binaryFloat(ctx, [](float x, float y) { return FEXPR; });                                      \
        } else {                                                                                           \
            binaryInt(ctx, [](std::int32_t x, std::int32_t y) -> std::int32_t { return IEXPR; },           \
                      DType::int32);                                                                       \
        }                                                                                                  \
    }

// Integer add, sub and mul go through unsigned so that overflow wraps instead of being undefined:
// 2147483647 + 1 gives −2147483648. Integer real_div truncates towards zero and gives 0 for a zero
// divisor, so −7 / 2 is −3 there but −4 in floor_div. The float maximum and minimum test for NaN
// explicitly because std::max and std::min would return one operand or the other depending on
// their order.
COREML_ARITH(addOp, x + y, static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(y)))
COREML_ARITH(subOp, x - y, static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(y)))
COREML_ARITH(mulOp, x * y, static_cast<std::int32_t>(static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(y)))
COREML_ARITH(realDivOp, x / y, y == 0 ? 0 : static_cast<std::int32_t>(static_cast<std::int64_t>(x) / y))
COREML_ARITH(floorDivOp, std::floor(x / y), floorDivInt(x, y))
COREML_ARITH(modOp, x - std::floor(x / y) * y, modInt(x, y))
COREML_ARITH(powOp, std::pow(x, y), powInt(x, y))
COREML_ARITH(maximumOp, std::isnan(x) || std::isnan(y) ? NAN : std::max(x, y), std::max(x, y))
COREML_ARITH(minimumOp, std::isnan(x) || std::isnan(y) ? NAN : std::min(x, y), std::min(x, y))
#undef COREML_ARITH

void equalOp(OpContext& ctx) { compare(ctx, [](auto x, auto y) { return x == y; }); }
// With a NaN operand this is the one comparison of the six that yields true.
void notEqualOp(OpContext& ctx) { compare(ctx, [](auto x, auto y) { return x != y; }); }
void greaterOp(OpContext& ctx) { compare(ctx, [](auto x, auto y) { return x > y; }); }
void greaterEqualOp(OpContext& ctx) { compare(ctx, [](auto x, auto y) { return x >= y; }); }
void lessOp(OpContext& ctx) { compare(ctx, [](auto x, auto y) { return x < y; }); }
void lessEqualOp(OpContext& ctx) { compare(ctx, [](auto x, auto y) { return x <= y; }); }

// Any nonzero element counts as true, and the result is normalised to 0 or 1.
void logicalAndOp(OpContext& ctx) {
    binaryInt(ctx, [](std::int32_t x, std::int32_t y) -> std::int32_t { return (x != 0) && (y != 0); }, DType::boolean);
}
void logicalOrOp(OpContext& ctx) {
    binaryInt(ctx, [](std::int32_t x, std::int32_t y) -> std::int32_t { return (x != 0) || (y != 0); }, DType::boolean);
}
// Both sides are reduced to bool before they are compared; comparing the raw integers would make 2
// xor 1 true.
void logicalXorOp(OpContext& ctx) {
    binaryInt(ctx, [](std::int32_t x, std::int32_t y) -> std::int32_t { return (x != 0) != (y != 0); }, DType::boolean);
}

// Unary float map; integer inputs go through `intF` when given.
template <typename F>
void mapFloat(OpContext& ctx, const Tensor& x, F f) {
    // Callers with an integer path must branch off before coming here.
    if (x.dtype() != DType::float32) ctx.fail("operand must be float");
    Tensor& out = ctx.output();
    out.reset(DType::float32, x.shape());
    const float* px = x.f();
    float* po = out.f();
    parallelRange(ctx, x.count(), 16384, [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t k = s; k < e; ++k) po[k] = f(px[k]);
    });
}

// F is the type of a captureless lambda, which C++20 lets the code default-construct. Passing it
// as a template argument makes each instantiation a plain function of ctx that the registry can
// take.
template <typename F>
void unaryFloat(OpContext& ctx) {
    mapFloat(ctx, ctx.input("x"), F{});
}

// A unary map through a vectorised row kernel, over contiguous runs on the pool.
template <void (*kernel)(const float*, float*, std::int64_t)>
void unaryRuns(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() != DType::float32) ctx.fail("operand must be float");
    Tensor& out = ctx.output();
    out.reset(DType::float32, x.shape());
    const float* px = x.f();
    float* po = out.f();
    // The kernel gets a pointer to the start of its run and a length, so it must not depend on
    // where in the tensor the run begins.
    parallelRange(ctx, x.count(), 16384, [&](std::int64_t s, std::int64_t e) { kernel(px + s, po + s, e - s); });
}

template <typename F, typename I>
void unaryNumeric(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() == DType::float32) {
        mapFloat(ctx, x, F{});
        return;
    }
    if (x.dtype() != DType::int32) ctx.fail("operand must be float or int32");
    Tensor& out = ctx.output();
    out.reset(DType::int32, x.shape());
    I g;
    for (std::int64_t k = 0; k < x.count(); ++k) out.i()[k] = g(x.i()[k]);
}

// Adds epsilon to every element before f sees it, not only to those near zero.
template <typename F>
void unaryWithEpsilon(OpContext& ctx, float defaultEpsilon, F f) {
    const float eps = ctx.floatParam("epsilon", defaultEpsilon);
    mapFloat(ctx, ctx.input("x"), [eps, f](float v) { return f(v + eps); });
}

// The default is the smallest positive float, so the log of 0 comes out near −103.3 instead of
// minus infinity, provided subnormals are not flushed to zero.
void logOp(OpContext& ctx) { unaryWithEpsilon(ctx, 1e-45f, [](float v) { return std::log(v); }); }
// With the default epsilon, an input of 0 gives about 1e6 instead of infinity.
void rsqrtOp(OpContext& ctx) { unaryWithEpsilon(ctx, 1e-12f, [](float v) { return 1.0f / std::sqrt(v); }); }
// With the default epsilon, 0 gives about 10000 and 1 gives about 0.9999.
void inverseOp(OpContext& ctx) { unaryWithEpsilon(ctx, 1e-4f, [](float v) { return 1.0f / v; }); }

// Integer tensors are accepted like booleans: zero becomes 1 and any other value 0.
void logicalNotOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() == DType::float32 || x.dtype() == DType::string) ctx.fail("operand must be bool");
    Tensor& out = ctx.output();
    out.reset(DType::boolean, x.shape());
    for (std::int64_t k = 0; k < x.count(); ++k) out.i()[k] = x.i()[k] == 0 ? 1 : 0;
}

// The lower bound is applied first, so if alpha exceeds beta every number becomes beta. With
// bounds 0 and 6, −2 becomes 0 and 9 becomes 6. The argument order of std::max and std::min lets a
// NaN element through unchanged.
void clipOp(OpContext& ctx) {
    const float lo = ctx.floatParam("alpha", 0);
    const float hi = ctx.floatParam("beta", 0);
    mapFloat(ctx, ctx.input("x"), [lo, hi](float v) { return std::min(std::max(v, lo), hi); });
}

// Raises elements below alpha to alpha. The int32 path reads alpha as an integer and never goes
// through float, which could not hold every value above 2^24.
void thresholdOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() == DType::int32) {
        const auto alpha = static_cast<std::int32_t>(ctx.intParam("alpha", 0));
        Tensor& out = ctx.output();
        out.reset(DType::int32, x.shape());
        for (std::int64_t k = 0; k < x.count(); ++k) out.i()[k] = std::max(x.i()[k], alpha);
        return;
    }
    const float alpha = ctx.floatParam("alpha", 0);
    mapFloat(ctx, x, [alpha](float v) { return std::max(v, alpha); });
}

void identityOp(OpContext& ctx) { ctx.output() = ctx.input("x"); }

// Casts change values more than storage: every fp target is held as float32 and every integer
// target as int32. fp16 therefore means float32 rounded to half precision, fp64 gains no
// precision, and int64 keeps only 32 bits.
void castOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const std::string_view target = ctx.stringParam("dtype", "");
    Tensor& out = ctx.output();
    const std::int64_t n = x.count();
    if (x.dtype() == DType::string) ctx.fail("cannot cast strings");
    if (target == "fp32" || target == "fp16" || target == "fp64") {
        out.reset(DType::float32, x.shape());
        const bool half = target == "fp16";
        parallelRange(ctx, n, 16384, [&](std::int64_t begin, std::int64_t end) {
            float* to = out.f();
            const auto count = static_cast<std::size_t>(end - begin);
            // A float32 source needs no conversion: it is rounded straight into the output or
            // copied, and the copy is skipped when both tensors share a buffer.
            if (x.dtype() == DType::float32) {
                if (half) roundToHalf(x.f() + begin, to + begin, count);
                else if (to != x.f()) std::copy(x.f() + begin, x.f() + end, to + begin);
                return;
            }
            for (std::int64_t k = begin; k < end; ++k) to[k] = static_cast<float>(x.valueAt(k));
            // Rounds in place, after the whole run has been converted to float.
            if (half) roundToHalf(to + begin, to + begin, count);
        });
        return;
    }
    // Tests against zero instead of narrowing, so a large integer whose low bits are all zero
    // still becomes 1.
    if (target == "bool") {
        out.reset(DType::boolean, x.shape());
        for (std::int64_t k = 0; k < n; ++k) out.i()[k] = x.valueAt(k) != 0 ? 1 : 0;
        return;
    }
    // The width and sign that the wrap in the loop below applies. isSigned matters only for 8 and
    // 16 bits; uint32 and uint64 are stored just as int32 is.
    int bits = 0;
    bool isSigned = true;
    if (target == "int32" || target == "int64") bits = 32;
    else if (target == "int16") bits = 16;
    else if (target == "uint16") bits = 16, isSigned = false;
    else if (target == "int8") bits = 8;
    else if (target == "uint8") bits = 8, isSigned = false;
    else if (target == "uint32" || target == "uint64") bits = 32, isSigned = false;
    else throw MilError(MilError::Kind::unsupportedOperation, "cast: dtype '" + std::string(target) + "' is not supported");
    out.reset(DType::int32, x.shape());
    for (std::int64_t k = 0; k < n; ++k) {
        // Narrowing happens after the value is an int32 and wraps instead of saturating: 300 cast
        // to uint8 becomes 44, and 200 cast to int8 becomes −56.
        std::int32_t v = x.dtype() == DType::float32 ? truncateToInt(x.f()[k]) : x.i()[k];
        if (bits == 8) v = isSigned ? static_cast<std::int8_t>(v) : static_cast<std::uint8_t>(v);
        if (bits == 16) v = isSigned ? static_cast<std::int16_t>(v) : static_cast<std::uint16_t>(v);
        out.i()[k] = v;
    }
}

// Picks a or b element by element, with all three inputs broadcast to one shape. The broadcast
// helper used above walks two inputs, so this function computes its own indices. The output takes
// the dtype of a.
void selectOp(OpContext& ctx) {
    const Tensor& cond = ctx.input("cond");
    const Tensor& a = ctx.input("a");
    const Tensor& b = ctx.input("b");
    if ((a.dtype() == DType::float32) != (b.dtype() == DType::float32)) ctx.fail("a and b differ in type");
    const Dims shape = broadcastShapes(ctx, broadcastShapes(ctx, cond.shape(), a.shape()), b.shape());
    Tensor& out = ctx.output();
    out.reset(a.dtype(), shape);
    const Dims sc = broadcastStrides(cond.shape(), shape);
    const Dims sa = broadcastStrides(a.shape(), shape);
    const Dims sb = broadcastStrides(b.shape(), shape);
    const Dims so = contiguousStrides(shape);
    const std::int64_t n = out.count();
    const bool isFloatCond = cond.dtype() == DType::float32;
    // Splits the flat index o into coordinates and rebuilds an index for each input. For shape [2,
    // 3], with strides 3 and 1, o = 4 gives coordinates (1, 1). An input whose stride is 0 on an
    // axis repeats along it. An empty shape never enters the loop, so the divisions by so[k]
    // cannot meet a zero.
    for (std::int64_t o = 0; o < n; ++o) {
        std::int64_t rest = o, ic = 0, ia = 0, ib = 0;
        for (int k = 0; k < shape.size(); ++k) {
            const std::int64_t c = rest / so[k];
            rest %= so[k];
            ic += c * sc[k];
            ia += c * sa[k];
            ib += c * sb[k];
        }
        // A float condition is tested against zero, so NaN selects a.
        const bool take = isFloatCond ? cond.f()[ic] != 0 : cond.i()[ic] != 0;
        if (a.dtype() == DType::float32) out.f()[o] = take ? a.f()[ia] : b.f()[ib];
        else out.i()[o] = take ? a.i()[ia] : b.i()[ib];
    }
}

// Ties go to the even neighbour, 2.5 to 2 and 3.5 to 4, where std::round would move both away from
// zero.
float roundHalfEven(float v) { return std::nearbyint(v); }  // the default rounding mode is to-nearest-even

}  // namespace

// Binds each operation name to its kernel. Unary maps are given as lambda types, and since each
// lambda has its own type, each entry gets its own instantiation; exp, sin, cos and tanh use the
// row kernels of vectormath instead.
void registerElementwiseOps(OpRegistry& r) {
    r.add("add", addOp);
    r.add("sub", subOp);
    r.add("mul", mulOp);
    r.add("real_div", realDivOp);
    r.add("floor_div", floorDivOp);
    r.add("mod", modOp);
    r.add("pow", powOp);
    r.add("maximum", maximumOp);
    r.add("minimum", minimumOp);
    r.add("equal", equalOp);
    r.add("not_equal", notEqualOp);
    r.add("greater", greaterOp);
    r.add("greater_equal", greaterEqualOp);
    r.add("less", lessOp);
    r.add("less_equal", lessEqualOp);
    r.add("logical_and", logicalAndOp);
    r.add("logical_or", logicalOrOp);
    r.add("logical_xor", logicalXorOp);
    r.add("logical_not", logicalNotOp);
    r.add("abs", unaryNumeric<decltype([](float v) { return std::fabs(v); }),
                              decltype([](std::int32_t v) { return v < 0 ? -v : v; })>);
    // NaN fails both comparisons, so its sign is 0.
    r.add("sign", unaryNumeric<decltype([](float v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); }),
                               decltype([](std::int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); })>);
    r.add("square", unaryNumeric<decltype([](float v) { return v * v; }),
                                 decltype([](std::int32_t v) {
                                     // Multiplying as unsigned makes overflow wrap: 65536 squared
                                     // gives 0.
                                     return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) *
                                                                      static_cast<std::uint32_t>(v));
                                 })>);
    r.add("exp2", unaryFloat<decltype([](float v) { return std::exp2(v); })>);
    r.add("sqrt", unaryFloat<decltype([](float v) { return std::sqrt(v); })>);
    r.add("exp", unaryRuns<vectormath::exp>);
    r.add("erf", unaryFloat<decltype([](float v) { return std::erf(v); })>);
    r.add("sin", unaryRuns<vectormath::sin>);
    r.add("cos", unaryRuns<vectormath::cos>);
    r.add("tan", unaryFloat<decltype([](float v) { return std::tan(v); })>);
    r.add("sinh", unaryFloat<decltype([](float v) { return std::sinh(v); })>);
    r.add("cosh", unaryFloat<decltype([](float v) { return std::cosh(v); })>);
    r.add("tanh", unaryRuns<vectormath::tanh>);
    r.add("asin", unaryFloat<decltype([](float v) { return std::asin(v); })>);
    r.add("acos", unaryFloat<decltype([](float v) { return std::acos(v); })>);
    r.add("atan", unaryFloat<decltype([](float v) { return std::atan(v); })>);
    r.add("atanh", unaryFloat<decltype([](float v) { return std::atanh(v); })>);
    r.add("floor", unaryFloat<decltype([](float v) { return std::floor(v); })>);
    r.add("ceil", unaryFloat<decltype([](float v) { return std::ceil(v); })>);
    r.add("round", unaryFloat<decltype([](float v) { return roundHalfEven(v); })>);
    r.add("log", logOp);
    r.add("rsqrt", rsqrtOp);
    r.add("inverse", inverseOp);
    r.add("clip", clipOp);
    r.add("threshold", thresholdOp);
    r.add("identity", identityOp);
    r.add("cast", castOp);
    r.add("select", selectOp);
}

}  // namespace coreml
