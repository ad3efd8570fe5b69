/*
 * Drives the transducer decoder with hand-written encoder scores, so that each expected token,
 * frame and probability can be read off the input. The fixture writes bundles once, and a helper
 * builds a fresh decoder from the decoder and joint models of one of them. The tests cover state
 * carried between calls, the limit of tokens per frame, and calls that must not touch the state.
 * The last one runs real audio through mel, encoder and decoder together.
 */
#include "sonwright/asr/parakeet/unified/UnifiedRnntDecoder.hpp"

#include <gtest/gtest.h>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedModels.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyUnifiedBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Emission = UnifiedRnntDecoder::Emission;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::TinyUnifiedBundleOptions;
using testsupport::TinyUnifiedBundles;
using testsupport::WhatIs;

// Ids run from 0 to 1023 and the blank takes the last index, 1024, which gives 1,025 scores per
// frame.
constexpr std::int64_t width = TinyUnifiedBundles::blank + 1;

// Encoder output [1, 1025, frames] that scores one token per frame (−1: only the blank).
std::shared_ptr<MLMultiArray> scripted(const std::vector<std::int64_t>& frames, MLMultiArrayDataType type =
                                                                                    MLMultiArrayDataType::float32) {
    auto encoded = MLMultiArray::make({1, width, static_cast<std::int64_t>(frames.size())}, type);
    for (std::size_t t = 0; t < frames.size(); ++t) {
        const auto column = static_cast<std::int64_t>(t);
        // The blank always scores 1 and a scripted token 3, so the token wins once. After it is
        // emitted, the decoder state pushes its score below the blank and decoding moves to the
        // next frame.
        encoded->setValue({0, TinyUnifiedBundles::blank, column}, 1.0);
        if (frames[t] >= 0) encoded->setValue({0, frames[t], column}, 3.0);
    }
    return encoded;
}

class UnifiedRnntDecoderTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::TemporaryDirectory();
        TinyUnifiedBundleOptions plain;
        plain.streamingEncoders = false;
        TinyUnifiedBundles::write(folder_->path() / "plain", plain);
        TinyUnifiedBundleOptions noProb = plain;
        noProb.jointWithoutProb = true;
        TinyUnifiedBundles::write(folder_->path() / "noprob", noProb);
        TinyUnifiedBundleOptions noId = plain;
        noId.jointWithoutTokenId = true;
        TinyUnifiedBundles::write(folder_->path() / "noid", noId);
    }
    static void TearDownTestSuite() { delete folder_; }

    // Every call loads the models again and starts from the initial state, so decoders in one test
    // do not influence each other.
    static UnifiedRnntDecoder decoder(const std::string& kind = "plain", UnifiedConfig config = {}) {
        const fs::path folder = folder_->path() / kind;
        return UnifiedRnntDecoder(MLModel::load(folder / "parakeet_unified_decoder.mlmodelc"),
                                  MLModel::load(folder / "parakeet_unified_joint_decision_single_step.mlmodelc"), config);
    }

    static inline testsupport::TemporaryDirectory* folder_ = nullptr;
};

TEST_F(UnifiedRnntDecoderTest, EmitsTokensWithGlobalFramesAndCarriesStateAcrossCalls) {
    const auto encoded = scripted({3, -1, 5, 5, 7, -1, 2, 9, -1, 4});
    auto whole = decoder();
    // Reads frames 0 to 9 and adds 100 to each reported frame, so the 5 at index 2 comes out as
    // 102. The end index is exclusive.
    const auto all = whole.decode(encoded, 0, 10, 100);
    const std::vector<Emission> expected{{3, 100, 0.75f}, {5, 102, 0.75f}, {7, 104, 0.75f},
                                         {2, 106, 0.75f}, {9, 107, 0.75f}, {4, 109, 0.75f}};
    EXPECT_EQ(all, expected);  // 5 twice in a row is suppressed by the decoder state
    EXPECT_EQ(whole.lastToken(), 4);
    // The test decoder adds 1 to this value per step. Six tokens give 6, so a step whose outcome
    // is the blank must not be kept.
    EXPECT_EQ(whole.hState()->value(0).floatValue(), 6.0f);  // one kept step per token

    auto split = decoder();
    auto first = split.decode(encoded, 0, 5, 100);
    // The range indexes the encoder output, so the offset stays 100 for the second half; adding 5
    // would shift its tokens twice.
    const auto second = split.decode(encoded, 5, 10, 100);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, all);

    // 16-bit encoder output is widened, not misread.
    auto half = decoder();
    EXPECT_EQ(half.decode(scripted({3, -1, 5, 5, 7, -1, 2, 9, -1, 4}, MLMultiArrayDataType::float16), 0, 10, 100), all);
}

