/*
 * Runs the decoder on small real models whose encoder output is written by hand, so the tokens of
 * each frame are known in advance. A fixture writes the bundles, loads them and counts prediction
 * calls through the shared profiler. One script of frames is decoded by separate decoder and joint
 * models and by a fused one, which must agree on tokens and frames. Other tests cover what carries
 * over between chunks, which frames are read, how an end of utterance stops decoding, and what is
 * refused.
 */
#include "sonwright/asr/parakeet/streaming/RnntDecoder.hpp"

#include <gtest/gtest.h>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyEouBundles.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::ProgramProfile;
using Ids = std::vector<std::int64_t>;
using testing::HasSubstr;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::TinyEouBundleOptions;
using testsupport::TinyEouBundles;
using testsupport::WhatIs;

// Hidden values per frame. Tokens start at slot 2, so scripted ids must stay at or below 13.
constexpr std::int64_t width = 16;
constexpr std::int64_t eou = TinyEouBundleOptions::eou;

// An encoder output [1, width, frames] scoring each frame's tokens as the tiny encoder does
// (first 3, second 2, third 1; the end of utterance at slot 1, token k at slot k + 2). With
// `timeMajor` the hidden values of one frame lie next to each other in storage.
std::shared_ptr<MLMultiArray> encoderOutput(const std::vector<Ids>& frames, bool timeMajor = false) {
    const auto t = static_cast<std::int64_t>(frames.size());
    // The strides put element (0, slot, f) at slot + 16 * f, where the default layout keeps the
    // frames of one slot together. The logical content is the same, so a decoder that ignored
    // strides would read wrong scores.
    auto array = timeMajor ? MLMultiArray::make({1, width, t}, MLMultiArrayDataType::float32, {width * t, 1, width})
                           : MLMultiArray::make({1, width, t}, MLMultiArrayDataType::float32);
    for (std::int64_t f = 0; f < t; ++f) {
        const auto& tokens = frames[static_cast<std::size_t>(f)];
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            const std::int64_t slot = tokens[k] == eou ? 1 : tokens[k] + 2;
            // Earlier tokens score higher and so are emitted first. A frame can rank three tokens;
            // a fourth would get a score of 0.
            array->setValue({0, slot, f}, 3.0 - static_cast<double>(k));
        }
    }
    return array;
}

bool allEqual(const MLMultiArray& array, double value) {
    for (std::int64_t i = 0; i < array.count(); ++i) {
        if (array.value(i).as<double>() != value) return false;
    }
    return true;
}

// Gives each test its own bundles on disk and a profiler that starts from zero.
class RnntDecoderTest : public ::testing::Test {
protected:
    // The fused model is null when the options leave it out; the decoder then has to use the other
    // two.
    struct Models {
        std::shared_ptr<const coreml::MLModel> decoder, joint, fused;
    };

    Models models(const TinyEouBundleOptions& options = {}) {
        // The counter gives each call a new folder, so models with different options can be
        // written in one test without overwriting each other.
        const auto folder = directory_ / ("models" + std::to_string(++written_));
        TinyEouBundles::write(folder, StreamingChunkSize::ms160, options);
        return {coreml::MLModel::load(folder / "decoder.mlmodelc"), coreml::MLModel::load(folder / "joint_decision.mlmodelc"),
                options.withFusedModel ? coreml::MLModel::load(folder / "decoder_joint_decision_fused.mlmodelc") : nullptr};
    }

    // Prediction calls per bundle since the last reset.
    static std::int64_t calls(const std::string& bundle) {
        std::int64_t total = 0;
        for (const auto& entry : ProgramProfile::snapshot()) {
            // Entries that name an operation are left out, so that only whole predictions are
            // counted.
            if (entry.model == bundle && entry.operation.empty()) total += entry.calls;
        }
        return total;
    }

    void SetUp() override {
        // Level and counts belong to the whole process, not to the fixture. They are set and
        // cleared before each test so that earlier predictions are not counted, and the level is
        // turned off again afterwards.
        ProgramProfile::setLevel(ProgramProfile::Level::predictions);
        ProgramProfile::reset();
    }
    void TearDown() override { ProgramProfile::setLevel(ProgramProfile::Level::off); }

    testsupport::TemporaryDirectory directory_;
    int written_ = 0;
};

