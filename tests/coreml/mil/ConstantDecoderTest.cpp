// Constants of every integer type and of the float types, written inline or as a blob, read
// back through a program that returns them: a value the declared type holds loads exactly, a
// float rounds once from the value as written (checked against an exact oracle of its own), and
// one the type does not hold is refused at load, naming the constant.

#include "coreml/mil/ConstantDecoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ProgramModel.hpp"
#include "support/BundleWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using coreml::MilError;
using coreml::ProgramModel;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

constexpr std::int64_t int32Lowest = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32Highest = std::numeric_limits<std::int32_t>::max();

// The constant `c` of `type` holding `values` (program text), computed into y = c + 0.
coreml::Tensor loadConstant(const std::string& type, const std::string& values, std::size_t count) {
    const std::string shape = "[" + std::to_string(count) + "]";
    const bool isFloat = type.rfind("fp", 0) == 0 || type == "bf16";
    const std::string computed = std::string("tensor<") + (isFloat ? "fp32" : "int32") + ", " + shape + ">";
    const std::string text = "program(1.0)\n{\n    func main<ios17>(" + computed + " x) {\n"
                             "            tensor<" + type + ", " + shape + "> c = const()[name = string(\"c\"), val = tensor<" +
                             type + ", " + shape + ">([" + values + "])];\n"
                             "            " + computed + " y = add(x = x, y = c)[name = string(\"y\")];\n"
                             "    } -> (y);\n}\n";
    const auto model = ProgramModel::fromText(text, "/nonexistent");
    const coreml::Dims dims{static_cast<std::int64_t>(count)};
    const coreml::Tensor zeros = isFloat ? coreml::Tensor::fromFloats(dims, std::vector<float>(count))
                                         : coreml::Tensor::fromInts(dims, std::vector<std::int32_t>(count));
    return model->predict(std::map<std::string, coreml::Tensor>{{"x", zeros}}).at("y");
}

// ---- An exact rounding oracle, apart from the loader's way of rounding --------------------
// A spelling is the fraction num/den of big integers; the result is found by comparing
// products of them, never through a double or a decimal conversion.

class Natural {
public:
    explicit Natural(std::uint32_t value = 0) {
        if (value != 0) limbs_.push_back(value);
    }

    // *this = *this · factor + addend
    Natural& multiplyAdd(std::uint32_t factor, std::uint32_t addend = 0) {
        std::uint64_t carry = addend;
        for (std::uint32_t& limb : limbs_) {
            const std::uint64_t v = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(v);
            carry = v >> 32;
        }
        if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
        trim();
        return *this;
    }

    Natural shifted(std::int64_t bits) const {
        Natural r = *this;
        for (; bits >= 16; bits -= 16) r.multiplyAdd(1u << 16);
        if (bits > 0) r.multiplyAdd(1u << bits);
        return r;
    }

    Natural times(std::uint32_t factor) const { return Natural(*this).multiplyAdd(factor); }

    bool isZero() const { return limbs_.empty(); }

    std::int64_t bitWidth() const {
        if (limbs_.empty()) return 0;
        return 32 * static_cast<std::int64_t>(limbs_.size() - 1) + std::bit_width(limbs_.back());
    }

    friend int compare(const Natural& a, const Natural& b) {
        if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
        for (std::size_t k = a.limbs_.size(); k-- > 0;) {
            if (a.limbs_[k] != b.limbs_[k]) return a.limbs_[k] < b.limbs_[k] ? -1 : 1;
        }
        return 0;
    }

private:
    void trim() {
        while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    }

    std::vector<std::uint32_t> limbs_;  // least significant first
};

struct Format {
    int precision;  // significand bits, the leading one included
    int minExponent;
    int maxExponent;
};

constexpr Format fp32{24, -126, 127};
constexpr Format fp16{11, -14, 15};
constexpr Format bf16{8, -126, 127};

