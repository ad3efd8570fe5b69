// Constants of every integer type and of float16, written inline or as a blob, read back
// through a program that returns them: a value the declared type holds loads exactly, one it
// does not hold is refused at load, naming the constant.

#include "coreml/mil/ConstantDecoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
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
    const bool isFloat = type.rfind("fp", 0) == 0;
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