// f0 emits 0; f1 is silent; f3 repeats f2's token (suppressed); f4 emits two tokens; f5 would
// emit a third but stops at two; f6 emits 7.
const std::vector<Ids> script{{0}, {}, {1}, {1}, {2, 3}, {4, 5, 6}, {7}};
// f1 and f3 add nothing, and 6 is missing because f5 stops after its second token.
const Ids scriptIds{0, 1, 2, 3, 4, 5, 7};
// The frame of each id above, at the same position; frames 4 and 5 appear twice for their two
// tokens.
const Ids scriptFrames{0, 2, 4, 4, 5, 5, 6};
// Steps per frame, f0 to f6. A frame ends with a silent step or after two tokens: f0 emits 0 and
// then needs a second step to find nothing more, while f4 ends on its second token without
// another. The sum is 12.
constexpr std::int64_t scriptSteps = 2 + 1 + 2 + 1 + 2 + 2 + 2;

TEST_F(RnntDecoderTest, ReferenceAndFusedStepsDecodeTheSameTokensWithHalfTheCalls) {
    const auto m = models();
    RnntDecoder reference(m.decoder, m.joint);
    EXPECT_FALSE(reference.usesFusedModel());
    const auto result = reference.decodeWithEOU(encoderOutput(script), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, scriptIds);
    EXPECT_EQ(result.tokenFrames, scriptFrames);
    EXPECT_FALSE(result.eouDetected);
    EXPECT_EQ(reference.lastToken(), 7);
    EXPECT_TRUE(allEqual(reference.hState(), 7.0)) << "the state of every emitted token, and only those, is kept";
    EXPECT_TRUE(allEqual(reference.cState(), 5.0)) << "7 was emitted with 5 fed in";
    // The separate models run once each per step, 24 calls in all, against 12 for the fused model
    // below.
    EXPECT_EQ(calls("decoder.mlmodelc"), scriptSteps) << "the prediction network runs at every step";
    EXPECT_EQ(calls("joint_decision.mlmodelc"), scriptSteps);

    ProgramProfile::reset();
    RnntDecoder fused(m.decoder, m.joint, m.fused);
    EXPECT_TRUE(fused.usesFusedModel());
    // The fused run also gets the other storage layout, so equal results cover both the model path
    // and the strides.
    const auto fusedResult = fused.decodeWithEOU(encoderOutput(script, true), 0, 0, std::nullopt);
    EXPECT_EQ(fusedResult.tokenIds, scriptIds);
    EXPECT_EQ(fusedResult.tokenFrames, scriptFrames);
    EXPECT_EQ(calls("decoder_joint_decision_fused.mlmodelc"), scriptSteps);
    EXPECT_EQ(calls("decoder.mlmodelc") + calls("joint_decision.mlmodelc"), 0);
    EXPECT_TRUE(allEqual(fused.hState(), 7.0));

    reference.resetState();
    EXPECT_EQ(reference.lastToken(), RnntDecoder::blankId);
    EXPECT_TRUE(allEqual(reference.hState(), 0.0) && allEqual(reference.cState(), 0.0));
}

// Each chunk is a single frame. The second repeats token 3 and yields nothing, because the last
// token outlives the call; a different token is emitted as usual.
TEST_F(RnntDecoderTest, TheStateCarriesFromChunkToChunk) {
    const auto m = models();
    RnntDecoder decoder(m.decoder, m.joint);
    EXPECT_EQ(decoder.decodeWithEOU(encoderOutput({{3}}), 0, 0, std::nullopt).tokenIds, Ids{3});
    EXPECT_TRUE(decoder.decodeWithEOU(encoderOutput({{3}}), 0, 0, std::nullopt).tokenIds.empty())
        << "the next chunk knows 3 was the last token";
    EXPECT_EQ(decoder.decodeWithEOU(encoderOutput({{4}}), 0, 0, std::nullopt).tokenIds, Ids{4});
}

TEST_F(RnntDecoderTest, FramesToDecode) {
    const auto m = models();
    struct Case {
        const char* name;
        std::int64_t skip;
        std::optional<std::int64_t> valid;
        Ids ids;
        Ids frames;
    };
    const std::vector<Ids> frames{{0}, {1}, {2}, {3}};
    // Both skip and valid count from the start of the output, and the valid count is capped at the
    // frames present. Skipping 1 with 3 valid therefore decodes frames 1 and 2, not three frames
    // after the skipped one.
    const std::vector<Case> cases{
        {"all frames", 0, std::nullopt, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"more valid frames than there are", 0, 10, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"the valid frames only", 0, 2, {0, 1}, {0, 1}},
        {"skipped frames, counted from the output's start", 1, 3, {1, 2}, {1, 2}},
        {"skipping every frame", 4, std::nullopt, {}, {}},
        {"skipping past the valid frames", 2, 2, {}, {}},
    };
    for (const auto& c : cases) {
        ProgramProfile::reset();
        // A new decoder for each case, so that no last token or state comes from the case before.
        RnntDecoder decoder(m.decoder, m.joint);
        // The second argument is 12 here, yet the expected frames stay relative to this output: it
        // is not added to them.
        const auto result = decoder.decodeWithEOU(encoderOutput(frames), 12, c.skip, c.valid);
        EXPECT_EQ(result.tokenIds, c.ids) << c.name;
        EXPECT_EQ(result.tokenFrames, c.frames) << c.name;
        if (c.ids.empty()) {
            EXPECT_EQ(calls("joint_decision.mlmodelc"), 0) << c.name << ": no model runs";
        }
    }
}