// The value `text` (a decimal or 0x-hexadecimal float or integer, with a sign) rounded to
// nearest with ties to even in `format`; ±infinity past its largest finite value.
double exactlyRounded(std::string_view text, Format format) {
    const bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+') text.remove_prefix(1);
    const bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    const std::size_t mark = text.find_first_of(hex ? "pP" : "eE");
    std::int64_t exponent = mark == std::string_view::npos ? 0 : std::stoll(std::string(text.substr(mark + 1)));
    Natural digits;
    bool afterPoint = false;
    for (const char c : text.substr(0, mark)) {
        if (c == '.') {
            afterPoint = true;
            continue;
        }
        digits.multiplyAdd(hex ? 16 : 10, static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10));
        if (afterPoint) exponent -= hex ? 4 : 1;
    }
    const double sign = negative ? -1.0 : 1.0;
    if (digits.isZero()) return sign * 0.0;
    // value = num / den
    Natural num = digits, den(1);
    if (hex) {
        num = exponent >= 0 ? num.shifted(exponent) : num;
        den = exponent < 0 ? den.shifted(-exponent) : den;
    } else {
        for (std::int64_t k = 0; k < std::abs(exponent); ++k) (exponent >= 0 ? num : den).multiplyAdd(10);
    }
    // 2^e <= value < 2^(e + 1)
    std::int64_t e = num.bitWidth() - den.bitWidth();
    const auto atLeastPowerOfTwo = [&](std::int64_t p) {
        return p >= 0 ? compare(num, den.shifted(p)) >= 0 : compare(num.shifted(-p), den) >= 0;
    };
    if (!atLeastPowerOfTwo(e)) --e;
    // value / 2^spacing = a / b; its integer part q, rounded by the rest.
    const std::int64_t spacing = std::max<std::int64_t>(e, format.minExponent) - (format.precision - 1);
    const Natural a = spacing < 0 ? num.shifted(-spacing) : num;
    const Natural b = spacing > 0 ? den.shifted(spacing) : den;
    std::uint32_t q = 0;
    for (int bit = format.precision + 1; bit >= 0; --bit) {
        if (compare(b.times(q | 1u << bit), a) <= 0) q |= 1u << bit;
    }
    const int rest = compare(a.times(2), b.times(2 * q + 1));  // the rest against half a spacing
    if (rest > 0 || (rest == 0 && (q & 1u) != 0)) ++q;
    const double largest = std::ldexp(std::ldexp(1.0, format.precision) - 1, format.maxExponent - format.precision + 1);
    const double magnitude = std::ldexp(static_cast<double>(q), static_cast<int>(spacing));
    return sign * (magnitude > largest ? INFINITY : magnitude);
}

std::string joinedValues(const std::vector<std::string>& values) {
    std::string text;
    for (const auto& v : values) text += (text.empty() ? "" : ", ") + v;
    return text;
}

// Loads `spellings` as one constant of `type` and expects each element to be the oracle's value.
void expectRoundedOnce(const std::string& type, Format format, const std::vector<std::string>& spellings) {
    const coreml::Tensor y = loadConstant(type, joinedValues(spellings), spellings.size());
    for (std::size_t k = 0; k < spellings.size(); ++k) {
        EXPECT_EQ(y.f()[k], static_cast<float>(exactlyRounded(spellings[k], format))) << type << " " << spellings[k];
    }
}

// A decimal or hexadecimal digit string minus one unit in its last place (it is not all zeros).
std::string decremented(std::string digits, int base) {
    std::size_t k = digits.size();
    while (k-- > 0) {
        if (digits[k] == '.') continue;
        if (digits[k] != '0') {
            const int v = base == 16 && digits[k] >= 'a' ? digits[k] - 'a' + 10 : digits[k] - '0';
            digits[k] = "0123456789abcdef"[v - 1];
            return digits;
        }
        digits[k] = base == 16 ? 'f' : '9';
    }
    return digits;
}

