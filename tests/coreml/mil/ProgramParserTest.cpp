/*
 * Feeds MIL program text to parseProgram and checks either the tree that comes back or the
 * MilError that is thrown. The tree is walked from the program through its functions to a body's
 * operations, and from there to arguments, attributes, outputs and nested blocks. Constants are
 * read through the payload of the "val" attribute, whose text, number, integer, flag or items
 * field is picked to suit the literal. The failure tests match the error kind together with a
 * piece of its message, so message wording and source positions are part of what is pinned here.
 */
#include "coreml/mil/ProgramParser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "coreml/mil/MilError.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using coreml::Datum;
using coreml::ElementType;
using coreml::MilError;
using coreml::Operand;
using coreml::parseProgram;
using coreml::TypeSpec;
using testing::AllOf;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// The test below addresses these nine statements by position, from c_pt at 0 to write_state at 8,
// so a statement inserted or moved here shifts the indexes it uses.
constexpr const char* newerSyntax = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremltools-version", "8.0"}, {"coremlc-version", "3402.3.1"}})]
{
    func main<ios18>(tensor<fp16, [1, 80, ?]> mel, state<tensor<fp16, [1, 64, 4]>> cache) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"mel", [1, 80, 100]}}), ("RangeDims", {{"mel", [[1, 1], [80, 80], [1, 3000]]}})))] {
            string c_pt = const()[name = string("c_pt"), val = string("custom")];
            fp32 eps = const()[name = string("eps"), val = fp32(0x1.197998p-40)];
            int32 ax = const()[name = string("ax"), val = int32(-1)];
            uint64 big = const()[name = string("big"), val = uint64(18446744073709551615)];
            tensor<fp16, [64, 80, 3]> w = const()[name = string("w"), val = tensor<fp16, [64, 80, 3]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp16, [1, 64, 4]> prev = read_state(input = cache)[name = string("read_0")];
            tensor<fp16, [1, 64, 104]> cat = concat(axis = ax, interleave = bool(false), values = (prev, mel))[name = string("concat_0")];
            tensor<fp16, [1, 64, 100]> lo, tensor<fp16, [1, 64, 4]> hi = split(axis = ax, split_sizes = tensor<int32, [2]>([100, 4]), x = cat)[name = string("split_0")];
            write_state(data = hi, input = cache)[name = string("write_0")];
    } -> (lo);
}
)";

TEST(ProgramParser, ReadsTheNewerScalarSyntaxWithAttributesTuplesAndBlobs) {
    const auto program = parseProgram(newerSyntax);
    EXPECT_EQ(program.version, "1.3");
    ASSERT_EQ(program.functions.size(), 1u);
    const auto& fn = program.functions[0];
    EXPECT_EQ(fn.name, "main");
    EXPECT_EQ(fn.opset, "ios18");
    ASSERT_EQ(fn.parameters.size(), 2u);
    // The flexible dimension written as ? is held as -1.
    EXPECT_EQ(fn.parameters[0].type.dims, (std::vector<std::int64_t>{1, 80, -1}));
    EXPECT_EQ(fn.parameters[1].type.kind, TypeSpec::Kind::state);
    ASSERT_EQ(fn.body.operations.size(), 9u);
    const auto& ops = fn.body.operations;
    EXPECT_EQ(ops[0].attribute("val")->payload.text, "custom");
    // The literal has six hex digits after the point, 24 bits, so 0x1.197998p-40 equals 0x1197998
    // times 2^(-24-40), which is the -64 given to ldexp.
    EXPECT_DOUBLE_EQ(ops[1].attribute("val")->payload.number, std::ldexp(0x1197998, -64));
    EXPECT_EQ(ops[2].attribute("val")->payload.integer, -1);
    // The cast lets the largest unsigned value be compared by its bits: 2^64-1 has the same 64
    // bits as a signed -1.
    EXPECT_EQ(static_cast<std::uint64_t>(ops[3].attribute("val")->payload.integer), 18446744073709551615ull);
    const auto* blob = ops[4].attribute("val");
    // Stops the test before the optional is dereferenced on the next lines.
    ASSERT_TRUE(blob->blob.has_value());
    EXPECT_EQ(blob->blob->path, "@model_path/weights/weight.bin");
    EXPECT_EQ(blob->blob->offset, 64u);
    EXPECT_EQ(blob->type.elementType, ElementType::fp16);
    const auto& concat = ops[6];
    ASSERT_EQ(concat.arguments.size(), 3u);
    // Arguments keep their written order: axis is 0, interleave is 1 and values is 2. The
    // parenthesised (prev, mel) becomes one tuple operand with two items, not two arguments.
    EXPECT_EQ(concat.arguments[2].second.kind, Operand::Kind::tuple);
    EXPECT_EQ(concat.arguments[2].second.items.size(), 2u);
    EXPECT_EQ(concat.arguments[1].second.kind, Operand::Kind::literal);
    EXPECT_EQ(ops[7].outputs.size(), 2u);
    EXPECT_EQ(ops[7].outputs[1].name, "hi");
    // write_state has nothing on its left side, so it yields no outputs, yet it is still an
    // operation and its name attribute is readable.
    EXPECT_TRUE(ops[8].outputs.empty());
    EXPECT_EQ(ops[8].nameAttribute(), "write_0");
    EXPECT_EQ(fn.body.outputs, std::vector<std::string>{"lo"});
}