TEST_F(UnifiedRnntDecoderTest, CapsTokensPerFrameAndReportsProbabilityZeroWithoutTokenProb) {
    // A frame whose token beats the suppression emits until the cap.
    auto encoded = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
    // Token 6 wins with 5000, is then suppressed, and lets 8 win with 4500, which in turn frees 6
    // again. The two would alternate without end, so only the cap of 3 moves decoding past the
    // frame.
    encoded->setValue({0, 6, 0}, 5000.0);
    encoded->setValue({0, 8, 0}, 4500.0);
    UnifiedConfig capped;
    capped.maxSymbolsPerFrame = 3;
    auto decoding = decoder("noprob", capped);
    const std::vector<Emission> expected{{6, 0, 0.0f}, {8, 0, 0.0f}, {6, 0, 0.0f}};
    EXPECT_EQ(decoding.decode(encoded, 0, 1, 0), expected);

    UnifiedConfig none;
    // A cap of 0 allows no token at all, even where the scores are far above the blank.
    none.maxSymbolsPerFrame = 0;
    auto silent = decoder("plain", none);
    EXPECT_TRUE(silent.decode(encoded, 0, 1, 0).empty());
}

TEST_F(UnifiedRnntDecoderTest, FailedOrEmptyCallsLeaveTheStateAsItWas) {
    auto decoding = decoder();
    ASSERT_EQ(decoding.decode(scripted({3, 5}), 0, 2, 0).size(), 2u);
    const auto h = decoding.hState();
    // An empty range returns nothing although the frame holds a token, and it must keep the state
    // from the call before.
    EXPECT_TRUE(decoding.decode(scripted({7}), 0, 0, 0).empty());
    EXPECT_EQ(decoding.hState(), h);
    EXPECT_EQ(decoding.lastToken(), 5);

    // The range is checked against the frames actually present: one frame exists and two are asked
    // for.
    EXPECT_THAT([&] { decoding.decode(scripted({7}), 0, 2, 0); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("outside the 1 frames"))));
    EXPECT_THAT([&] { decoding.decode(scripted({7}, MLMultiArrayDataType::int32), 0, 1, 0); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("encoder"))));
    // The joint model is fixed at construction, so a bundle without the token id output needs a
    // decoder of its own.
    auto broken = decoder("noid");
    EXPECT_THAT([&] { broken.decode(scripted({7}), 0, 1, 0); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     WhatIs(HasSubstr("Unified joint decision missing token_id"))));
    EXPECT_EQ(decoding.hState(), h);
    EXPECT_EQ(decoding.lastToken(), 5);

    // The last token goes back to the blank, so that the next audio starts with no token to
    // suppress.
    decoding.reset();
    EXPECT_EQ(decoding.lastToken(), TinyUnifiedBundles::blank);
    EXPECT_EQ(decoding.hState()->value(0).floatValue(), 0.0f);
}

TEST_F(UnifiedRnntDecoderTest, ToneCodedAudioReachesItsTokensThroughTheMelAndTheEncoder) {
    UnifiedModels models;
    const AppLogger logger("UnifiedTest");
    const UnifiedConfig config;
    models.load(folder_->path() / "plain", "parakeet_unified_encoder_int8.mlmodelc", UnifiedEncoderPrecision::int8, {},
                config, 240'000, logger);
    const auto speech = TinyUnifiedBundles::speech(14.0, 7);
    // The model was loaded for windows of 240,000 samples, so the 224,000 samples of speech are
    // padded with zeros. The true length is passed along and gives 224,000 / 1,280 = 175 valid
    // frames; decoding stops there and never reads the padding.
    std::vector<float> window(240'000, 0.0f);
    std::copy(speech.samples.begin(), speech.samples.end(), window.begin());
    const auto encoded = models.encode(window, static_cast<std::int64_t>(speech.samples.size()));
    EXPECT_EQ(encoded.validFrames, 175);
    const auto emissions = models.rnntDecoder->decode(encoded.encoder, 0, encoded.validFrames, 0);
    std::vector<std::int64_t> ids;
    for (const auto& emission : emissions) ids.push_back(emission.token);
    EXPECT_EQ(ids, speech.ids);
}

}  // namespace
}  // namespace sonwright
