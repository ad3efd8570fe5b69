/*
 * Tests list values inside MIL programs: one test follows a list through a loop and compares what
 * comes out of it, the other runs short faulty programs and checks the error raised. Lists stay
 * inside the programs, and their contents are seen through the tensors that list_read, list_gather
 * and list_length return. The expected values are built from the same random inputs that the
 * program receives.
 */
#include <gtest/gtest.h>

#include "OpHarness.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ProgramModel.hpp"
#include "support/ThrowsKind.hpp"

using namespace testsupport;
using coreml::MilError;
using coreml::Tensor;
using testing::HasSubstr;

namespace {

// A loop writes j·x at index j for j = 0 … 3 into a list carried as a loop variable; the
// list is then read, gathered and scattered into (growing it to six entries, one never
// written).
const char* loopOverAList = R"(
        int32 n0 = const()[name = string("n0"), val = int32(0)];
        list<tensor<fp32, [1, 3]>, ?> empty = make_list(dtype = string("fp32"), dynamic_length = bool(true), elem_shape = (int32(1), int32(3)), init_length = int32(1))[name = string("make")];
        int32 n, list<tensor<fp32, [1, 3]>, ?> filled = while_loop(loop_vars = (n0, empty))[name = string("loop")] (int32 i, list<tensor<fp32, [1, 3]>, ?> a) {
            bool more = less(x = i, y = int32(4))[name = string("less")];
        } -> (more) (int32 j, list<tensor<fp32, [1, 3]>, ?> b) {
            fp32 jf = cast(dtype = string("fp32"), x = j)[name = string("jf")];
            tensor<fp32, [1, 3]> v = mul(x = x, y = jf)[name = string("v")];
            list<tensor<fp32, [1, 3]>, ?> written = list_write(index = j, ls = b, value = v)[name = string("write")];
            int32 next = add(x = j, y = int32(1))[name = string("next")];
        } -> (next, written);
        int32 len = list_length(ls = filled)[name = string("len")];
        tensor<fp32, [4, 1, 3]> all = list_gather(indices = tensor<int32, [4]>([3, 0, 2, 1]), ls = filled)[name = string("gather")];
        tensor<fp32, [1, 3]> two = list_read(index = int32(2), ls = filled)[name = string("read")];
        list<tensor<fp32, [1, 3]>, ?> more = list_scatter(indices = tensor<int32, [2]>([5, 0]), ls = filled, value = y)[name = string("scatter")];
        int32 len2 = list_length(ls = more)[name = string("len2")];
        tensor<fp32, [6, 1, 3]> all2 = list_gather(indices = tensor<int32, [6]>([0, 1, 2, 3, 4, 5]), ls = more)[name = string("gather2")];
)";

