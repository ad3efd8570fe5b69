/*
 * Programs in the textual model language are parsed, printed again, and compared as text or as
 * numbers. parseProgram supplies the Program in each test that prints one, while the float test
 * builds a Literal by hand and sends its printed form back through the parser. The listings source
 * and expected are one program in two spellings, so a construct added to one has to be added to
 * the other. The last test alters a parsed Program in memory to reach the printer's own check of
 * names.
 */
#include "coreml/package/ProgramPrinter.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "coreml/MLModelError.hpp"
#include "coreml/mil/ProgramParser.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using coreml::parseProgram;
using coreml::printProgram;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// Older spelling in, every construct of the grammar: program and function attributes,
// several outputs, tuple and inline operands, a statement without outputs, nested blocks with
// and without parameters, strings with escapes, weight references.
constexpr const char* source = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremltools-version", "8.0"}, {"note", "say \"hi\"\n"}})]
{
    func main<ios18>(tensor<fp16, [1, ?]> tokens, state<tensor<fp16, [1, 4]>> cache) [FlexibleShapeInformation = tuple<tuple<tensor<string, []>, dict<tensor<string, []>, tensor<int32, [?]>>>>((("DefaultShapes", {{"tokens", [1, 1]}})))] {
            tensor<fp16, [4, 2]> w = const()[name = tensor<string, []>("w"), val = tensor<fp16, [4, 2]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))];
            tensor<int32, [2]> sizes = const()[name = tensor<string, []>("sizes"), val = tensor<int32, [2]>([2, -2])];
            tensor<fp16, [1, 2]> a, tensor<fp16, [1, 2]> b = split(axis = tensor<int32, []>(-1), split_sizes = sizes, x = tokens)[name = tensor<string, []>("split_0")];
            tensor<fp16, [1, 4]> c = concat(axis = tensor<int32, []>(1), interleave = tensor<bool, []>(false), values = (a, b))[name = tensor<string, []>("concat_0")];
            write_state(data = c, input = cache)[name = tensor<string, []>("write_0")];
            tensor<bool, []> p = const()[name = tensor<string, []>("p"), val = tensor<bool, []>(true)];
            tensor<fp16, [1, 4]> d = cond(pred = p)[name = tensor<string, []>("cond_0")] {
                tensor<fp16, [1, 4]> e = relu(x = c)[name = tensor<string, []>("relu_0")];
            } -> (e) {
            } -> (c);
            tensor<int32, []> n0 = const()[name = tensor<string, []>("n0"), val = tensor<int32, []>(0)];
            tensor<int32, []> n = while_loop(loop_vars = (n0))[name = tensor<string, []>("loop_0")] (tensor<int32, []> n_x0) {
                tensor<bool, []> more = less(x = n_x0, y = tensor<int32, []>(3))[name = tensor<string, []>("less_0")];
            } -> (more) (tensor<int32, []> n_x1) {
                tensor<int32, []> next = add(x = n_x1, y = tensor<int32, []>(1))[name = tensor<string, []>("add_0")];
            } -> (next);
            tensor<uint64, [2]> big = const()[name = tensor<string, []>("big"), val = tensor<uint64, [2]>([18446744073709551615, 0])];
            tensor<fp32, [2, 2]> m = const()[name = tensor<string, []>("m"), val = tensor<fp32, [2, 2]>([[0x1p+0, -0x0p+0], [inf, -0x1.99999ap-4]])];
    } -> (d, n);
}
)";

// What the printer makes of source. A type with no dimensions loses its tensor wrapper, so
// tensor<int32, []>(-1) becomes int32(-1), while tensor<int32, [2]> and the unknown size in [1, ?]
// stay as they are. Statements move from twelve spaces to eight, with four more for each nested
// block. The value 18446744073709551615 is 2^64 - 1, which neither int64 nor double holds exactly,
// so it shows that large uint64 values are not rounded on the way. Floats are hexadecimal, and
// -0x1.99999ap-4 is the fp32 nearest to -0.1.
constexpr const char* expected = R"(program(1.0)
[buildInfo = dict<string, string>({{"coremltools-version", "8.0"}, {"note", "say \"hi\"\n"}})]
{
    func main<ios18>(tensor<fp16, [1, ?]> tokens, state<tensor<fp16, [1, 4]>> cache) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>>((("DefaultShapes", {{"tokens", [1, 1]}})))] {
        tensor<fp16, [4, 2]> w = const()[name = string("w"), val = tensor<fp16, [4, 2]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
        tensor<int32, [2]> sizes = const()[name = string("sizes"), val = tensor<int32, [2]>([2, -2])];
        tensor<fp16, [1, 2]> a, tensor<fp16, [1, 2]> b = split(axis = int32(-1), split_sizes = sizes, x = tokens)[name = string("split_0")];
        tensor<fp16, [1, 4]> c = concat(axis = int32(1), interleave = bool(false), values = (a, b))[name = string("concat_0")];
        write_state(data = c, input = cache)[name = string("write_0")];
        bool p = const()[name = string("p"), val = bool(true)];
        tensor<fp16, [1, 4]> d = cond(pred = p)[name = string("cond_0")] {
            tensor<fp16, [1, 4]> e = relu(x = c)[name = string("relu_0")];
        } -> (e) {
        } -> (c);
        int32 n0 = const()[name = string("n0"), val = int32(0)];
        int32 n = while_loop(loop_vars = (n0))[name = string("loop_0")] (int32 n_x0) {
            bool more = less(x = n_x0, y = int32(3))[name = string("less_0")];
        } -> (more) (int32 n_x1) {
            int32 next = add(x = n_x1, y = int32(1))[name = string("add_0")];
        } -> (next);
        tensor<uint64, [2]> big = const()[name = string("big"), val = tensor<uint64, [2]>([18446744073709551615, 0])];
        tensor<fp32, [2, 2]> m = const()[name = string("m"), val = tensor<fp32, [2, 2]>([[0x1p+0, -0x0p+0], [inf, -0x1.99999ap-4]])];
    } -> (d, n);
}
)";