// Spellings of `value` (positive, a double) exactly, and just above and just below it by far
// less than a double can tell: in decimal, and in hexadecimal.
std::vector<std::string> spellingsAround(double value) {
    std::vector<std::string> out;
    char buffer[2048];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1100);
    std::string decimal(buffer, written.ptr);
    decimal.erase(decimal.find_last_not_of('0') + 1);
    if (decimal.back() == '.') decimal += '0';
    out.push_back(decimal);
    out.push_back(decimal + "000000000000000000001");
    out.push_back(decremented(decimal, 10) + "999999999999999999999");
    written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::hex);
    const std::string hex(buffer, written.ptr);
    const std::size_t p = hex.find('p');
    const std::string mantissa = hex.substr(0, p).find('.') == std::string::npos ? hex.substr(0, p) + ".0" : hex.substr(0, p);
    out.push_back("0x" + hex);
    out.push_back("0x" + mantissa + "0000000000000001" + hex.substr(p));
    out.push_back("0x" + decremented(mantissa, 16) + "ffffffffffffffff" + hex.substr(p));
    return out;
}

TEST(ConstantDecoder, TheRoundingOracleAgreesWithValuesWorkedOutByHand) {
    const struct {
        const char* text;
        Format format;
        double expected;
    } cases[] = {
        {"2049", fp16, 2048},  {"2051", fp16, 2052}, {"2049.0000001", fp16, 2050}, {"65519.999", fp16, 65504},
        {"65520", fp16, INFINITY}, {"0x1.0000001p-25", fp16, 0x1p-24}, {"0x1p-25", fp16, 0}, {"-0x1.8p-24", fp16, -0x1p-23},
        {"1.1", bf16, 1.1015625}, {"257", bf16, 256}, {"1e-40", bf16, 0x1p-133}, {"0x1.ffp127", bf16, INFINITY},
        {"0x1.fep127", bf16, 0x1.fep127}, {"1.000000059604644775390625", fp32, 1}, {"16777217.5", fp32, 16777218},
    };
    for (const auto& c : cases) EXPECT_EQ(exactlyRounded(c.text, c.format), c.expected) << c.text;
}

TEST(ConstantDecoder, FloatConstantsRoundOnceFromTheValueAsWritten) {
    // Halfway points, and spellings just off them that a double cannot tell from them.
    const std::vector<std::string> halves = {
        "2049", "2051", "1.00048828125", "1.00146484375", "2049.00000000000000000001", "2048.99999999999999999999",
        "1.00048828125000000000001", "1.00048828124999999999999", "2049.0000001", "2048.9999999", "1.000488281251",
        // The largest half, and what rounds to it from above.
        "65504", "-65504", "65519", "65519.999", "65519.99999999999999999999", "0x1.ffdfffffp15", "0x1.ffdfffffffffffffffffp15",
        // Subnormals: the smallest, halfway to it and just past halfway.
        "0x1p-24", "5.9604644775390625e-8", "0x1p-25", "0.0000000298023223876953125", "0.00000002980232238769531250000001",
        "0.00000002980232238769531249999999", "0x1.0000001p-25", "0x1.8p-24", "0.0000000894069671630859375", "6e-8", "3e-8",
        "1e-400",
        // Hexadecimal spellings longer than a double.
        "0x1.002p0", "0x1.00200000000000000001p0", "0x1.001fffffffffffffffffp0", "0x1.006p0",
        // Negative values.
        "-2049.00000000000000000001", "-0x1.0000001p-25", "-1.00048828125000000000001", "-0.0", "-6e-8",
    };
    expectRoundedOnce("fp16", fp16, halves);
    const std::vector<std::string> bfloats = {
        "1.1", "257", "259", "257.00000000000000000001", "256.99999999999999999999", "1e-40", "-1e-40",
        "0x1.01p0", "0x1.0100000000000000001p0", "0x1.00fffffffffffffffffp0", "3.3895313892515355e38", "0x1.fep127",
        "-0x1.fep127", "0x1.fefffffffffffffffffp127", "339617752923046005526922703901628039167.9999",
        // The smallest subnormal, halfway to it and just past.
        "0x1p-133", "0x1p-134", "0x1.0000000000000000001p-134",
        "0.00000000000000000000000000000000000000004591774807899560578002877098524397178979162331140966880893561352650067419745028018951416015625",
        "0.000000000000000000000000000000000000000045917748078995605780028770985243971789791623311409668808935613526500674197450280189514160156251",
        // Integers past 2^53 that a double rounds onto a halfway point (2^60 + 2^52).
        "1157425104234217473", "1157425104234217471", "-1157425104234217473",
    };
    expectRoundedOnce("bf16", bf16, bfloats);
    const std::vector<std::string> floats = {
        "1.000000059604644775390625", "1.00000005960464477539062500000001", "1.00000005960464477539062499999999",
        "16777217", "16777217.000000000000000001", "16777216.999999999999999999", "0x1.000001p0", "0x1.00000100000000000001p0",
        "3.40282356779733661637539395458142568447e38", "0x1.fffffefffffffffffffp127",
        // Integers past 2^53 on a halfway point once a double holds them (2^60 + 2^36), and
        // unsigned ones past 2^63.
        "1152921573326323713", "1152921573326323711", "-1152921573326323713", "18446744073709551615",
        "9223372036854775808",
    };
    expectRoundedOnce("fp32", fp32, floats);
}

