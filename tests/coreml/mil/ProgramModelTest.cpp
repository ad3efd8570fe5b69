// The allocation counter below replaces the global operator new with malloc; GCC cannot see
// that the matching operator delete frees with free, and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "coreml/mil/ProgramModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <fstream>
#include <map>
#include <thread>

#include "coreml/Float16.hpp"
#include "coreml/mil/MilError.hpp"
#include "support/BundleWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using testing::AllOf;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// Counts heap allocations while `countingAllocations` is set, across all threads.
namespace {
// Every thread that calls operator new reads this flag, hence the atomic. It starts false, so
// allocations made by the test framework and by the other tests pass uncounted.
std::atomic<bool> countingAllocations{false};
// Nothing resets this count, so it sums over all windows in which the flag is set. The test that
// reads it expects zero, and a new test with its own window must compare against a value taken
// before that window.
std::atomic<int> countedAllocations{0};
}  // namespace

// Stands in for the ordinary operator new of the whole test program, library code included. It
// must not allocate with new itself, or it would call itself without end.
void* operator new(std::size_t size) {
    // Relaxed order is enough because the flag guards no other data; the increment is atomic, so
    // allocations on several threads at once are not lost.
    if (countingAllocations.load(std::memory_order_relaxed)) ++countedAllocations;
    // malloc(0) may return null, which would look like a failed allocation here, while operator
    // new must give a non-null pointer for size 0. Asking for one byte avoids that.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The nothrow forms too (std::stable_sort takes its buffer with them): AddressSanitizer replaces
// them, and its memory must not reach the delete above, which frees with free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Counts exactly as the throwing form does, so a temporary buffer taken through this form
    // shows up in the allocation test too.
    if (countingAllocations.load(std::memory_order_relaxed)) ++countedAllocations;
    // Failure is reported by returning null, without an exception: the function is noexcept, and
    // its callers test the pointer.
    return std::malloc(size == 0 ? 1 : size);
}
// free accepts null, so deleting a null pointer needs no check of its own.
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may choose this sized form. The size is ignored because free finds the extent of
// the block itself.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Called when a constructor throws inside a nothrow new expression; the memory came from malloc,
// so it goes back through free as well.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using coreml::ArrayRef;
using coreml::ElementType;
using coreml::MilError;
using coreml::NamedArray;
using coreml::ProgramModel;
using coreml::Tensor;
using coreml::Dims;

// y = relu(x · Wᵀ + b) with fp16 weights, W [3, 2].
testsupport::BundleWriter linearReluBundle() {
    // The writer is returned unwritten. Callers pick the directory for write(), and those that
    // damage a bundle also take the original text and weight bytes from the same writer.
    testsupport::BundleWriter w;
    // All six values are exact in fp16, so storing the weights in half precision adds no rounding
    // error against the double reference below.
    w.addWeight("W", "fp16", {3, 2}, {1, 2, -1, 0.5, 0.25, -3});
    w.input("x", "Float32", {2, 2}).output("y", "Float32", {2, 3});
    w.program(R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-version", "3400.0"}})]
{
    func main<ios17>(tensor<fp32, [2, 2]> x) {
            tensor<fp16, [3, 2]> W = const()[name = string("W"), val = ${W}];
            tensor<fp32, [3, 2]> Wf = cast(dtype = string("fp32"), x = W)[name = string("Wf")];
            tensor<fp32, [3]> b = const()[name = string("b"), val = tensor<fp32, [3]>([0x1p-1, 0x0p+0, -0x1p+0])];
            tensor<fp32, [2, 3]> h = linear(bias = b, weight = Wf, x = x)[name = string("linear_0")];
            tensor<fp32, [2, 3]> y = relu(x = h)[name = string("relu_0")];
    } -> (y);
}
)");
    return w;
}

// Computes the expected output of the bundle in double precision, as six values in row-major
// order. It takes exactly two rows of two inputs. W and b repeat the constants of linearReluBundle
// and must change together with them.
std::vector<double> linearReluReference(const std::vector<double>& x) {
    const double W[3][2] = {{1, 2}, {-1, 0.5}, {0.25, -3}};
    const double b[3] = {0.5, 0, -1};
    std::vector<double> y;
    for (int r = 0; r < 2; ++r) {
        // For the row (1, -2) the sums are 1 - 4 + 0.5 = -2.5, -1 - 1 + 0 = -2 and 0.25 + 6 - 1 =
        // 5.25, so relu leaves 0, 0 and 5.25.
        for (int o = 0; o < 3; ++o) y.push_back(std::max(0.0, x[r * 2] * W[o][0] + x[r * 2 + 1] * W[o][1] + b[o]));
    }
    return y;
}

// Takes the whole path from a bundle on disk to a caller's buffer: fp16 input into a parameter
// declared fp32, prediction, then conversion back to fp16 on the way out.
TEST(ProgramModel, LoadsABundleAndPredictsThroughHalfInputsAndStridedOutputs) {
    testsupport::TemporaryDirectory dir;
    const auto bundle = linearReluBundle().write(dir.path());
    const auto model = ProgramModel::load(bundle);
    EXPECT_EQ(model->functionName(), "main");
    ASSERT_EQ(model->inputs().size(), 1u);
    EXPECT_EQ(model->outputs()[0].name, "y");
    // The expected rows are (0, 0, 5.25) and (7, 1, 0), so both sides of relu are exercised in
    // both rows.
    const std::vector<double> x = {1, -2, 0.5, 3};
    std::vector<std::uint16_t> half;
    for (double v : x) half.push_back(coreml::floatToHalfBits(static_cast<float>(v)));
    // The empty stride list goes with tightly packed row-major data. The array refers to the
    // memory of half, so that vector has to stay alive and unresized until predict returns.
    const NamedArray inputs[] = {{"x", ArrayRef{ElementType::fp16, {2, 2}, {}, half.data()}}};
    const auto prediction = model->predict(inputs);
    // Write into a padded fp16 backing: rows of 4 elements, 3 used.
    std::vector<std::uint16_t> backing(8, 0xFFFF);
    // Strides count elements, not bytes: {4, 1} starts the second row at element 4 and leaves
    // elements 3 and 7 as padding. The fill pattern 0xFFFF is a NaN in fp16, so a result element
    // that copyOut missed would fail the comparison below.
    coreml::copyOut(prediction.output("y"), ArrayRef{ElementType::fp16, {2, 3}, {4, 1}, backing.data()});
    const auto expected = linearReluReference(x);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) {
            // The tolerance leaves room for fp16 rounding: between 4 and 8 neighbouring half
            // values lie 1/256, about 0.004, apart.
            EXPECT_NEAR(coreml::halfBitsToFloat(backing[static_cast<std::size_t>(r * 4 + c)]), expected[static_cast<std::size_t>(r * 3 + c)], 1e-2);
        }
        EXPECT_EQ(backing[static_cast<std::size_t>(r * 4 + 3)], 0xFFFF) << "padding must stay untouched";
    }
}