// Here scalars are spelled as tensors with an empty shape, such as tensor<string, []>("same").
// Their payload is still read directly, without going through items, while a shaped tensor nests
// one level of items per dimension.
TEST(ProgramParser, ReadsTheOlderTypedScalarSyntaxAndNestedPayloads) {
    const auto program = parseProgram(R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", "5.33.5"}})]
{
    func main<ios16>(tensor<fp32, [2, 2]> x) {
            tensor<string, []> c_pt = const()[name = tensor<string, []>("c_pt"), val = tensor<string, []>("same")];
            tensor<fp32, [2, 2]> m = const()[name = tensor<string, []>("m"), val = tensor<fp32, [2, 2]>([[0x1p+0, -0x1.8p+1], [inf, -inf]])];
            tensor<bool, [2]> flags = const()[name = tensor<string, []>("flags"), val = tensor<bool, [2]>([true, false])];
            tensor<fp32, []> n = const()[name = tensor<string, []>("n"), val = tensor<fp32, []>(nan)];
            tensor<fp32, [2, 2]> y = add(x = x, y = m)[name = tensor<string, []>("y")];
    } -> (y);
}
)");
    const auto& ops = program.functions[0].body.operations;
    EXPECT_EQ(ops[0].attribute("val")->payload.text, "same");
    const Datum& m = ops[1].attribute("val")->payload;
    ASSERT_EQ(m.items.size(), 2u);
    // Row 0, column 1 is -0x1.8p+1, that is -(1.5 * 2) = -3.
    EXPECT_EQ(m.items[0].items[1].number, -3.0);
    EXPECT_TRUE(std::isinf(m.items[1].items[0].number));
    // isinf accepts either sign, so the sign of -inf needs this comparison.
    EXPECT_LT(m.items[1].items[1].number, 0);
    EXPECT_TRUE(ops[2].attribute("val")->payload.items[0].flag);
    // NaN compares unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(ops[3].attribute("val")->payload.number));
    EXPECT_EQ(ops[4].nameAttribute(), "y");
}

