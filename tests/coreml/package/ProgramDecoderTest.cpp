/*
 * Checks coreml::decodeProgram, which turns a protobuf-encoded program into the coreml::Program
 * that the printer writes as text. Small builders nest into one another, from a tensor type
 * through a value and an attribute up to a whole program with a single const, so that a case
 * varies one detail and keeps the rest well formed. Decoded programs are judged by their printed
 * text, and the rounding and range tests go on to load that text with ProgramModel::fromText.
 * Refusals by the decoder are MLModelError, while those at loading are MilError.
 */
#include "coreml/package/ProgramDecoder.hpp"

#include <gtest/gtest.h>

#include "coreml/MLModelError.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ProgramModel.hpp"
#include "coreml/mil/ProgramParser.hpp"
#include "coreml/package/ModelSpecification.hpp"
#include "coreml/package/ProgramPrinter.hpp"
#include "support/PackageWriter.hpp"
#include "support/ProtobufWriter.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using coreml::MLModelError;
using coreml::ProtobufReader;
using testing::HasSubstr;
using testsupport::bytesOf;
using testsupport::ProtobufWriter;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

coreml::Program decode(const ProtobufWriter& program) {
    // Decoding happens within this one expression, so the bytes from data() and the reader over
    // them live until decodeProgram has returned.
    return coreml::decodeProgram(ProtobufReader(bytesOf(program.data()), "model.mlmodel"));
}

ProtobufWriter tensorType(std::uint64_t dataType, const std::vector<std::int64_t>& dims) {
    ProtobufWriter tensor;
    // The rank is written separately from the dimensions, and deriving it from dims.size() keeps
    // the two in agreement. An empty dims gives rank 0, a scalar.
    tensor.varint(1, dataType).int64(2, static_cast<std::int64_t>(dims.size()));
    for (std::int64_t d : dims) {
        ProtobufWriter dim;
        // A dimension is one of two alternatives: field 1 holds a known size, field 2 an unknown
        // one. A negative number selects the second, and its value is not written.
        if (d < 0) dim.message(2, ProtobufWriter{});
        else dim.message(1, ProtobufWriter{}.varint(1, static_cast<std::uint64_t>(d)));
        tensor.message(3, dim);
    }
    return ProtobufWriter{}.message(1, tensor);
}

// Value{type, immediateValue{tensor{<field>: {1: payload}}}}.
ProtobufWriter tensorValue(const ProtobufWriter& type, std::uint32_t field, const ProtobufWriter& body) {
    // The field picks the list that holds the payload, whatever the type says: 1 floats, 2 ints, 3
    // bools, 4 strings, 5 64-bit ints, 6 doubles and 7 raw bytes. Type and field are independent
    // here, so a case can pair them wrongly on purpose.
    return ProtobufWriter{}.message(2, type).message(3, ProtobufWriter{}.message(1, ProtobufWriter{}.message(field, body)));
}

ProtobufWriter stringValue(const std::string& text) {
    return tensorValue(tensorType(2, {}), 4, ProtobufWriter{}.bytes(1, text));
}

// Protobuf encodes a map as repeated entries with the key in field 1 and the value in field 2, so
// adding several attributes means repeating the field that holds them.
ProtobufWriter attribute(const std::string& key, const ProtobufWriter& value) {
    return ProtobufWriter{}.bytes(1, key).message(2, value);
}

// A program whose function "main" (opset `opset`) returns one const holding `value`.
ProtobufWriter constProgram(const ProtobufWriter& type, const ProtobufWriter& value, const std::string& opset = "CoreML7",
                            bool withVersion = true) {
    // The message is built from the inside out: operation, block, function, program. The const's
    // output and the block's result share the name "c", which is also the name under which a
    // loaded program returns its prediction.
    ProtobufWriter op;
    op.bytes(1, "const").message(3, ProtobufWriter{}.bytes(1, "c").message(2, type));
    op.message(5, attribute("val", value)).message(5, attribute("name", stringValue("c")));
    ProtobufWriter block;
    block.bytes(2, "c").message(3, op);
    ProtobufWriter function;
    // The opset is written twice, as the function's own opset and as the key of the block that
    // implements it. The decoder looks up the body by that key, so the two must match for the
    // program to decode.
    function.bytes(2, opset).message(3, ProtobufWriter{}.bytes(1, opset).message(2, block));
    ProtobufWriter program;
    if (withVersion) program.int64(1, 1);
    return program.message(2, ProtobufWriter{}.bytes(1, "main").message(2, function));
}