// Inputs given as windows of larger buffers (a cache of full capacity, of which the frames so
// far are passed) arrive element for element, whether their rows are contiguous or not.
TEST(ProgramModel, StridedInputsArriveElementForElement) {
    // One view of the 64-element buffers below; strides are in elements. The largest offset of a
    // view must stay below 64: for the first case it is 1·20 + 2·4 + 3·1 = 31.
    struct Case {
        Dims shape, strides;
    };
    const std::vector<Case> cases{{{2, 3, 4}, {20, 4, 1}},  // 3 of 5 rows of each entry
                                  {{3, 2}, {1, 3}},         // a transposed view
                                  {{2, 0, 4}, {20, 4, 1}},
                                  {{5}, {1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.toString() + " strides " + c.strides.toString());
        std::vector<float> floats(64);
        // The integers are shifted by -7, so they include negative values and an element's value
        // differs from its index.
        std::vector<std::int32_t> ints(64);
        for (std::size_t k = 0; k < floats.size(); ++k) {
            floats[k] = 0.5f * static_cast<float>(k);
            ints[k] = static_cast<std::int32_t>(k) - 7;
        }
        Tensor asFloat, asInt;
        coreml::copyIn(ArrayRef{ElementType::fp32, c.shape, c.strides, floats.data()}, asFloat, coreml::DType::float32);
        coreml::copyIn(ArrayRef{ElementType::int32, c.shape, c.strides, ints.data()}, asInt, coreml::DType::int32);
        // A fatal assertion, because the loop below indexes the tensors by c.shape and would read
        // out of bounds if the copy had another shape. For {2, 0, 4} this is the whole check,
        // since the product is 0 and the loop does not run.
        ASSERT_EQ(asFloat.shape(), c.shape);
        ASSERT_EQ(asInt.shape(), c.shape);
        // Element k of the row-major order sits at Σ index[d] · stride[d].
        for (std::int64_t k = 0; k < c.shape.product(); ++k) {
            // Peels the index off k from the last dimension to the first. With shape {2, 3, 4} and
            // strides {20, 4, 1}, k = 17 gives 17 % 4 = 1, then 4 % 3 = 1, then 1, so at = 1·1 +
            // 1·4 + 1·20 = 25. For the transposed view, k = 1 lands at 3.
            std::int64_t rest = k, at = 0;
            for (int d = c.shape.size() - 1; d >= 0; --d) {
                at += rest % c.shape[d] * c.strides[d];
                rest /= c.shape[d];
            }
            EXPECT_EQ(asFloat.f()[k], floats[static_cast<std::size_t>(at)]) << k;
            EXPECT_EQ(asInt.i()[k], ints[static_cast<std::size_t>(at)]) << k;
        }
    }
}

// Four threads share one model without any lock around predict. Their inputs differ by thread and
// round, so a workspace shared between two running predictions would show up as wrong values.
TEST(ProgramModel, ConcurrentPredictionsAgree) {
    testsupport::TemporaryDirectory dir;
    const auto model = ProgramModel::load(linearReluBundle().write(dir.path()));
    std::vector<std::thread> threads;
    // The threads count mismatches here and leave the assertion to the main thread, so a broken
    // build reports one number instead of up to 1200 separate failures.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // away.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k) {
                const std::vector<double> x = {double(t), double(k % 5), -1.0, 0.5 * t};
                // This overload takes named tensors and returns a map of outputs, in contrast to
                // the NamedArray form used in the test above.
                const auto out = model->predict({{"x", Tensor::fromFloats({2, 2}, std::vector<float>(x.begin(), x.end()))}}).at("y");
                const auto expected = linearReluReference(x);
                for (int i = 0; i < 6; ++i) {
                    if (std::fabs(out.f()[i] - expected[static_cast<std::size_t>(i)]) > 1e-4) ++mismatches;
                }
            }
        });
    }
    // Joining comes first, so the count is final when it is read and no thread still uses the
    // model when the test ends. Destroying a joinable std::thread would end the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Once a few runs have prepared the model, further predictions must not reach operator new or