TEST_F(RnntDecoderTest, TheEndOfUtteranceEndsTheChunkAndLeavesTheStateAlone) {
    const auto m = models();
    RnntDecoder decoder(m.decoder, m.joint, m.fused);
    // The end comes first, so the 0 in the next frame is never reached and the single call below
    // proves it. The end itself is not stored as last token and its state is not kept.
    const auto first = decoder.decodeWithEOU(encoderOutput({{eou}, {0}}), 0, 0, std::nullopt);
    EXPECT_TRUE(first.eouDetected);
    EXPECT_TRUE(first.tokenIds.empty());
    EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
    EXPECT_TRUE(allEqual(decoder.hState(), 0.0));
    EXPECT_EQ(calls("decoder_joint_decision_fused.mlmodelc"), 1) << "the rest of the chunk is not decoded";

    // Frame 1 emits 1 and then the end, so both tokens so far are returned, frame 2 is skipped and
    // the last token is 1.
    const auto second = decoder.decodeWithEOU(encoderOutput({{0}, {1, eou}, {2}}), 0, 0, std::nullopt);
    EXPECT_TRUE(second.eouDetected);
    EXPECT_EQ(second.tokenIds, (Ids{0, 1})) << "tokens before the end come with it";
    EXPECT_EQ(second.tokenFrames, (Ids{0, 1}));
    EXPECT_EQ(decoder.lastToken(), 1);
}

TEST_F(RnntDecoderTest, OnlyTheLastStepOfAPredictionOutputIsUsed) {
    // The prediction network now returns three steps instead of one. Reading any but the last
    // would change the tokens, so the usual script has to give the usual result.
    const auto m = models({.decoderSteps = 3, .withFusedModel = false});
    RnntDecoder decoder(m.decoder, m.joint);
    const auto result = decoder.decodeWithEOU(encoderOutput(script), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, scriptIds);
    EXPECT_EQ(result.tokenFrames, scriptFrames);
}

TEST_F(RnntDecoderTest, EncoderOutputsItCannotReadAreRefused) {
    const auto m = models();
    RnntDecoder decoder(m.decoder, m.joint);
    // Leaves 5 as the last token, a value to compare with after the refused calls.
    decoder.decodeWithEOU(encoderOutput({{5}}), 0, 0, std::nullopt);

    const auto half = MLMultiArray::makeCopy(*encoderOutput(script), MLMultiArrayDataType::float16);
    RnntDecoder widened(m.decoder, m.joint);
    EXPECT_EQ(widened.decodeWithEOU(half, 0, 0, std::nullopt).tokenIds, scriptIds) << "16-bit floats are widened";

    const auto integers = MLMultiArray::makeCopy(*encoderOutput({{1}}), MLMultiArrayDataType::int32);
    // Integers are refused rather than converted, unlike 16-bit floats, and the message names the
    // type found.
    EXPECT_THAT([&] { decoder.decodeWithEOU(integers, 0, 0, std::nullopt); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("Int32"))));
    const auto flat = MLMultiArray::make({width, 2}, MLMultiArrayDataType::float32);
    EXPECT_THAT([&] { decoder.decodeWithEOU(flat, 0, 0, std::nullopt); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("fewer than three dimensions"))));
    EXPECT_EQ(decoder.lastToken(), 5) << "a refused output changes nothing";
    // A missing decoder model is refused on construction, before there is anything to decode.
    EXPECT_THAT([&] { RnntDecoder missing(nullptr, m.joint); }, ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
}

TEST_F(RnntDecoderTest, AMissingTokenIdIsNamed) {
    const auto m = models({.jointWithoutTokenId = true});
    // Both paths read the token id from a model output, so each has to report its absence by name
    // and leave the last token as it was.
    for (const bool fused : {false, true}) {
        RnntDecoder decoder(m.decoder, m.joint, fused ? m.fused : nullptr);
        EXPECT_THAT([&] { decoder.decodeWithEOU(encoderOutput({{0}}), 0, 0, std::nullopt); },
                    ThrowsKind<RnntDecoderError>(RnntDecoderError::Kind::missingOutput,
                                                 ErrorProperty(&RnntDecoderError::outputName, "token_id"),
                                                 WhatIs("RNNT decoder missing expected output: token_id")))
            << (fused ? "fused" : "reference");
        EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
    }
}

}  // namespace
}  // namespace sonwright