// Compares the text character by character, so spacing, attribute order and the newline after the
// last brace all count.
TEST(ProgramPrinter, PrintsEveryConstructInTheShortSpelling) {
    EXPECT_EQ(printProgram(parseProgram(source)), expected);
}

// Feeds the short spelling back to the parser, which source barely exercises because it writes its
// scalars as tensor<T, []>. Equality is judged on the printed text of both passes, not on the
// Program objects.
TEST(ProgramPrinter, PrintedTextReadsBackToTheSameProgram) {
    const std::string once = printProgram(parseProgram(source));
    EXPECT_EQ(printProgram(parseProgram(once)), once);
}

TEST(ProgramPrinter, FloatsReadBackBitForBit) {
    // Each value strains a different part of the conversion: 0.1f has no exact binary form, -0.0f
    // carries only a sign, 1e-45f becomes the smallest subnormal, 3.0f is a whole number, and
    // 6.1035156e-05f is exactly 2^-14.
    const std::vector<float> floats = {0.1f, -0.0f, 1e-45f, std::numeric_limits<float>::max(), 3.0f,
                                       -std::numeric_limits<float>::infinity(), 6.1035156e-05f};
    coreml::Literal literal;
    literal.type.elementType = coreml::ElementType::fp32;
    // The single dimension has to equal the number of items pushed below, seven here, and the same
    // count is written into the declared type of c.
    literal.type.dims = {static_cast<std::int64_t>(floats.size())};
    literal.payload.kind = coreml::Datum::Kind::list;
    for (float f : floats) {
        coreml::Datum d;
        d.number = f;
        literal.payload.items.push_back(d);
    }
    // parseProgram takes a whole program, so the literal is wrapped as the val attribute of a
    // const in a minimal function that returns it.
    const std::string text = "program(1.3) { func main<ios17>() { tensor<fp32, [" + std::to_string(floats.size()) +
                             "]> c = const()[name = string(\"c\"), val = " + coreml::printLiteral(literal) + "]; } -> (c); }";
    const coreml::Program read = parseProgram(text);
    const auto& items = read.functions[0].body.operations[0].attribute("val")->payload.items;
    // Stops the test on a wrong count, since the loop indexes items by the positions of floats.
    ASSERT_EQ(items.size(), floats.size());
    for (std::size_t k = 0; k < floats.size(); ++k) {
        // Comparing bits catches a lost sign of zero, which == would miss because -0.0f == 0.0f.
        // The parsed number is narrowed to float first, as the literal was declared fp32.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(items[k].number)), std::bit_cast<std::uint32_t>(floats[k]))
            << k << ": " << text;
    }
    // NaN is checked by its text, since it compares unequal even to itself. With no dimensions
    // set, the literal also takes the scalar form, fp64(...) without a tensor type.
    coreml::Literal nan;
    nan.type.elementType = coreml::ElementType::fp64;
    nan.payload.number = std::nan("");
    EXPECT_EQ(coreml::printLiteral(nan), "fp64(nan)");
}

TEST(ProgramPrinter, RefusesNamesThatAreNotIdentifiers) {
    coreml::Program program = parseProgram(R"(program(1.3) { func main<ios17>(tensor<fp32, [1]> x) {
        tensor<fp32, [1]> y = relu(x = x)[name = string("r")]; } -> (y); })");
    // The name is changed after parsing so that the refusal has to come from printProgram and not
    // from the parser. The message must quote the offending name.
    program.functions[0].body.operations[0].outputs[0].name = "y.1";
    EXPECT_THAT(
        [&] { printProgram(program); },
        ThrowsKind<coreml::MLModelError>(coreml::MLModelError::Kind::malformedBundle, WhatIs(HasSubstr("'y.1'"))));
}

}  // namespace