// create tensor storage. The program chains convolution, softmax, transpose, reduction, broadcast
// subtraction and layer normalisation, so the rule is checked across quite different kernels.
TEST(ProgramModel, SteadyStatePredictionsDoNotAllocate) {
    // The weight literal needs 8 · 4 · 3 = 96 numbers, so the lambda in the middle generates them.
    // The conv turns [1, 4, 64] into [1, 8, 64], and the transpose puts the 8 channels last for
    // the mean and the normalisation.
    const auto model = ProgramModel::fromText(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 4, 64]> x) {
            tensor<fp32, [8, 4, 3]> w = const()[name = string("w"), val = tensor<fp32, [8, 4, 3]>([)" + [] {
        std::string values;
        // The separator is left out before the first value only. The values cycle through seven
        // steps from -0.3 to 0.3, so the filters mix signs.
        for (int k = 0; k < 96; ++k) values += (k ? ", " : "") + std::to_string((k % 7) * 0.1 - 0.3);
        return values;
    }() + R"(])];
            tensor<fp32, [1, 8, 64]> c = conv(pad_type = string("same"), weight = w, x = x)[name = string("conv")];
            tensor<fp32, [1, 8, 64]> s = softmax(axis = int32(1), x = c)[name = string("softmax")];
            tensor<fp32, [1, 64, 8]> t = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = s)[name = string("t")];
            tensor<fp32, [1, 64, 1]> r = reduce_mean(axes = tensor<int32, [1]>([-1]), keep_dims = bool(true), x = t)[name = string("mean")];
            tensor<fp32, [1, 64, 8]> d = sub(x = t, y = r)[name = string("centre")];
            tensor<fp32, [1, 64, 8]> y = layer_norm(axes = tensor<int32, [1]>([-1]), x = d)[name = string("ln")];
    } -> (y);
}
)", "/none");
    std::vector<float> x(256);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = static_cast<float>(k % 13) * 0.05f;
    // Built once, outside the counted window, because the vector behind it allocates. The loops
    // below then reuse the same view.
    const NamedArray inputs[] = {{"x", ArrayRef{ElementType::fp32, {1, 4, 64}, {}, x.data()}}};
    // Early runs may still set up buffers, so they are left out of the count. Dropping the result
    // at once also lets its storage return before the next run.
    for (int warm = 0; warm < 3; ++warm) (void)model->predict(inputs);
    const auto tensorsBefore = coreml::Tensor::allocationCount();
    // Set after all setup and directly before the loop, since any allocation in the process counts
    // from here on, whichever thread makes it.
    countingAllocations = true;
    float checksum = 0;
    for (int k = 0; k < 20; ++k) {
        // The prediction is created and destroyed within the window in every round, so handing out
        // the results has to be free of allocations as well, not just the computation.
        const auto prediction = model->predict(inputs);
        // Reads from the result so that the outputs are really used. The value is checked only
        // after the window has closed.
        checksum += prediction.output(0).f()[5];
    }
    // Must come before the assertions, because anything the test framework allocates would
    // otherwise be counted against the model.
    countingAllocations = false;
    EXPECT_EQ(countedAllocations.load(), 0);
    // A second measure, independent of operator new: the count that Tensor keeps itself must not
    // have moved since the warm runs.
    EXPECT_EQ(coreml::Tensor::allocationCount(), tensorsBefore);
    EXPECT_TRUE(std::isfinite(checksum));
}

// An activation whose input is read for the last time overwrites that input's tensor; one
// whose input is read later must leave it intact.
TEST(ProgramModel, ActivationsRunInPlaceOnlyOnInputsNothingReadsLater) {
    // Here relu reads a, which the final add reads again, so relu needs a separate result. The
    // values r, s and t each have a single reader, so sigmoid and silu may overwrite their inputs.
    const auto model = ProgramModel::fromText(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [2, 3]> x) {
            tensor<fp32, [2, 3]> a = mul(x = x, y = fp32(2))[name = string("double")];
            tensor<fp32, [2, 3]> r = relu(x = a)[name = string("relu")];
            tensor<fp32, [2, 3]> s = sigmoid(x = r)[name = string("sigmoid")];
            tensor<fp32, [2, 3]> t = silu(x = s)[name = string("silu")];
            tensor<fp32, [2, 3]> y = add(x = a, y = t)[name = string("sum")];
    } -> (y);
}
)", "/none");
    // The negative inputs expose a wrongly overwritten a. For x = -1.5, a is -3 and the right sum
    // is about -3 + 0.311 = -2.689; had relu written over a, the sum would be 0.311.
    const std::vector<float> x{-1.5f, -0.25f, 0.0f, 0.5f, 1.0f, 3.0f};
    // The second run starts with whatever the first left in reused tensors, and must give the same
    // values.
    for (int run = 0; run < 2; ++run) {
        const auto out = model->predict({{"x", Tensor::fromFloats({2, 3}, x)}});
        for (std::size_t k = 0; k < x.size(); ++k) {
            const float a = 2 * x[k];
            const float s = 1 / (1 + std::exp(-std::max(a, 0.0f)));
            // The second term is silu(s) = s · sigmoid(s), with s = sigmoid(relu(a)). For x = 0.5:
            // a = 1, s ≈ 0.731, and the sum is about 1.494.
            EXPECT_NEAR(out.at("y").f()[k], a + s / (1 + std::exp(-s)), 1e-6) << k;
        }
    }
}

// The nested blocks also read values from outside: loop_cond uses limit, which is not among the
// loop variables, and both branches of cond use rounds. The predicate compares the constants 3 and
// 2, so the first branch runs and picked is the count itself, not its negation.
TEST(ProgramModel, ControlFlowRunsNestedBlocks) {
    // Doubles x until its first element reaches the limit, counting the rounds; then picks
    // the count or its negation by a condition on the result.
    const auto model = ProgramModel::fromText(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [2]> x, tensor<fp32, [1]> limit) {
            tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
            tensor<fp32, [2]> xs, tensor<int32, [1]> rounds = while_loop(loop_vars = (x, zero))[name = string("loop")]
                loop_cond(tensor<fp32, [2]> x_c, tensor<int32, [1]> n_c) {
                    tensor<fp32, [1]> first = slice_by_size(begin = tensor<int32, [1]>([0]), size = tensor<int32, [1]>([1]), x = x_c)[name = string("first")];
                    tensor<bool, [1]> go = less(x = first, y = limit)[name = string("go")];
                } -> (go)
                loop_body(tensor<fp32, [2]> x_b, tensor<int32, [1]> n_b) {
                    tensor<fp32, [2]> doubled = mul(x = x_b, y = fp32(2))[name = string("double")];
                    tensor<int32, [1]> next = add(x = n_b, y = int32(1))[name = string("count")];
                } -> (doubled, next);
            tensor<bool, []> big = greater(x = int32(3), y = int32(2))[name = string("big")];
            tensor<int32, [1]> picked = cond(pred = big)[name = string("pick")] {
                    tensor<int32, [1]> same = identity(x = rounds)[name = string("same")];
                } -> (same) {
                    tensor<int32, [1]> negated = mul(x = rounds, y = int32(-1))[name = string("negate")];
                } -> (negated);
    } -> (xs, picked);
}
)", "/none");
    for (int k = 0; k < 2; ++k) {  // a second run reuses the workspace
        // The loop goes on while the first element is below the limit of 20, so it stops at 24
        // after four doublings.
        const auto out = model->predict({{"x", Tensor::fromFloats({2}, std::vector<float>{1.5f, -1.0f})},
                                         {"limit", Tensor::fromFloats({1}, std::vector<float>{20.0f})}});
        EXPECT_EQ(out.at("picked").i()[0], 4);  // 1.5 → 3 → 6 → 12 → 24
        EXPECT_EQ(out.at("xs").f()[0], 24.0f);
        // The second element has no say in the condition but is doubled as often: -1 · 2⁴ = -16.
        EXPECT_EQ(out.at("xs").f()[1], -16.0f);
    }
}

