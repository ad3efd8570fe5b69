/*
 * Checks a view that reads single time frames out of a rank-3 encoder array, whichever of the last
 * two axes holds the hidden values. Construction finds the axes and refuses unusable input;
 * copyFrame then relies on those axes and on the valid length. The refusals are compared by error
 * kind and full message.
 */
#include "sonwright/asr/parakeet/tdt/decoder/EncoderFrameView.hpp"

#include <gtest/gtest.h>

#include "sonwright/asr/shared/ASRError.hpp"
#include "support/ThrowsKind.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::ASRError;
using sonwright::EncoderFrameView;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

TEST(EncoderFrameView, FindsTheAxesOfBothLayouts) {
    const EncoderFrameView hiddenMajor(MLMultiArray::make({1, 1024, 188}, MLMultiArrayDataType::float32), 188, 1024);
    EXPECT_EQ(hiddenMajor.hiddenAxis(), 1);
    EXPECT_EQ(hiddenMajor.timeAxis(), 2);
    EXPECT_EQ(hiddenMajor.count(), 188);
    // count() follows the valid length passed in, 100, although the array has room for 188 frames.
    const EncoderFrameView timeMajor(MLMultiArray::make({1, 188, 1024}, MLMultiArrayDataType::float32), 100, 1024);
    EXPECT_EQ(timeMajor.hiddenAxis(), 2);
    EXPECT_EQ(timeMajor.count(), 100);
    // With both axes equal to the hidden size the layout is ambiguous, and the tie goes to axis 1.
    const EncoderFrameView square(MLMultiArray::make({1, 4, 4}, MLMultiArrayDataType::float32), 4, 4);
    EXPECT_EQ(square.hiddenAxis(), 1);
}

TEST(EncoderFrameView, RefusesWhatItCannotRead) {
    using Type = MLMultiArrayDataType;
    // From the second row on, each row breaks a single rule, so the message shows which check
    // fired.
    const struct Case {
        MLMultiArray::Shape shape;
        std::int64_t validLength;
        Type type;
        const char* message;
    } cases[] = {
        {{1024, 188}, 188, Type::float32, "Invalid encoder output shape: [1024, 188]"},
        {{2, 1024, 188}, 188, Type::float32, "Unsupported batch dimension: 2"},
        {{1, 512, 188}, 188, Type::float32, "Encoder hidden size mismatch: [1, 512, 188], expected 1024"},
        {{1, 1024, 188}, 0, Type::float32, "Encoder output has no frames"},
        {{1, 1024, 188}, 188, Type::float16, "Unsupported encoder output type: Float16"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(
            [&] { EncoderFrameView(MLMultiArray::make(c.shape, c.type), c.validLength, 1024); },
            ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, c.message)));
    }
}

TEST(EncoderFrameView, CopiesOneFrameThroughBothStrides) {
    auto array = MLMultiArray::make({1, 3, 2}, MLMultiArrayDataType::float32);  // [1, H=3, T=2]
    for (std::int64_t i = 0; i < 6; ++i) array->setValue(i, static_cast<float>(i));
    const EncoderFrameView view(array, 2, 3);
    float destination[6] = {-1, -1, -1, -1, -1, -1};
    // Element (h, t) holds 2h + t, so frame 1 is 1, 3, 5. A destination stride of 2 puts these at
    // 0, 2 and 4 and must leave the gaps at -1.
    view.copyFrame(1, destination, 2);
    EXPECT_EQ(destination[0], 1);
    EXPECT_EQ(destination[2], 3);
    EXPECT_EQ(destination[4], 5);
    EXPECT_EQ(destination[1], -1);
    // The two valid frames are 0 and 1, so 2 is the first index past the end.
    EXPECT_THAT([&] { view.copyFrame(2, destination, 1); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     ErrorProperty(&ASRError::message, "Encoder frame index out of range: 2")));
}