// Covers two ways of attaching blocks after the attribute list: while_loop labels its blocks and
// gives them parameters, while the cond operation has bare ones. In both, the semicolon comes only
// after the last block's outputs.
TEST(ProgramParser, ReadsNestedBlocksOfControlFlow) {
    const auto program = parseProgram(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1]> n) {
            tensor<int32, [1]> out = while_loop(loop_vars = (n))[name = string("loop")]
                cond(tensor<int32, [1]> n_x0) {
                    tensor<bool, [1]> c = less(x = n_x0, y = tensor<int32, [1]>([10]))[name = string("c")];
                } -> (c)
                body(tensor<int32, [1]> n_x1) {
                    tensor<int32, [1]> next = add(x = n_x1, y = tensor<int32, [1]>([1]))[name = string("next")];
                } -> (next);
            tensor<int32, [1]> r = cond(pred = bool(true))[name = string("if")] {
                } -> (out) {
                } -> (n);
    } -> (r);
}
)");
    const auto& ops = program.functions[0].body.operations;
    // The less and add operations belong to the loop's blocks, so the function body itself counts
    // two.
    ASSERT_EQ(ops.size(), 2u);
    ASSERT_EQ(ops[0].blocks.size(), 2u);
    EXPECT_EQ(ops[0].blocks[0].parameters[0].name, "n_x0");
    EXPECT_EQ(ops[0].blocks[1].outputs, std::vector<std::string>{"next"});
    ASSERT_EQ(ops[1].blocks.size(), 2u);
    // A block with no statements can still output a value from the enclosing function, here the
    // parameter n.
    EXPECT_EQ(ops[1].blocks[1].outputs, std::vector<std::string>{"n"});
}