// One way to spoil a good bundle, with the error that loading it must raise. Kind has to match
// exactly, while message needs only to occur within the error text.
struct BrokenCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They get the
    // writer for the undamaged text and bytes, and the path of the files to overwrite.
    void (*damage)(testsupport::BundleWriter&, const std::filesystem::path& bundle);
    MilError::Kind kind;
    const char* message;
};

// Puts `line` into the program of a written bundle, before the linear layer.
void addLine(const testsupport::BundleWriter& writer, const std::filesystem::path& bundle, const std::string& line) {
    // Starts from the writer's text, not from the file on disk, so a second call on the same
    // bundle would replace the first added line instead of adding to it.
    std::string text = writer.programText();
    // The declaration of h must be present: without it find returns npos and insert throws. The
    // newline and twelve spaces keep h on a line of its own.
    text.insert(text.find("tensor<fp32, [2, 3]> h"), line + "\n            ");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the bundle is loaded.
    std::ofstream(bundle / "model.mil", std::ios::trunc) << text;
}

TEST(ProgramModel, MalformedBundlesFailAtLoadNamingTheCause) {
    // The constants k that addLine inserts have no reader, yet loading must refuse them. The stage
    // of the failure sets the kind: 1e39 fits a double but not fp32, so the constant is invalid,
    // while 1e309 does not even fit a double and is a syntax error. Likewise -9223372036854775809
    // is one below the smallest int64. The oversized shape has 2³² · 2³² · 4 = 2⁶⁶ elements.
    const BrokenCase cases[] = {
        {"missing weight file", [](auto&, const auto& b) { std::filesystem::remove(b / "weights" / "weight.bin"); },
         MilError::Kind::malformedBundle, "weight.bin"},
        {"truncated blob", [](auto& w, const auto& b) {
             auto bytes = w.weightBytes();
             // Four bytes off the end are enough: the program still refers to the whole blob,
             // which then runs beyond the file.
             bytes.resize(bytes.size() - 4);
             std::ofstream(b / "weights" / "weight.bin", std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
         }, MilError::Kind::malformedBundle, "past the end"},
        {"bad sentinel", [](auto& w, const auto& b) {
             auto bytes = w.weightBytes();
             // One changed byte with the file length untouched, so the error cannot come from the
             // truncation check of the case above.
             bytes[64] = 0x12;
             std::ofstream(b / "weights" / "weight.bin", std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
         }, MilError::Kind::malformedBundle, "sentinel"},
        {"syntax error", [](auto& w, const auto& b) {
             std::string text = w.programText();
             text.replace(text.find("relu(x = h)"), 11, "relu(x = h");
             std::ofstream(b / "model.mil", std::ios::trunc) << text;
         }, MilError::Kind::syntaxError, "model.mil:9:"},
        {"unknown operation", [](auto& w, const auto& b) {
             std::string text = w.programText();
             // Replaces only the four letters of the name and keeps the arguments, so the
             // statement still parses and fails on the operation itself.
             text.replace(text.find("relu(x = h)"), 4, "frobnicate");
             std::ofstream(b / "model.mil", std::ios::trunc) << text;
         }, MilError::Kind::unsupportedOperation, "unsupported operation 'frobnicate' (op name \"relu_0\", output y: tensor<fp32, [2, 3]>)"},
        {"classifier head", [](auto& w, const auto& b) {
             std::string text = w.programText();
             text.replace(text.find("relu(x = h)"), 11, "classify(probabilities = h)");
             std::ofstream(b / "model.mil", std::ios::trunc) << text;
         }, MilError::Kind::unsupportedOperation, "classifier models are not supported"},
        {"unknown variable", [](auto& w, const auto& b) {
             std::string text = w.programText();
             text.replace(text.find("relu(x = h)"), 11, "relu(x = q)");
             std::ofstream(b / "model.mil", std::ios::trunc) << text;
         }, MilError::Kind::invalidProgram, "unknown variable 'q'"},
        {"blob type disagrees", [](auto& w, const auto& b) {
             std::string text = w.programText();
             // The search text includes "(BLOBFILE" so that it finds the type of the value, not
             // the equal type in W's declaration. Only the first 12 characters, "tensor<fp16,",
             // are replaced; the blob on disk remains fp16.
             text.replace(text.find("tensor<fp16, [3, 2]>(BLOBFILE"), 12, "tensor<fp32,");
             std::ofstream(b / "model.mil", std::ios::trunc) << text;
         }, MilError::Kind::malformedBundle, "declared fp32"},
        {"path escapes the bundle", [](auto& w, const auto& b) {
             std::string text = w.programText();
             // The 19 characters replaced are "@model_path/weights"; the added ".." makes the path
             // climb out of the bundle directory.
             text.replace(text.find("@model_path/weights"), 19, "@model_path/../weights");
             std::ofstream(b / "model.mil", std::ios::trunc) << text;
         }, MilError::Kind::malformedBundle, "leaves the bundle"},
        {"int32 constant past the range", [](auto& w, const auto& b) { addLine(w, b, "tensor<int32, [1]> k = const()[name = string(\"k\"), val = tensor<int32, [1]>([1.5e18])];"); },
         MilError::Kind::invalidProgram, "constant k holds 1.5e+18, past the range of int32"},
        {"int32 constant with a fraction", [](auto& w, const auto& b) { addLine(w, b, "tensor<int32, [2]> k = const()[name = string(\"k\"), val = tensor<int32, [2]>([1, 2.5])];"); },
         MilError::Kind::invalidProgram, "constant k holds 2.5, not an integer"},
        {"float constant past the range", [](auto& w, const auto& b) { addLine(w, b, "tensor<fp32, [1]> k = const()[name = string(\"k\"), val = tensor<fp32, [1]>([1e39])];"); },
         MilError::Kind::invalidProgram, "constant k holds 1e+39, past the float range"},
        {"float constant past the double range", [](auto& w, const auto& b) { addLine(w, b, "fp32 k = const()[name = string(\"k\"), val = fp32(1e309)];"); },
         MilError::Kind::syntaxError, "number '1e309' is past the float range"},
        {"integer literal below int64", [](auto& w, const auto& b) { addLine(w, b, "int32 k = const()[name = string(\"k\"), val = int32(-9223372036854775809)];"); },
         MilError::Kind::syntaxError, "integer '-9223372036854775809' does not fit 64 bits"},
        {"shape whose size overflows", [](auto& w, const auto& b) { addLine(w, b, "tensor<fp32, [4294967296, 4294967296, 4]> k = const()[name = string(\"k\"), val = tensor<fp32, [4294967296, 4294967296, 4]>([1])];"); },
         MilError::Kind::invalidProgram, "constant k has a type too large: tensor<fp32, [4294967296, 4294967296, 4]>"},
        {"missing metadata", [](auto&, const auto& b) { std::filesystem::remove(b / "metadata.json"); },
         MilError::Kind::malformedBundle, "metadata.json"},
        {"not an ML program", [](auto&, const auto& b) {
             // model.mil stays intact, so this case shows that the model type named in the
             // metadata is enough for refusal.
             std::ofstream(b / "metadata.json", std::ios::trunc) << R"([{"modelType": {"name": "MLModelType_neuralNetwork"}}])";
         }, MilError::Kind::unsupportedOperation, "unsupported Core ML model type 'MLModelType_neuralNetwork'"},
        {"unknown opset", [](auto& w, const auto& b) {
             std::string text = w.programText();
             text.replace(text.find("main<ios17>"), 11, "main<ios19>");
             std::ofstream(b / "model.mil", std::ios::trunc) << text;
         }, MilError::Kind::unsupportedOperation, "opset 'ios19'"},
        {"legacy bundle", [](auto&, const auto& b) {
             // Both steps matter: the bundle has to lack a MIL program and hold the older network
             // file to be reported as legacy.
             std::filesystem::remove(b / "model.mil");
             std::ofstream(b / "model.espresso.net") << "{}";
         }, MilError::Kind::unsupportedOperation, "legacy"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryDirectory dir;
        // Each case writes its own bundle into a fresh directory, so damage does not carry over.
        // The writer is kept in a variable because damage needs it after writing.
        auto writer = linearReluBundle();
        const auto bundle = writer.write(dir.path());
        c.damage(writer, bundle);
        // The load sits in a lambda so that the matcher can run it and examine the exception for
        // both kind and message.
        EXPECT_THAT([&] { ProgramModel::load(bundle); }, ThrowsKind<MilError>(c.kind, WhatIs(HasSubstr(c.message))));
    }
}

// All cases go to the same model, and the valid prediction at the end shows that refused inputs
// leave it usable.
TEST(ProgramModel, WrongInputsFailAtPrediction) {
    testsupport::TemporaryDirectory dir;
    const auto model = ProgramModel::load(linearReluBundle().write(dir.path()));
    // Eight elements back even the {2, 4} case, so the arrays are valid memory and only their
    // description is wrong. The {4} case has the right number of elements for [2, 2] and must
    // still be refused for its rank.
    std::vector<float> data(8, 1.0f);
    std::vector<std::int32_t> ints(4, 1);
    const struct {
        const char* name;
        std::vector<NamedArray> inputs;
        MilError::Kind kind;
    } cases[] = {
        {"missing", {}, MilError::Kind::missingInput},
        {"misnamed", {{"z", ArrayRef{ElementType::fp32, {2, 2}, {}, data.data()}}}, MilError::Kind::missingInput},
        {"wrong shape", {{"x", ArrayRef{ElementType::fp32, {2, 4}, {}, data.data()}}}, MilError::Kind::shapeMismatch},
        {"wrong rank", {{"x", ArrayRef{ElementType::fp32, {4}, {}, data.data()}}}, MilError::Kind::shapeMismatch},
        {"unsupported type", {{"x", ArrayRef{ElementType::uint4, {2, 2}, {}, ints.data()}}}, MilError::Kind::inputTypeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { model->predict(c.inputs); }, ThrowsKind<MilError>(c.kind));
    }
    // Integer arrays convert into float inputs.
    const NamedArray intInput[] = {{"x", ArrayRef{ElementType::int32, {2, 2}, {}, ints.data()}}};
    // With an input of ones the first output is 1·1 + 1·2 + 0.5 = 3.5.
    EXPECT_NEAR(model->predict(intInput).output(0).f()[0], 3.5, 1e-3);
}

// A shape the program declares static is what the operation must compute; a disagreement stops
// at the operation, naming both shapes, instead of flowing on into later operations.
TEST(ProgramModel, ComputedShapesMustMatchStaticDeclaredShapes) {
    // The input leaves its row count open while y fixes it at 2, so the caller's array decides
    // whether the declaration of y holds. z is open again and would accept any row count if the
    // check on y were missing.
    const std::string text = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [?, 3]> x) {
            tensor<fp32, [2, 3]> y = relu(x = x)[name = string("relu_0")];
            tensor<fp32, [?, 3]> z = sigmoid(x = y)[name = string("sigmoid_0")];
    } -> (z);
}
)";
    // The program holds no BLOBFILE reference, so it can be loaded with a directory that does not
    // exist.
    const auto model = ProgramModel::fromText(text, "/nonexistent");
    // Nine elements serve both views below, [2, 3] and [3, 3].
    std::vector<float> data(9, 1.0f);
    const NamedArray fits[] = {{"x", ArrayRef{ElementType::fp32, {2, 3}, {}, data.data()}}};
    EXPECT_EQ(model->predict(fits).output(0).shape(), (coreml::Dims{2, 3}));
    // Three rows agree with the input type [?, 3], so the array itself is accepted; the
    // disagreement arises when relu produces [3, 3] for a result declared [2, 3].
    const NamedArray disagrees[] = {{"x", ArrayRef{ElementType::fp32, {3, 3}, {}, data.data()}}};
    EXPECT_THAT([&] { model->predict(disagrees); },
                ThrowsKind<MilError>(MilError::Kind::executionFailed,
                                     WhatIs(AllOf(HasSubstr("'relu' (\"relu_0\")"), HasSubstr("[3, 3]"), HasSubstr("[2, 3]")))));
    // Operations on constants run at load: their disagreement is a broken program.
    const std::string folded = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [2]> x) {
            tensor<fp32, [3]> c = const()[name = string("c"), val = tensor<fp32, [3]>([1, 2, 3])];
            tensor<fp32, [4]> d = relu(x = c)[name = string("relu_c")];
            tensor<fp32, [2]> y = relu(x = x)[name = string("relu_x")];
    } -> (y);
}
)";
    // c has three elements but d is declared with four. Nothing reads d, and no prediction is
    // made, yet fromText alone must fail, and with invalidProgram instead of executionFailed.
    EXPECT_THAT([&] { ProgramModel::fromText(folded, "/nonexistent"); },
                ThrowsKind<MilError>(MilError::Kind::invalidProgram, WhatIs(HasSubstr("relu_c"))));
}