TEST(ConstantDecoder, FloatConstantsAroundEveryKindOfHalfwayPointRoundAsTheOracleDoes) {
    // Halfway points between neighbours of each type, normal and subnormal, spelled exactly
    // and just off them, in decimal and hexadecimal, with both signs.
    std::mt19937_64 random(118);
    const struct {
        const char* type;
        Format format;
    } types[] = {{"fp16", fp16}, {"bf16", bf16}, {"fp32", fp32}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.type);
        std::vector<std::string> spellings;
        for (int n = 0; n < 60; ++n) {
            // A random value of the type below its largest, then halfway to its neighbour above.
            const int bits = t.format.precision - 1;
            const auto exponent = static_cast<int>(random() % static_cast<std::uint64_t>(t.format.maxExponent - t.format.minExponent + bits)) +
                                  t.format.minExponent - bits;
            const double step = std::ldexp(1.0, std::max(exponent, t.format.minExponent) - bits);
            const double value = n % 4 == 0 ? std::ldexp(1.0, exponent) : std::ldexp(1.0, exponent) + step * static_cast<double>(random() % (1u << bits));
            for (std::string& s : spellingsAround(value + step / 2)) {
                spellings.push_back(n % 2 == 0 ? s : "-" + s);
            }
        }
        expectRoundedOnce(t.type, t.format, spellings);
    }
}

TEST(ConstantDecoder, IntegerConstantsLoadExactlyToTheEdgesOfTheirTypeAndNoFurther) {
    // The interpreter keeps integers in 32 bits: the wider types hold what fits there.
    const struct {
        const char* type;
        std::int64_t lowest;
        std::int64_t highest;
        const char* range;
    } types[] = {
        {"int4", -8, 7, "int4 (-8 to 7)"},
        {"int8", -128, 127, "int8 (-128 to 127)"},
        {"uint8", 0, 255, "uint8 (0 to 255)"},
        {"int16", -32768, 32767, "int16 (-32768 to 32767)"},
        {"uint16", 0, 65535, "uint16 (0 to 65535)"},
        {"int32", int32Lowest, int32Highest, "int32 (-2147483648 to 2147483647)"},
        {"int64", int32Lowest, int32Highest, "int64 values the runtime computes with (-2147483648 to 2147483647)"},
        {"uint32", 0, int32Highest, "uint32 values the runtime computes with (0 to 2147483647)"},
        {"uint64", 0, int32Highest, "uint64 values the runtime computes with (0 to 2147483647)"},
    };
    for (const auto& t : types) {
        SCOPED_TRACE(t.type);
        const coreml::Tensor y = loadConstant(t.type, std::to_string(t.lowest) + ", " + std::to_string(t.highest), 2);
        EXPECT_EQ(y.i()[0], t.lowest);
        EXPECT_EQ(y.i()[1], t.highest);
        for (const std::int64_t past : {t.lowest - 1, t.highest + 1}) {
            EXPECT_THAT([&] { loadConstant(t.type, "0, " + std::to_string(past), 2); },
                        ThrowsKind<MilError>(MilError::Kind::invalidProgram,
                                             WhatIs(HasSubstr("constant c holds " + std::to_string(past) + ", past the range of " + t.range))));
        }
    }
}

