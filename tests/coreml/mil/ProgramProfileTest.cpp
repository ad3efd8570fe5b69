/*
 * Runs small models at different profiling levels and compares the entries in ProgramProfile's
 * snapshot with the calls that were made. The profile is shared by the whole process, so a test
 * sets its level first, then predicts or loads, then reads the snapshot. Raising the level adds
 * detail: whole predictions, then operation types, then single steps. The last test covers loading
 * a bundle from disk.
 */
#include "coreml/mil/ProgramProfile.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "coreml/mil/ProgramModel.hpp"
#include "support/BundleWriter.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using coreml::ProgramModel;
using coreml::ProgramProfile;
using coreml::Tensor;

// Resets the process-wide profile around each test.
class ProgramProfileTest : public ::testing::Test {
protected:
    void SetUp() override { ProgramProfile::reset(); }
    // SetUp clears entries but sets no level, so switching off here is what keeps a level from
    // carrying over into a test that expects profiling to be off.
    void TearDown() override {
        ProgramProfile::setLevel(ProgramProfile::Level::off);
        ProgramProfile::reset();
    }

    static void predictTwice() {
        // Entries carry only the last component of the path given below, "Model.mlmodelc".
        const auto model = ProgramModel::fromText(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [2, 2]> x) {
            tensor<fp32, [2, 2]> h = add(x = x, y = x)[name = string("twice")];
            tensor<fp32, [2, 2]> y = relu(x = h)[name = string("relu_0")];
    } -> (y);
}
)",
                                                  "/profiled/Model.mlmodelc");
        const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({2, 2}, std::vector<float>{1, -2, 3, -4})}};
        for (int k = 0; k < 2; ++k) (void)model->predict(inputs);
    }

    // Checks the fields shared by the entries while collecting the counts. It returns a value, so
    // it must use EXPECT: the ASSERT macros work only in functions returning void.
    static std::map<std::string, std::int64_t> callsByOperation() {
        std::map<std::string, std::int64_t> calls;
        for (const auto& e : ProgramProfile::snapshot()) {
            EXPECT_EQ(e.model, "Model.mlmodelc");
            EXPECT_GE(e.seconds, 0.0);
            calls[e.operation] = e.calls;
        }
        return calls;
    }
};

TEST_F(ProgramProfileTest, RecordsNothingWhenOff) {
    predictTwice();
    EXPECT_TRUE(ProgramProfile::snapshot().empty());
}

TEST_F(ProgramProfileTest, CountsPredictionsPerModelAtThePredictionLevel) {
    ProgramProfile::setLevel(ProgramProfile::Level::predictions);
    predictTwice();
    // One entry with two calls, one per predict. Building the model from text adds no entry of its
    // own.
    EXPECT_EQ(callsByOperation(), (std::map<std::string, std::int64_t>{{"", 2}}));
}

TEST_F(ProgramProfileTest, CountsEachOperationTypeAtTheOperationLevel) {
    ProgramProfile::setLevel(ProgramProfile::Level::operations);
    predictTwice();
    // Each operation occurs once in the model, so two predictions give two calls per type, next to
    // the entry for whole predictions.
    EXPECT_EQ(callsByOperation(), (std::map<std::string, std::int64_t>{{"", 2}, {"add", 2}, {"relu", 2}}));
    ProgramProfile::reset();
    EXPECT_TRUE(ProgramProfile::snapshot().empty());
}

TEST_F(ProgramProfileTest, NamesEachStepWithItsLabelAndShapeAtTheStepLevel) {
    ProgramProfile::setLevel(ProgramProfile::Level::steps);
    predictTwice();
    // Step keys join the operation type, its quoted name attribute and a shape, and they replace
    // the bare type keys of the level below.
    EXPECT_EQ(callsByOperation(),
              (std::map<std::string, std::int64_t>{{"", 2}, {"add \"twice\" [2, 2]", 2}, {"relu \"relu_0\" [2, 2]", 2}}));
}

// A load's phases, each counted without those inside it, under the bundle's name; none while
// profiling is off.
TEST_F(ProgramProfileTest, TimesTheLoadOfABundlePhaseByPhase) {
    testsupport::TemporaryDirectory dir;
    testsupport::BundleWriter w;
    // The program text refers to this weight as ${w}. With scale 2^-4 and zero point 0, each
    // stored 3 dequantizes to 0.1875.
    w.addWeight("w", "int8", {96, 64}, std::vector<double>(96 * 64, 3.0));
    w.input("x", "Float32", {1, 32, 64}).output("y", "Float32", {1, 32, 96});
    w.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 32, 64]> x) {
            tensor<fp32, [96, 64]> W = constexpr_affine_dequantize()[axis = int32(0), name = string("W"), quantized_data = ${w}, scale = fp32(0x1p-4), zero_point = int8(0)];
            tensor<fp32, [1, 32, 96]> y = linear(weight = W, x = x)[name = string("up")];
    } -> (y);
}
)");
    const auto bundle = w.write(dir.path(), "Loaded");
    (void)ProgramModel::load(bundle);
    // This first load runs with profiling off and must leave no trace; otherwise the single call
    // expected per phase below would not hold.
    EXPECT_TRUE(ProgramProfile::snapshot().empty());

    ProgramProfile::setLevel(ProgramProfile::Level::predictions);
    (void)ProgramModel::load(bundle);
    std::set<std::string> phases;
    for (const auto& e : ProgramProfile::snapshot()) {
        EXPECT_EQ(e.model, "Loaded.mlmodelc");
        EXPECT_GE(e.seconds, 0.0);
        EXPECT_EQ(e.calls, 1);
        phases.insert(e.operation);
    }
    using Phase = ProgramProfile::LoadPhase;
    // Requires these phases to be present but does not forbid others. The streamed name shows
    // which one is missing.
    for (const Phase phase : {Phase::read, Phase::parse, Phase::plan, Phase::layOutWeights, Phase::createPrimitives, Phase::finish}) {
        EXPECT_TRUE(phases.count(ProgramProfile::loadPhaseName(phase))) << ProgramProfile::loadPhaseName(phase);
    }
}

}  // namespace