// Sizes whose products or sums pass 64 bits, from a program's constants or parameters: refused
// at load or at prediction, naming the constant or the operation, never computed with.
TEST(ProgramModel, SizesPast64BitsAreRefusedNamingTheConstantOrTheOperation) {
    // Wraps statements in a complete function. Its own input and output are unrelated to them, so
    // a failure stems from the added statements.
    const auto program = [](const std::string& statements) {
        return "program(1.0)\n{\n    func main<ios17>(tensor<fp32, [0, ?]> x) {\n" + statements +
               "            tensor<fp32, [0, ?]> y = relu(x = x)[name = string(\"y\")];\n    } -> (y);\n}\n";
    };
    // The value list is empty, so the shape passed in must contain a 0. That permits huge
    // dimensions without any storage.
    const auto constant = [](const std::string& name, const std::string& shape) {
        return "            tensor<fp32, " + shape + "> " + name + " = const()[name = string(\"" + name +
               "\"), val = tensor<fp32, " + shape + ">([])];\n";
    };
    // Gives every operation the same result name z, which the expected messages quote. The type
    // [?] does not follow the operation's real rank; the cases are meant to fail on a size before
    // that matters.
    const auto statement = [](const std::string& op) { return "            tensor<fp32, [?]> z = " + op + "[name = string(\"z\")];\n"; };
    // An empty tensor whose other dimensions multiply past 64 bits: every operation on it
    // would multiply them (strides, rows, slices), so the constant itself is refused.
    const std::string empty = constant("e", "[0, 4611686018427387904, 8]");
    // The other dimensions are 2⁶² and 8, together 2⁶⁵, although the tensor has no elements. The
    // expected message names e for every operation in the list, so the refusal does not depend on
    // which one reads it.
    for (const char* op : {
             "transpose(perm = tensor<int32, [3]>([2, 1, 0]), x = e)", "reduce_sum(axes = tensor<int32, [1]>([2]), x = e)",
             "add(x = e, y = tensor<fp32, [1, 1, 8]>([1, 2, 3, 4, 5, 6, 7, 8]))",
             "slice_by_size(begin = tensor<int32, [3]>([0, 0, 0]), size = tensor<int32, [3]>([0, 1, 1]), x = e)",
             "tile(reps = tensor<int32, [3]>([1, 1, 2]), x = e)", "concat(axis = int32(2), values = (e, e))",
             "split(axis = int32(2), num_splits = int32(2), x = e)", "softmax(axis = int32(-1), x = e)",
             "layer_norm(axes = tensor<int32, [2]>([1, 2]), x = e)"}) {
        SCOPED_TRACE(op);
        EXPECT_THAT([&] { ProgramModel::fromText(program(empty + statement(op)), "/nonexistent"); },
                    ThrowsKind<MilError>(MilError::Kind::invalidProgram,
                                         WhatIs(HasSubstr("constant e has a type too large: tensor<fp32, [0, 4611686018427387904, 8]>"))));
    }
    // Operations whose parameters take sizes past 64 bits, folded at load.
    const std::string wide = constant("w", "[0, 1099511627776]");  // 2^40, as large as a tensor's dimensions go
    // Split adds 2⁶² + 2⁶² = 2⁶³, one more than int64 holds, and slice_by_index multiplies its
    // stride by the 2²⁰ · 2²⁰ = 2⁴⁰ elements behind the first axis. Concat's 2⁴¹ and fill's
    // product of nearly 2⁶² would still fit 64 bits, but shapes are held to a lower limit. Sizes
    // such as 0x1p62 are written as fp32 because int32 cannot hold them, while a power of two is
    // exact in fp32.
    const struct {
        std::string statements;
        const char* expected;
    } folded[] = {
        {wide + statement("tile(reps = tensor<int32, [2]>([1, 2147483647]), x = w)"), "operation 'tile' (\"z\"): size 1099511627776 × 2147483647 is too large"},
        {wide + statement("concat(axis = int32(1), values = (w, w))"), "operation 'concat' (\"z\"): shape [0, 2199023255552] is too large"},
        {statement("fill(shape = tensor<int32, [3]>([0, 2147483647, 2147483647]), value = fp32(0))"),
         "operation 'fill' (\"z\"): shape [0, 2147483647, 2147483647] is too large"},
        {constant("s", "[0, 8]") + "            tensor<fp32, [?]> z, tensor<fp32, [?]> z1 = split(axis = int32(1), split_sizes = "
                                   "tensor<fp32, [2]>([0x1p62, 0x1p62]), x = s)[name = string(\"z\")];\n",
         "operation 'split' (\"z\"): size 4611686018427387904 + 4611686018427387904 is too large"},
        {constant("s", "[0, 8]") + statement("pad(pad = tensor<fp32, [4]>([0, 0, 0x1p62, 0x1p62]), x = s)"),
         "operation 'pad' (\"z\"): size 8 + 4611686018427387904 + 4611686018427387904 is too large"},
        {constant("s", "[1, 0, 1, 1]") + statement("pixel_shuffle(upscale_factor = fp32(0x1p32), x = s)"),
         "operation 'pixel_shuffle' (\"z\"): size 4294967296 × 4294967296 is too large"},
        {constant("s", "[0, 1048576, 1048576]") +
             statement("slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([0, 1, 1]), "
                       "stride = tensor<int32, [3]>([2147483647, 1, 1]), x = s)"),
         "operation 'slice_by_index' (\"z\"): size 2147483647 × 1099511627776 is too large"},
    };
    for (const auto& c : folded) {
        SCOPED_TRACE(c.statements);
        // No prediction is needed: the operations read only constants, so they run during loading
        // and their failure is reported as an invalid program.
        EXPECT_THAT([&] { ProgramModel::fromText(program(c.statements), "/nonexistent"); },
                    ThrowsKind<MilError>(MilError::Kind::invalidProgram, WhatIs(HasSubstr(c.expected))));
    }
    // At prediction: a reshape that infers its -1, and a tile of an empty input.
    const auto predicted = [&](const std::string& op, const coreml::Dims& shape) {
        // Both input dimensions are open, so the sizes are unknown at load and the operation first
        // meets them in predict.
        const std::string text = "program(1.0)\n{\n    func main<ios17>(tensor<fp32, [?, ?]> x) {\n" + statement(op) + "    } -> (z);\n}\n";
        return ProgramModel::fromText(text, "/nonexistent")->predict(std::map<std::string, coreml::Tensor>{{"x", coreml::Tensor(coreml::DType::float32, shape)}});
    };
    // The three given dimensions multiply to about 2⁹³, so the missing one cannot be found by a
    // plain 64-bit division. The message shows the shape with 1 in the place of -1.
    EXPECT_THAT([&] { predicted("reshape(shape = tensor<int32, [4]>([-1, 2147483647, 2147483647, 2147483647]), x = x)", {1, 2}); },
                ThrowsKind<MilError>(MilError::Kind::executionFailed,
                                     WhatIs(HasSubstr("operation 'reshape' (\"z\"): shape [1, 2147483647, 2147483647, 2147483647] is too large"))));
    // The 0 keeps the input without elements, so a dimension of 2⁴⁰ costs no memory. The same tile
    // fails at load in the table above; here the kind is executionFailed.
    EXPECT_THAT([&] { predicted("tile(reps = tensor<int32, [2]>([1, 2147483647]), x = x)", {0, std::int64_t{1} << 40}); },
                ThrowsKind<MilError>(MilError::Kind::executionFailed,
                                     WhatIs(HasSubstr("operation 'tile' (\"z\"): size 1099511627776 × 2147483647 is too large"))));
}

