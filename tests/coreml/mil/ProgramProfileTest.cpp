#include "coreml/mil/ProgramProfile.hpp"

#include <gtest/gtest.h>

#include <map>

#include "coreml/mil/ProgramModel.hpp"

namespace {

using coreml::ProgramModel;
using coreml::ProgramProfile;
using coreml::Tensor;

// Resets the process-wide profile around each test.
class ProgramProfileTest : public ::testing::Test {
protected:
    void SetUp() override { ProgramProfile::reset(); }
    void TearDown() override {
        ProgramProfile::setLevel(ProgramProfile::Level::off);
        ProgramProfile::reset();
    }

    static void predictTwice() {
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
    EXPECT_EQ(callsByOperation(), (std::map<std::string, std::int64_t>{{"", 2}}));
}

TEST_F(ProgramProfileTest, CountsEachOperationTypeAtTheOperationLevel) {
    ProgramProfile::setLevel(ProgramProfile::Level::operations);
    predictTwice();
    EXPECT_EQ(callsByOperation(), (std::map<std::string, std::int64_t>{{"", 2}, {"add", 2}, {"relu", 2}}));
    ProgramProfile::reset();
    EXPECT_TRUE(ProgramProfile::snapshot().empty());
}

TEST_F(ProgramProfileTest, NamesEachStepWithItsLabelAndShapeAtTheStepLevel) {
    ProgramProfile::setLevel(ProgramProfile::Level::steps);
    predictTwice();
    EXPECT_EQ(callsByOperation(),
              (std::map<std::string, std::int64_t>{{"", 2}, {"add \"twice\" [2, 2]", 2}, {"relu \"relu_0\" [2, 2]", 2}}));
}

}  // namespace
