/*
 * Checks the steps around the joint model: bringing the prediction network's output into one
 * aligned layout, and running the joint model on a chosen encoder frame. Normalisation accepts the
 * hidden values on either of the last two axes and can write into a prepared array. The joint run
 * takes prepared inputs and output arrays and returns a decision with token, probability and
 * duration class, plus the top candidates on request.
 */
#include "sonwright/asr/parakeet/tdt/decoder/TdtModelInference.hpp"

#include <gtest/gtest.h>

#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/ANEMemoryUtils.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyTdtModels.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::ANEMemoryUtils;
using sonwright::ASRError;
using sonwright::EncoderFrameView;
using sonwright::ReusableJointInputProvider;
using sonwright::TdtModelInference;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

namespace {

// Each element holds its own linear index, so a value that lands in the wrong place after a layout
// change is noticed.
std::shared_ptr<MLMultiArray> projection(MLMultiArray::Shape shape) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, static_cast<float>(i));
    return array;
}

}  // namespace

TEST(TdtModelInference, NormalisesBothDecoderLayoutsIntoTheAlignedStep) {
    const TdtModelInference inference;
    for (const auto& shape : {MLMultiArray::Shape{1, 1, 640}, MLMultiArray::Shape{1, 640, 1}}) {
        // A null second argument means that no destination is prepared, and the method supplies
        // the aligned array itself.
        const auto step = inference.normalizeDecoderProjection(*projection(shape), nullptr);
        EXPECT_EQ(step->shape(), (MLMultiArray::Shape{1, 640, 1}));
        EXPECT_EQ(step->value(639).floatValue(), 639.0f);
        // Neighbouring hidden values lie 16 floats, or 64 bytes, apart. Code that walks the raw
        // memory must therefore use the stride: element 639 is at offset 639 * 16 = 10224.
        EXPECT_EQ(step->strides()[1], 16);
    }
}

TEST(TdtModelInference, RefusesOtherDecoderShapes) {
    const TdtModelInference inference;
    EXPECT_THAT(
        [&] {
            // The hidden size is found on axis 1, which makes axis 2 the time axis; a projection
            // must hold exactly one step.
            inference.normalizeDecoderProjection(*projection({1, 640, 2}), nullptr);
        },
        ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                             ErrorProperty(&ASRError::message, "Decoder projection time axis must be 1: [1, 640, 2]")));
    EXPECT_THAT(
        [&] {
            // The time axis is valid here, so the hidden size of 512 is what fails.
            inference.normalizeDecoderProjection(*projection({1, 512, 1}), nullptr);
        },
        ThrowsKind<ASRError>(
            ASRError::Kind::processingFailed,
            ErrorProperty(&ASRError::message, "Decoder projection hidden size mismatch: [1, 512, 1]")));
    EXPECT_THAT([&] { inference.normalizeDecoderProjection(*projection({640}), nullptr); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     ErrorProperty(&ASRError::message, "Invalid decoder projection rank: [640]")));
    // The source below has a valid shape, so only the prepared destination can cause the error.
    // Its shape is written with x in the message, unlike the bracketed source shapes.
    const auto wrong = MLMultiArray::make({1, 640, 2}, MLMultiArrayDataType::float32);
    EXPECT_THAT(
        [&] {
            inference.normalizeDecoderProjection(*projection({1, 640, 1}), wrong);
        },
        ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                             ErrorProperty(&ASRError::message, "Prepared decoder step shape mismatch: 1x640x2")));
}

// Runs one joint decision with a fresh set of scripted models. The inference object is a member so
// that a test can inspect its prediction options after the run.
class TdtJointTest : public ::testing::Test {
protected:
    sonwright::TdtJointDecision run(const testsupport::TinyTdtOptions& options, bool needsTopK) {
        const auto models = testsupport::TinyTdtModels::make(options);
        auto encoder = MLMultiArray::make({1, 1024, 2}, MLMultiArrayDataType::float32);
        // Only frame 1 carries token 77. Reading frame 0 by mistake would not give the expected
        // token.
        for (std::int64_t h = 0; h < 1024; ++h) encoder->setValue({0, h, 1}, testsupport::TinyTdtCodec::valueOf(77));
        const EncoderFrameView view(encoder, 2, 1024);
        const ReusableJointInputProvider input(ANEMemoryUtils::createAlignedArray({1, 1024, 1}, MLMultiArrayDataType::float32, true),
                                               ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true));
        // The three one-element arrays receive the token id, the probability and the duration
        // class; their element types have to match those outputs.
        return inference_.runJointPrepared(view, 1, *models.joint, input, backing(MLMultiArrayDataType::int32),
                                           backing(MLMultiArrayDataType::float32), backing(MLMultiArrayDataType::int32),
                                           needsTopK);
    }
    static std::shared_ptr<MLMultiArray> backing(MLMultiArrayDataType type) { return MLMultiArray::make({1, 1, 1}, type); }
    TdtModelInference inference_;
};

TEST_F(TdtJointTest, ReadsTheDecisionThroughTheBackings) {
    const auto decision = run({}, false);
    EXPECT_EQ(decision.token, 77);
    EXPECT_FLOAT_EQ(decision.probability, 0.9f);
    // This is the class index, not yet a number of frames.
    EXPECT_EQ(decision.durationBin, 1);
    EXPECT_FALSE(decision.topKIds);
    // One entry for each of the three output arrays stays registered in the options after the
    // prediction.
    EXPECT_EQ(inference_.predictionOptions.outputBackings.size(), 3u);
}

TEST_F(TdtJointTest, TopKIsReadOnlyWhenAsked) {
    testsupport::TinyTdtOptions options;
    options.jointWithTopK = true;
    // The model offers the candidates here, but they are left unread unless the caller asks for
    // them.
    EXPECT_FALSE(run(options, false).topKIds);
    const auto decision = run(options, true);
    ASSERT_TRUE(decision.topKIds && decision.topKLogits);
    // The chosen token comes first, followed by the alternatives.
    EXPECT_EQ(*decision.topKIds, (std::vector<std::int64_t>{77, 78, 79, 80}));
}

TEST_F(TdtJointTest, MissingTokenIdIsReported) {
    testsupport::TinyTdtOptions options;
    // run() still passes its output arrays, so the error must come from the output that the model
    // fails to provide.
    options.jointWithoutTokenId = true;
    EXPECT_THAT([&] { run(options, false); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     ErrorProperty(&ASRError::message, "Joint decision output missing token_id")));
}