// Reshapes of values read for the last time relabel their buffer instead of copying it; one
// whose input is read again later must leave that input intact.
TEST(ProgramModel, ReshapesAsViewsKeepEveryValueIntact) {
    // The chain a, b, c, d may share one buffer, as each value is the last use of the one before.
    // From d on this stops: d is read by sigmoid and again by add, so e must not overwrite it, and
    // e is read by the reshape to f and again by add, so f must leave it usable.
    const auto model = ProgramModel::fromText(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [2, 6]> x) {
            tensor<fp32, [2, 6]> a = relu(x = x)[name = string("a")];
            tensor<fp32, [3, 4]> b = reshape(shape = tensor<int32, [2]>([3, 4]), x = a)[name = string("b")];
            tensor<fp32, [1, 3, 4]> c = expand_dims(axes = tensor<int32, [1]>([0]), x = b)[name = string("c")];
            tensor<fp32, [12]> d = reshape(shape = tensor<int32, [1]>([12]), x = c)[name = string("d")];
            tensor<fp32, [12]> e = sigmoid(x = d)[name = string("e")];
            tensor<fp32, [4, 3]> f = reshape(shape = tensor<int32, [2]>([4, 3]), x = e)[name = string("f")];
            tensor<fp32, [12]> g = add(x = e, y = d)[name = string("g")];
    } -> (f, g);
}
)", "/none");
    std::vector<float> x(12);
    // The values run from -5.5 to 5.5 in steps of 1, so half of them are cut to zero by relu and
    // none is zero itself.
    for (int k = 0; k < 12; ++k) x[static_cast<std::size_t>(k)] = static_cast<float>(k) - 5.5f;
    const NamedArray inputs[] = {{"x", ArrayRef{ElementType::fp32, {2, 6}, {}, x.data()}}};
    // Buffers passed along or handed out in the first run must be in order again for the second.
    for (int run = 0; run < 2; ++run) {
        const auto prediction = model->predict(inputs);
        // These references point into prediction, which lives until the end of the loop body.
        const Tensor& f = prediction.output("f");
        const Tensor& g = prediction.output("g");
        ASSERT_EQ(f.shape(), (coreml::Dims{4, 3}));
        for (int k = 0; k < 12; ++k) {
            // Reshaping keeps the row-major order, so element k of f and g still depends on x[k]
            // alone. For k = 8, x is 2.5, f is about 0.924 and g about 3.424.
            const float relu = std::max(x[static_cast<std::size_t>(k)], 0.0f);
            const float sigmoid = 1.0f / (1.0f + std::exp(-relu));
            EXPECT_FLOAT_EQ(f.f()[k], sigmoid) << k;
            EXPECT_FLOAT_EQ(g.f()[k], sigmoid + relu) << k;
        }
    }
}