std::string printedConst(const ProtobufWriter& type, std::uint32_t field, const ProtobufWriter& body) {
    // The same type goes to the operation's output and to the value, so only the payload can be at
    // odds with it.
    const coreml::Program program = decode(constProgram(type, tensorValue(type, field, body)));
    return coreml::printLiteral(*program.functions[0].body.operations[0].attribute("val"));
}

// Appends byte by byte so that zero bytes are kept; a string built from a plain literal would end
// at the first one.
std::string raw(std::initializer_list<unsigned> bytes) {
    std::string s;
    for (unsigned b : bytes) s += static_cast<char>(b);
    return s;
}

TEST(ProgramDecoder, DecodesImmediateTensorsInEachElementTypesEncoding) {
    struct Case {
        const char* name;
        std::uint64_t dataType;
        std::vector<std::int64_t> dims;
        std::uint32_t field;
        ProtobufWriter body;
        const char* expected;
    };
    // Raw bytes are little-endian: 00 3C is 0x3C00, which is 1.0 in fp16. Types narrower than a
    // byte fill it from the lowest bit. For int4, E1 gives 1 and then E, which is -2 in four bits.
    // For uint3, DD 01 is read as 0x1DD: bits 0 to 2 give 5, bits 3 to 5 give 3, and bits 6 to 8
    // give 7 across the byte border. The empty tensor has 0 * 3 = 0 elements, so a body without
    // values is complete.
    const std::vector<Case> cases = {
        {"fp32 floats", 11, {}, 1, ProtobufWriter{}.packedFloats(1, {1.5f}), "fp32(0x1.8p+0)"},
        {"fp16 raw bytes", 10, {2}, 7, ProtobufWriter{}.bytes(1, raw({0x00, 0x3C, 0x00, 0xC1})), "tensor<fp16, [2]>([0x1p+0, -0x1.4p+1])"},
        {"fp16 as floats", 10, {2}, 1, ProtobufWriter{}.packedFloats(1, {1.0f, -2.5f}), "tensor<fp16, [2]>([0x1p+0, -0x1.4p+1])"},
        {"fp64 doubles", 12, {1}, 6, ProtobufWriter{}.packedDoubles(1, {0.1}), "tensor<fp64, [1]>([0x1.999999999999ap-4])"},
        {"int32 ints, negative ones sign-extended", 23, {2}, 2,
         ProtobufWriter{}.packedVarints(1, {static_cast<std::uint64_t>(-3), 7}), "tensor<int32, [2]>([-3, 7])"},
        {"int32 as whole floats", 23, {2}, 1, ProtobufWriter{}.packedFloats(1, {-3.0f, 7.0f}), "tensor<int32, [2]>([-3, 7])"},
        {"int32 ints unpacked", 23, {2}, 2, ProtobufWriter{}.varint(1, 4).varint(1, 5), "tensor<int32, [2]>([4, 5])"},
        {"int64 longInts", 24, {2}, 5, ProtobufWriter{}.packedVarints(1, {static_cast<std::uint64_t>(-5), 1ull << 40}),
         "tensor<int64, [2]>([-5, 1099511627776])"},
        {"bool bools", 1, {2}, 3, ProtobufWriter{}.packedVarints(1, {1, 0}), "tensor<bool, [2]>([true, false])"},
        {"string strings", 2, {}, 4, ProtobufWriter{}.bytes(1, "a\"b"), "string(\"a\\\"b\")"},
        {"int8 raw bytes", 21, {2}, 7, ProtobufWriter{}.bytes(1, raw({0xFF, 0x05})), "tensor<int8, [2]>([-1, 5])"},
        {"uint8 raw bytes", 31, {2}, 7, ProtobufWriter{}.bytes(1, raw({0xFF, 0x05})), "tensor<uint8, [2]>([255, 5])"},
        {"uint32 raw bytes", 33, {1}, 7, ProtobufWriter{}.bytes(1, raw({0x01, 0x00, 0x00, 0x80})), "tensor<uint32, [1]>([2147483649])"},
        {"int4 packed", 25, {3}, 7, ProtobufWriter{}.bytes(1, raw({0xE1, 0x07})), "tensor<int4, [3]>([1, -2, 7])"},
        {"uint3 packed across bytes", 39, {3}, 7, ProtobufWriter{}.bytes(1, raw({0xDD, 0x01})), "tensor<uint3, [3]>([5, 3, 7])"},
        {"uint1 mask", 37, {5}, 7, ProtobufWriter{}.bytes(1, raw({0x0C})), "tensor<uint1, [5]>([0, 0, 1, 1, 0])"},
        {"empty tensor", 11, {0, 3}, 1, ProtobufWriter{}, "tensor<fp32, [0, 3]>([])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printedConst(tensorType(c.dataType, c.dims), c.field, c.body), c.expected);
    }
}

TEST(ProgramDecoder, InconsistentOrUnknownValuesAreRefused) {
    struct Case {
        const char* name;
        ProtobufWriter program;
        MLModelError::Kind kind;
        const char* expected;
    };
    const auto fp32 = tensorType(11, {2});
    // The kind separates input that is broken from input that is understood but not supported:
    // element type 40 is recognized as an 8-bit float, while 99 is not known at all. The string
    // case supplies two values for shape [2], so the count is right and only their kind is wrong.
    // 1e30 is a whole number but lies far above the int64 limit of about 9.2e18, where converting
    // a float is undefined in C++, so it has to be refused before the conversion.
    const std::vector<Case> cases = {
        {"too many values", constProgram(fp32, tensorValue(fp32, 1, ProtobufWriter{}.packedFloats(1, {1, 2, 3}))),
         MLModelError::Kind::malformedBundle, "with 3 values for type tensor<fp32, [2]>"},
        {"strings for floats", constProgram(fp32, tensorValue(fp32, 4, ProtobufWriter{}.bytes(1, "a").bytes(1, "b"))),
         MLModelError::Kind::malformedBundle, "gives strings"},
        {"no value", constProgram(fp32, ProtobufWriter{}.message(2, fp32)), MLModelError::Kind::malformedBundle, "without a value"},
        {"8-bit floats", constProgram(tensorType(40, {1}), ProtobufWriter{}), MLModelError::Kind::unsupportedOperation, "8-bit float"},
        {"unknown element type", constProgram(tensorType(99, {1}), ProtobufWriter{}), MLModelError::Kind::malformedBundle,
         "unknown element type 99"},
        {"unknown opset", constProgram(fp32, tensorValue(fp32, 1, ProtobufWriter{}.packedFloats(1, {1, 2})), "CoreML99"),
         MLModelError::Kind::unsupportedOperation, "opset 'CoreML99'"},
        {"no body for the opset",
         ProtobufWriter{}.int64(1, 1).message(2, ProtobufWriter{}.bytes(1, "main").message(2, ProtobufWriter{}.bytes(2, "CoreML7"))),
         MLModelError::Kind::malformedBundle, "function 'main' has no body for its opset 'CoreML7'"},
        {"no function", ProtobufWriter{}.int64(1, 1), MLModelError::Kind::malformedBundle, "has no function"},
        {"a function without a definition", ProtobufWriter{}.int64(1, 1).message(2, ProtobufWriter{}.bytes(1, "main")),
         MLModelError::Kind::malformedBundle, "function 'main' has no definition"},
        {"a float past int64 for an integer tensor",
         constProgram(tensorType(23, {1}), tensorValue(tensorType(23, {1}), 1, ProtobufWriter{}.packedFloats(1, {1e30f}))),
         MLModelError::Kind::malformedBundle, "holding 1e+30, not an integer"},
        {"a fraction for an integer tensor",
         constProgram(tensorType(24, {1}), tensorValue(tensorType(24, {1}), 1, ProtobufWriter{}.packedFloats(1, {2.5f}))),
         MLModelError::Kind::malformedBundle, "holding 2.5, not an integer"},
        {"no version", constProgram(fp32, tensorValue(fp32, 1, ProtobufWriter{}.packedFloats(1, {1, 2})), "CoreML7", false),
         MLModelError::Kind::malformedBundle, "the program has no version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { decode(c.program); }, ThrowsKind<MLModelError>(c.kind, WhatIs(HasSubstr(c.expected))));
    }
}

// A package's float constant may be written as doubles; one past the float range is refused
// when the compiled program loads, as the same value written in a program's text is.
TEST(ProgramDecoder, DoublesPastTheFloatRangeInAFloatConstantAreRefusedLikeTheText) {
    // Type 11 is fp32 and 10 is fp16. 1e5 fits a float but exceeds 65504, the largest fp16, so it
    // gets the float16 message; 1e39 exceeds both ranges and is reported against the wider one.
    const struct {
        std::uint64_t dataType;
        double value;
        const char* expected;
    } cases[] = {
        {11, 1e39, "constant c holds 1e+39, past the float range"},
        {11, -1e39, "constant c holds -1e+39, past the float range"},
        {11, 1e300, "constant c holds 1e+300, past the float range"},
        {10, 1e39, "constant c holds 1e+39, past the float range"},
        {10, -1e300, "constant c holds -1e+300, past the float range"},
        {10, 1e5, "constant c holds 1e+05, past the float16 range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dataType) + " " + std::to_string(c.value));
        const auto type = tensorType(c.dataType, {2});
        // Decoding and printing run outside the expectation because they must succeed and carry
        // the value into the text; the refusal belongs to loading. The 0.5 beside it is in range,
        // so one bad element is enough.
        const std::string text =
            coreml::printProgram(decode(constProgram(type, tensorValue(type, 6, ProtobufWriter{}.packedDoubles(1, {0.5, c.value})))));
        EXPECT_THAT([&] { coreml::ProgramModel::fromText(text, "/nonexistent"); },
                    ThrowsKind<coreml::MilError>(coreml::MilError::Kind::invalidProgram, WhatIs(HasSubstr(c.expected))));
    }
    // Doubles a float holds load as those floats.
    const auto type = tensorType(11, {2});
    const std::string text = coreml::printProgram(
        decode(constProgram(type, tensorValue(type, 6, ProtobufWriter{}.packedDoubles(1, {0.1, -3.4028234663852886e38})))));
    // The first value is printed as the float nearest to 0.1. The second is the lowest finite
    // float, so it sits exactly on the limit and must still pass.
    EXPECT_NE(text.find("tensor<fp32, [2]>([0x1.99999ap-4, -0x1.fffffep+127])"), std::string::npos) << text;
}

// A package's float16 and bfloat16 constants, given as doubles or as 64-bit integers, are
// printed as the package holds them, so that loading rounds them once: through a float, each
// of these would land on a halfway point first (or, for float16, past its largest value).
TEST(ProgramDecoder, HalfAndBfloat16ConstantsRoundOnceFromThePackagesValues) {
    // Runs the whole way from package bytes through text to a prediction. The program takes no
    // inputs, hence the empty map, and its constant is written inline in the text, so the path
    // need not exist.
    const auto loaded = [](std::uint64_t dataType, std::uint32_t field, const ProtobufWriter& body, std::int64_t count) {
        const auto type = tensorType(dataType, {count});
        const std::string text = coreml::printProgram(decode(constProgram(type, tensorValue(type, field, body))));
        return coreml::ProgramModel::fromText(text, "/nonexistent")->predict(std::map<std::string, coreml::Tensor>{}).at("c");
    };
    // Near 2049 the fp16 values are 2 apart, and 2049.0000001 lies just above the midpoint of 2048
    // and 2050, so it rounds to 2050. As a float it would first become 2049, and the tie would
    // then go to the even neighbour, 2048. Likewise 65519.999 would become 65520 as a float and
    // overflow, though rounded once it gives 65504. For bfloat16, 257.0000001 must give 258 and
    // not 256.
    const struct {
        const char* name;
        std::uint64_t dataType;
        std::uint32_t field;
        ProtobufWriter body;
        std::vector<float> expected;
    } cases[] = {
        {"float16 doubles", 10, 6, ProtobufWriter{}.packedDoubles(1, {2049.0000001, 65519.999, 0x1.0000001p-25, -1.000488281251}),
         {2050, 65504, 0x1p-24f, -1.0009765625f}},
        {"bfloat16 doubles", 13, 6, ProtobufWriter{}.packedDoubles(1, {1.1, 257.0000001, 0x1.01000001p0}), {1.1015625f, 258, 1.0078125f}},
        // 2^60 + 2^52 + 1, which a double holds as 2^60 + 2^52, halfway between two bfloat16s.
        {"bfloat16 integers", 13, 5, ProtobufWriter{}.packedVarints(1, {(1ull << 60) + (1ull << 52) + 1}), {0x1.02p60f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const coreml::Tensor values = loaded(c.dataType, c.field, c.body, static_cast<std::int64_t>(c.expected.size()));
        // Every fp16 and bfloat16 value is exactly representable as a float, so the comparison can
        // be exact, without a tolerance.
        for (std::size_t k = 0; k < c.expected.size(); ++k) EXPECT_EQ(values.f()[k], c.expected[k]) << "element " << k;
    }
    // 3.4e38 still fits a float, whose limit is about 3.4028e38, but the largest bfloat16 is about
    // 3.3895e38 and this value is too far above it to round back down.
    EXPECT_THAT([&] { loaded(13, 6, ProtobufWriter{}.packedDoubles(1, {3.4e38}), 1); },
                ThrowsKind<coreml::MilError>(coreml::MilError::Kind::invalidProgram,
                                             WhatIs(HasSubstr("constant c holds 3.4e+38, past the bfloat16 range"))));
}

TEST(ProgramDecoder, HostileNestingIsRefusedBeforeTheStackRunsOut) {
    ProtobufWriter block;
    block.bytes(2, "c");
    // Each round wraps the block so far in a cond operation and that in a new block, which gives
    // 200 levels of nested blocks. A decoder that recurses per level needs a depth limit, and the
    // refusal must be an ordinary malformedBundle error.
    for (int depth = 0; depth < 200; ++depth) {
        ProtobufWriter op;
        op.bytes(1, "cond").message(4, block);
        block = ProtobufWriter{}.message(3, op);
    }
    ProtobufWriter function;
    function.bytes(2, "CoreML7").message(3, ProtobufWriter{}.bytes(1, "CoreML7").message(2, block));
    EXPECT_THAT(
        [&] {
            decode(ProtobufWriter{}.int64(1, 1).message(2, ProtobufWriter{}.bytes(1, "main").message(2, function)));
        },
        ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle, WhatIs(HasSubstr("too deeply"))));
}

TEST(ProgramDecoder, MapsOpsetTagsToTheirTextNames) {
    // The text names do not follow from the number in the tag: CoreML8 is ios18 but CoreML9 is
    // ios26. A text name maps to itself, and an unknown tag gives an empty string instead of an
    // error.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"CoreML5", "ios15"}, {"CoreML6", "ios16"}, {"CoreML7", "ios17"}, {"CoreML8", "ios18"},
        {"CoreML9", "ios26"}, {"ios17", "ios17"},   {"CoreML4", ""},
    };
    for (const auto& [tag, text] : names) EXPECT_EQ(coreml::opsetTextName(tag), text) << tag;
}

// The package writer encodes the text's program; decoding must give back the same program.
TEST(ProgramDecoder, ProgramsEncodedFromTextDecodeToTheSameText) {
    // The text has to be exactly in the printer's own form, spacing and hexadecimal floats
    // included, because the result is compared as a whole string. It gathers constructs that are
    // easy to lose on the way: nested attribute values, state types, unknown dimensions, sub-byte
    // integers, an operation without outputs, and two functions with different opsets. The second
    // branch of cond has no operations and returns y from the enclosing block.
    const char* text = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremltools-version", "8.0"}})]
{
    func main<ios18>(tensor<fp16, [1, ?]> x, state<tensor<fp16, [1, 4]>> s) [FlexibleShapeInformation = tuple<tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("RangeDims", {{"x", [[1, 1], [1, 448]]}})))] {
        tensor<fp16, [1, 4]> prev = read_state(input = s)[name = string("read_0")];
        tensor<fp16, [1, ?]> y = concat(axis = int32(-1), interleave = bool(false), values = (prev, x))[name = string("concat_0")];
        tensor<int4, [3]> q = const()[name = string("q"), val = tensor<int4, [3]>([1, -2, 7])];
        tensor<uint6, [2]> u = const()[name = string("u"), val = tensor<uint6, [2]>([63, 1])];
        tensor<bf16, [2]> h = const()[name = string("h"), val = tensor<bf16, [2]>([0x1p+0, -0x1.8p+1])];
        tensor<uint16, [2]> k = const()[name = string("k"), val = tensor<uint16, [2]>([65535, 0])];
        tensor<string, [2]> t = const()[name = string("t"), val = tensor<string, [2]>(["a", "b"])];
        bool p = const()[name = string("p"), val = bool(true)];
        tensor<fp16, [1, ?]> z = cond(pred = p)[name = string("cond_0")] {
            tensor<fp16, [1, ?]> r = relu(x = y)[name = string("relu_0")];
        } -> (r) {
        } -> (y);
        write_state(data = prev, input = s)[name = string("write_0")];
    } -> (z);
    func second<ios17>(tensor<fp32, [2]> a) {
        tensor<fp32, [2]> b = mul(x = a, y = fp32(0x1p-1))[name = string("mul_0")];
    } -> (b);
}
)";
    testsupport::PackageWriter writer;
    writer.program(text);
    const std::string spec = writer.modelSpecification();
    const auto decoded = coreml::decodeModelSpecification(bytesOf(spec), "model.mlmodel");
    // Stops here if the program was not recognized, since the comparison dereferences the
    // optional.
    ASSERT_TRUE(decoded.program.has_value());
    EXPECT_EQ(coreml::printProgram(*decoded.program), text);
}

}  // namespace