TEST(ConstantDecoder, WideIntegersAreRefusedInsteadOfWrapping) {
    const struct {
        const char* type;
        const char* value;
        const char* shown;
    } cases[] = {
        {"int32", "4294967296", "4294967296"},
        {"int32", "2147483648", "2147483648"},
        {"int64", "-9223372036854775808", "-9223372036854775808"},
        {"int64", "9223372036854775807", "9223372036854775807"},
        // Past int64: the parser keeps the bits of an unsigned value.
        {"int64", "9223372036854775808", "9223372036854775808"},
        {"uint64", "18446744073709551615", "18446744073709551615"},
        {"int32", "0x100000000", "4294967296"},
        // Written as floats.
        {"int8", "128.0", "128"},
        {"uint8", "-1e0", "-1"},
        {"int32", "1.5e18", "1.5e+18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value);
        EXPECT_THAT([&] { loadConstant(c.type, c.value, 1); },
                    ThrowsKind<MilError>(MilError::Kind::invalidProgram,
                                         WhatIs(HasSubstr(std::string("constant c holds ") + c.shown + ", past the range of " + c.type))));
    }
    // A float that is an integer in range stands for it; one with a fraction is refused.
    EXPECT_EQ(loadConstant("int16", "-3.2e4", 1).i()[0], -32000);
    EXPECT_THAT([&] { loadConstant("int32", "1, 2.5", 2); },
                ThrowsKind<MilError>(MilError::Kind::invalidProgram, WhatIs(HasSubstr("constant c holds 2.5, not an integer"))));
}

TEST(ConstantDecoder, Float16ConstantsLoadToTheLargestHalfAndNoFurther) {
    // 65519 rounds down to 65504, the largest half; 65520 would round to infinity.
    const coreml::Tensor y = loadConstant("fp16", "65504, -65504, 65519, 0x1p-24, inf, -inf", 6);
    const std::vector<float> expected = {65504.0f, -65504.0f, 65504.0f, 0x1p-24f, INFINITY, -INFINITY};
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(y.f()[k], expected[k]) << "element " << k;
    for (const char* past : {"65520", "-65520", "65536"}) {
        SCOPED_TRACE(past);
        EXPECT_THAT([&] { loadConstant("fp16", std::string("0, ") + past, 2); },
                    ThrowsKind<MilError>(MilError::Kind::invalidProgram, WhatIs(HasSubstr(std::string("constant c holds ") + past + ", past the float16 range"))));
    }
    // float32 keeps its own limit.
    EXPECT_EQ(loadConstant("fp32", "65520", 1).f()[0], 65520.0f);
}

TEST(ConstantDecoder, ConstantsThatRoundPastTheirTypesRangeAreRefused) {
    const struct {
        const char* type;
        const char* value;
        const char* expected;
    } cases[] = {
        // From the value as written: a double on the halfway point does not decide it.
        {"fp16", "65520.0000000000000000001", "constant c holds 65520, past the float16 range"},
        {"fp16", "-0x1.ffe00000000000000001p15", "constant c holds -65520, past the float16 range"},
        {"bf16", "3.4e38", "constant c holds 3.4e+38, past the bfloat16 range"},
        {"bf16", "-3.4e38", "constant c holds -3.4e+38, past the bfloat16 range"},
        {"bf16", "0x1.ffp127", "past the bfloat16 range"},
        {"bf16", "339617752923046005526922703901628039168.0000001", "past the bfloat16 range"},
        {"fp32", "3.40282356779733661637539395458142568449e38", "past the float range"},
        {"bf16", "1e39", "constant c holds 1e+39, past the float range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value);
        EXPECT_THAT([&] { loadConstant(c.type, std::string("0, ") + c.value, 2); },
                    ThrowsKind<MilError>(MilError::Kind::invalidProgram, WhatIs(HasSubstr(c.expected))));
    }
}

TEST(ConstantDecoder, FloatConstantsPastTheFloatRangeAreRefusedHoweverTheyAreWritten) {
    const struct {
        const char* type;
        const char* value;
        MilError::Kind kind;
        const char* expected;
    } cases[] = {
        {"fp32", "1e39", MilError::Kind::invalidProgram, "constant c holds 1e+39, past the float range"},
        {"fp32", "-1e39", MilError::Kind::invalidProgram, "constant c holds -1e+39, past the float range"},
        {"fp32", "1e300", MilError::Kind::invalidProgram, "constant c holds 1e+300, past the float range"},
        {"fp16", "1e39", MilError::Kind::invalidProgram, "constant c holds 1e+39, past the float range"},
        // Past the double range too: no value reaches the constant at all.
        {"fp32", "1e309", MilError::Kind::syntaxError, "number '1e309' is past the float range"},
        {"fp32", "-1e309", MilError::Kind::syntaxError, "number '-1e309' is past the float range"},
        {"fp32", "1e400", MilError::Kind::syntaxError, "number '1e400' is past the float range"},
        {"fp16", "0x1p2000", MilError::Kind::syntaxError, "number '0x1p2000' is past the float range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value);
        EXPECT_THAT([&] { loadConstant(c.type, std::string("0, ") + c.value, 2); },
                    ThrowsKind<MilError>(c.kind, WhatIs(HasSubstr(c.expected))));
    }
    // The largest float, and a double that rounds to it, load as that float; a double too
    // small for the float, or for a double, is zero.
    const coreml::Tensor y = loadConstant("fp32", "0x1.fffffep+127, 3.4028235e38, -1e-50, 1e-400", 4);
    const std::vector<float> expected = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), 0.0f, 0.0f};
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(y.f()[k], expected[k]) << "element " << k;
}

TEST(ConstantDecoder, UnsignedBlobsPastThe32BitsAreRefused) {
    const auto load = [](double highest) {
        testsupport::BundleWriter w;
        w.addWeight("w", "uint32", {2}, {0, highest});
        w.input("x", "Int32", {2}).output("y", "Int32", {2});
        w.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [2]> x) {
            tensor<uint32, [2]> w = const()[name = string("w"), val = ${w}];
            tensor<int32, [2]> y = add(x = x, y = w)[name = string("y")];
    } -> (y);
}
)");
        testsupport::TemporaryDirectory dir;
        const auto model = ProgramModel::load(w.write(dir.path()));
        return model->predict(std::map<std::string, coreml::Tensor>{{"x", coreml::Tensor::fromInts(coreml::Dims{2}, std::vector<std::int32_t>(2))}}).at("y");
    };
    EXPECT_EQ(load(2147483647.0).i()[1], 2147483647);
    EXPECT_THAT([&] { load(2147483648.0); },
                ThrowsKind<MilError>(MilError::Kind::invalidProgram, WhatIs(HasSubstr("constant w holds 2147483648, past the range of uint32"))));
}

}  // namespace