// Reshapes folded at load: a constant only the reshape reads gives it its buffer; one that is
// read again later (or returned) keeps its values and shape.
TEST(ProgramModel, FoldedReshapesOfConstantsKeepEveryValueIntact) {
    // once has a single reader and may give up its buffer to a. twice is read by b and later by w,
    // and is returned too, so it has to survive; b in turn is read by both c and z.
    const auto model = ProgramModel::fromText(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [3, 2]> x) {
            tensor<fp32, [2, 3]> once = const()[name = string("once"), val = tensor<fp32, [2, 3]>([1, 2, 3, 4, 5, 6])];
            tensor<fp32, [3, 2]> a = reshape(shape = tensor<int32, [2]>([3, 2]), x = once)[name = string("a")];
            tensor<fp32, [2, 3]> twice = const()[name = string("twice"), val = tensor<fp32, [2, 3]>([10, 20, 30, 40, 50, 60])];
            tensor<fp32, [3, 2]> b = reshape(shape = tensor<int32, [2]>([3, 2]), x = twice)[name = string("b")];
            tensor<fp32, [6]> c = reshape(shape = tensor<int32, [1]>([6]), x = b)[name = string("c")];
            tensor<fp32, [3, 2]> y = add(x = x, y = a)[name = string("y")];
            tensor<fp32, [3, 2]> z = add(x = x, y = b)[name = string("z")];
            tensor<fp32, [2, 3]> w = mul(x = twice, y = fp32(0x1p+1))[name = string("w")];
    } -> (y, z, c, w, twice);
}
)", "/none");
    std::vector<float> x{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    const NamedArray inputs[] = {{"x", ArrayRef{ElementType::fp32, {3, 2}, {}, x.data()}}};
    const auto prediction = model->predict(inputs);
    // Shapes are checked apart from values, because a reshape that relabelled a shared constant
    // would change its shape while every number stayed right.
    ASSERT_EQ(prediction.output("c").shape(), (coreml::Dims{6}));
    ASSERT_EQ(prediction.output("twice").shape(), (coreml::Dims{2, 3}));
    // For k = 2 the outputs are y = 0.5 + 3, z = 0.5 + 30, c = 30, w = 60 and twice = 30. The
    // factor 0x1p+1 in the program is 2.
    for (int k = 0; k < 6; ++k) {
        EXPECT_FLOAT_EQ(prediction.output("y").f()[k], 0.5f + static_cast<float>(k + 1)) << k;
        EXPECT_FLOAT_EQ(prediction.output("z").f()[k], 0.5f + 10.0f * static_cast<float>(k + 1)) << k;
        EXPECT_FLOAT_EQ(prediction.output("c").f()[k], 10.0f * static_cast<float>(k + 1)) << k;
        EXPECT_FLOAT_EQ(prediction.output("w").f()[k], 20.0f * static_cast<float>(k + 1)) << k;
        EXPECT_FLOAT_EQ(prediction.output("twice").f()[k], 10.0f * static_cast<float>(k + 1)) << k;
    }
}