TEST(ProgramParser, IntegerLiteralsAtTheEdgesOf64Bits) {
    // Puts the literal into a one-constant program and returns the integer by value, so the result
    // outlives the parsed program.
    const auto valueOf = [](const std::string& literal) {
        const auto program = parseProgram("program(1.0) {\n func main<ios17>() {\n  int64 k = const()[val = int64(" +
                                          literal + ")];\n } -> (k);\n}");
        return program.functions[0].body.operations[0].attribute("val")->payload.integer;
    };
    // The magnitude 2^63 is one more than the largest signed value, so it is valid only together
    // with its minus sign.
    EXPECT_EQ(valueOf("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(valueOf("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(valueOf("-0x8000000000000000"), std::numeric_limits<std::int64_t>::min());
    EXPECT_THAT([&] { valueOf("-9223372036854775809"); },
                ThrowsKind<MilError>(MilError::Kind::syntaxError, WhatIs(HasSubstr("does not fit 64 bits"))));
    // This magnitude, 2^64-1, fits an unsigned 64-bit integer, but its negation does not fit a
    // signed one. Wrapping modulo 2^64 would turn it into 1.
    EXPECT_THAT([&] { valueOf("-18446744073709551615"); },
                ThrowsKind<MilError>(MilError::Kind::syntaxError, WhatIs(HasSubstr("does not fit 64 bits"))));
}

TEST(ProgramParser, FloatLiteralsPastTheDoubleRangeAreRefusedAndTinyOnesAreZero) {
    // The constant lands on the third line of the text, which is why the refusals are expected to
    // start with "model.mil:3:".
    const auto parseConstant = [](const std::string& constant) {
        return parseProgram("program(1.0) {\n func main<ios17>() {\n  fp32 k = const()[val = " + constant + "];\n } -> (k);\n}",
                            "model.mil");
    };
    // Past the double range wherever the number stands: the value is refused, as 1e39 is by
    // the float constant that holds it, instead of loading as zero.
    const struct {
        const char* constant;
        // The number as the message must quote it, sign included and without the surrounding type.
        const char* literal;
    } pastDouble[] = {
        {"fp32(1e309)", "1e309"},
        {"fp32(-1e309)", "-1e309"},
        {"fp32(1e400)", "1e400"},
        {"fp32(0x1p2000)", "0x1p2000"},
        {"fp32(-0x1.8p+1024)", "-0x1.8p+1024"},
        {"fp64(1e309)", "1e309"},
        {"tensor<fp32, [2]>([1, 1e309])", "1e309"},
        {"tensor<fp16, [1, 2]>([[0, -1e400]])", "-1e400"},
        {"fp32(123456789e301)", "123456789e301"},
        {"fp32(0.001e312)", "0.001e312"},
        {"fp32(1e99999999999999999999)", "1e99999999999999999999"},
    };
    // The rows mix large exponents with values that pass the limit only once digits and exponent
    // are combined: 123456789e301 is about 1.23e309 and 0.001e312 is 1e309. The row with a
    // twenty-digit exponent has one too big for a 64-bit integer.
    for (const auto& c : pastDouble) {
        SCOPED_TRACE(c.constant);
        EXPECT_THAT([&] { parseConstant(c.constant); },
                    ThrowsKind<MilError>(MilError::Kind::syntaxError,
                                         WhatIs(AllOf(HasSubstr("model.mil:3:"),
                                                      HasSubstr(std::string("number '") + c.literal + "' is past the float range")))));
    }
    // Its neighbours: a number past the float range but inside the double's reaches the
    // constant (which refuses it); digits past 64 bits are malformed.
    EXPECT_EQ(parseConstant("fp32(1e39)").functions[0].body.operations[0].attribute("val")->payload.number, 1e39);
    EXPECT_THAT([&] { parseConstant("int64(99999999999999999999)"); },
                ThrowsKind<MilError>(MilError::Kind::syntaxError, WhatIs(HasSubstr("malformed number '99999999999999999999'"))));
    // Too small for a double, a number is the zero of its sign.
    for (const auto& [constant, negative] : std::vector<std::pair<const char*, bool>>{
             {"fp32(1e-400)", false}, {"fp32(-1e-400)", true}, {"fp32(0x1p-2000)", false}, {"fp32(1000e-330)", false},
             {"fp32(0.00001e-320)", false}}) {
        // Digits and exponent count together here too: 1000e-330 is 1e-327, below the smallest
        // subnormal double of about 4.9e-324.
        SCOPED_TRACE(constant);
        const double value = parseConstant(constant).functions[0].body.operations[0].attribute("val")->payload.number;
        EXPECT_EQ(value, 0.0);
        // 0.0 and -0.0 compare equal, so the check above cannot tell them apart; the sign bit can.
        EXPECT_EQ(std::signbit(value), negative);
    }
}

TEST(ProgramParser, ErrorsNameLineAndColumn) {
    const struct {
        const char* text;
        // Line and column, both counted from 1. A missing semicolon is reported at the token found
        // in its place, the closing brace at 5:5. An unknown element type is reported where its
        // tensor type starts, column 19, a malformed number at its first digit, and an
        // unterminated string at its opening quote. Text that ends too early is reported one
        // column past its last character, 15 after the fourteen of "program(1.0) {".
        const char* where;
    } cases[] = {
        {"program(1.0)\n{\n    func main<ios17>(tensor<fp32, [1]> x) {\n        tensor<fp32, [1]> y = relu(x = x)[name = string(\"y\")]\n    } -> (y);\n}\n", ":5:5:"},
        {"program(1.0) {\n func main<ios17>(tensor<fp99, [1]> x) { } -> (x);\n}", ":2:19:"},
        {"program(1.0) {\n func main<ios17>() {\n  fp32 a = const()[val = fp32(0x1.8q+1)];\n } -> (a);\n}", ":3:31:"},
        {"program(1.0) {\n func main<ios17>() {\n  string s = const()[val = string(\"open)];\n } -> (s);\n}", ":3:35:"},
        {"program(1.0) {", ":1:15:"},
        {"", ":1:1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_THAT(
            [&] { parseProgram(c.text, "model.mil"); },
            ThrowsKind<MilError>(MilError::Kind::syntaxError, WhatIs(HasSubstr(std::string("model.mil") + c.where))));
    }
}

TEST(ProgramParser, DeepNestingIsAnErrorNotACrash) {
    std::string text = "program(1.0) { func main<ios17>() { tensor<fp32, [1]> a = const()[val = tensor<fp32, [1]>(";
    // A parser that recursed once per bracket without a limit could exhaust the stack at this
    // depth, which would end the test process instead of throwing.
    text += std::string(100000, '[');
    EXPECT_THROW(parseProgram(text), MilError);
}

}  // namespace