// The list starts with length 1 and the loop writes indices 0 to 3, so the length of 4 shows that
// writing past the end makes a dynamic list grow. The scatter to index 5 then extends it to 6.
TEST(ListOps, ALoopFillsAListThatIsReadGatheredAndScattered) {
    const Tensor x = randomFloats({1, 3}, 1);
    const Tensor y = randomFloats({2, 1, 3}, 2);
    const auto out = runProgram({{"x", x}, {"y", y}}, loopOverAList, {"len", "all", "two", "len2", "all2"});
    EXPECT_EQ(out.at("len").i()[0], 4);
    EXPECT_EQ(out.at("len2").i()[0], 6);
    // The entry the loop writes at index j is x times j, so scaled(j) is the expected content of
    // that entry.
    const auto scaled = [&](double factor) {
        std::vector<double> v;
        for (int k = 0; k < 3; ++k) v.push_back(factor * x.f()[k]);
        return v;
    };
    const auto concat = [](std::vector<std::vector<double>> parts) {
        std::vector<double> v;
        for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    // The two {1, 3} blocks of y in the order of the scatter indices [5, 0]: y0 lands at index 5
    // and y1 replaces the entry at index 0. Index 4 is never written and is expected to read as
    // zeros, which is possible because the element shape is fully known.
    const std::vector<double> y0(y.f(), y.f() + 3), y1(y.f() + 3, y.f() + 6), zeros(3, 0.0);
    expectClose(out.at("two"), RefTensor{{1, 3}, scaled(2)}, 1e-6);
    // Follows the order of the gather indices [3, 0, 2, 1], not the order of the list.
    expectClose(out.at("all"), RefTensor{{4, 1, 3}, concat({scaled(3), scaled(0), scaled(2), scaled(1)})}, 1e-6);
    expectClose(out.at("all2"), RefTensor{{6, 1, 3}, concat({y1, scaled(1), scaled(2), scaled(3), zeros, y0})}, 1e-6);
}

// Each case pairs a program with the error kind and a piece of the message it must give, so a
// failure for some other reason does not pass.
TEST(ListOps, MisuseFailsNamingTheCause) {
    const Tensor x = randomFloats({1, 3}, 3);
    // Both lists have length 2, so index 2 is the first one out of range and index 1 is valid but
    // unwritten. This one may not grow, which turns a write at 2 into an error where a dynamic
    // list would extend.
    const std::string fixed =
        "list<tensor<fp32, [1, 3]>, 2> l = make_list(dtype = string(\"fp32\"), dynamic_length = bool(false), init_length = int32(2))[name = string(\"make\")];\n";
    // The first dimension of the elements is only a symbol, s0. An unwritten entry therefore has
    // no known shape to fill with zeros, and reading it must fail. A stored element must still
    // match the fixed 3, which a [2, 2] value does not.
    const std::string open =
        "list<tensor<fp32, [?, 3]>, ?> l = make_list(dtype = string(\"fp32\"), elem_shape = (string(\"s0\"), int32(3)), init_length = int32(2))[name = string(\"make\")];\n";
    // The name labels the case in failure output, the body is the program text, and the text is a
    // part of the expected message.
    const struct {
        const char* name;
        std::string body;
        MilError::Kind kind;
        const char* text;
    } cases[] = {
        {"write past a fixed length", fixed + "list<tensor<fp32, [1, 3]>, 2> w = list_write(index = int32(2), ls = l, value = x)[name = string(\"w\")];\n"
                                              "tensor<fp32, [1, 3]> z = list_read(index = int32(0), ls = w)[name = string(\"r\")];",
         MilError::Kind::executionFailed, "past the fixed length 2"},
        {"read past the end", fixed + "tensor<fp32, [1, 3]> z = list_read(index = int32(2), ls = l)[name = string(\"r\")];",
         MilError::Kind::invalidProgram, "past the list's length 2"},
        {"unwritten entry of open shape", open + "tensor<fp32, [1, 3]> z = list_read(index = int32(1), ls = l)[name = string(\"r\")];",
         MilError::Kind::invalidProgram, "never written"},
        {"element of another shape", open + "tensor<fp32, [2, 2]> v = reshape(shape = tensor<int32, [2]>([2, 2]), x = tensor<fp32, [4]>([0x1p+0, 0x1p+0, 0x1p+0, 0x1p+0]))[name = string(\"v\")];\n"
                                            "list<tensor<fp32, [?, 3]>, ?> w = list_write(index = int32(0), ls = l, value = v)[name = string(\"w\")];\n"
                                            "tensor<fp32, [2, 2]> z = list_read(index = int32(0), ls = w)[name = string(\"r\")];",
         MilError::Kind::invalidProgram, "cannot store shape [2, 2]"},
        {"list into a tensor operation", open + "tensor<fp32, [1, 3]> z = relu(x = l)[name = string(\"relu\")];",
         MilError::Kind::invalidProgram, "operand 'x' is a list"},
        {"list as a function result", open + "list<tensor<fp32, [?, 3]>, ?> z = identity(x = l)[name = string(\"id\")];",
         MilError::Kind::unsupportedOperation, "output 'z' is a list"},
    };
    // Operations on constants run while the program is planned, so their failures make the
    // program invalid; the write of the input x fails when it runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda covers building the program as well as running it, so errors from either
        // stage are caught and compared. The input x is supplied even to bodies that do not use
        // it.
        EXPECT_THAT([&] { runOp({{"x", x}}, c.body); }, ThrowsKind<MilError>(c.kind, WhatIs(HasSubstr(c.text))));
    }
}

}  // namespace