TEST(ProgramModel, SelectsTheRequestedFunction) {
    // The functions differ only for negative input: relu turns -1 into 0 and abs turns it into 1,
    // so the first output element tells which one ran.
    const std::string text = R"(program(1.3)
{
    func first<ios18>(tensor<fp32, [2]> x) {
            tensor<fp32, [2]> y = relu(x = x)[name = string("r")];
    } -> (y);
    func second<ios18>(tensor<fp32, [2]> x) {
            tensor<fp32, [2]> y = abs(x = x)[name = string("a")];
    } -> (y);
}
)";
    // An explicit function name selects the function even though the metadata is empty.
    const auto second = ProgramModel::fromText(text, "/none", {}, "second");
    EXPECT_EQ(second->predict({{"x", Tensor::fromFloats({2}, std::vector<float>{-1, 2})}}).at("y").f()[0], 1.0f);
    coreml::BundleMetadata metadata;
    metadata.defaultFunctionName = "first";
    // No name is passed here, so the default named in the metadata decides.
    const auto first = ProgramModel::fromText(text, "/none", metadata);
    EXPECT_EQ(first->predict({{"x", Tensor::fromFloats({2}, std::vector<float>{-1, 2})}}).at("y").f()[0], 0.0f);
    EXPECT_THROW(ProgramModel::fromText(text, "/none"), MilError);  // two functions, none named main
    // The list covers both functions of the program, not just the selected one.
    EXPECT_EQ(first->functionNames(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace

namespace {

// Accepted widths must be computed correctly in any order, and others refused, for inputs
// described by a range as well as by a list of shapes.
TEST(ProgramModel, RunsEachAcceptedShapeOfAFlexibleInputInTurn) {
    // The attribute in the text gives widths 1 to 6, yet the enumerated case below expects 3 and 6
    // to be refused: the shapes in the metadata decide there. The program doubles x and sums it,
    // so an input of ones gives twice its width.
    const std::string text = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?]> x) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"x", [1, 2]}}), ("RangeDims", {{"x", [[1, 1], [1, 6]]}})))] {
            tensor<fp32, [1, ?]> d = add(x = x, y = x)[name = string("d")];
            tensor<fp32, [1, 1]> y = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = d)[name = string("s")];
    } -> (y);
}
)";
    // Predicts with one row of ones of the given width and returns the single output, for example
    // 10 for width 5.
    const auto run = [](const ProgramModel& model, int width) {
        std::vector<float> values(static_cast<std::size_t>(width), 1.0f);
        const NamedArray inputs[] = {{"x", ArrayRef{ElementType::fp32, {1, static_cast<std::int64_t>(width)}, {}, values.data()}}};
        return model.predict(inputs).output("y").f()[0];
    };
    // Accepted widths run in the listed order, which both grows and shrinks: after 6, width 1 must
    // give 2, and elements left from the larger run would raise the sum.
    const struct {
        const char* kind;
        coreml::FeatureSchema input;
        std::vector<int> accepted, refused;
    } cases[] = {
        {"ranged", {.name = "x", .type = "MultiArray", .dataType = "Float32", .shape = {1, 2}, .shapeRange = {{1, 1}, {1, 6}}}, {2, 6, 1, 6}, {7}},
        {"enumerated", {.name = "x", .type = "MultiArray", .dataType = "Float32", .shape = {1, 2}, .enumeratedShapes = {{1, 2}, {1, 5}}}, {5, 2, 5}, {3, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        coreml::BundleMetadata metadata;
        metadata.inputs = {c.input};
        const auto model = ProgramModel::fromText(text, "/none", metadata);
        // Alternating sizes reuse one workspace, which must follow each new shape.
        for (int width : c.accepted) EXPECT_FLOAT_EQ(run(*model, width), 2.0f * static_cast<float>(width));
        // These run after the accepted widths, on a model whose workspace has already been used,
        // and must still be refused for their shape.
        for (int width : c.refused) {
            EXPECT_THAT([&] { run(*model, width); }, ThrowsKind<MilError>(MilError::Kind::shapeMismatch))
                << "width " << width;
        }
    }
}

}  // namespace
