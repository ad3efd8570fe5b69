// The greedy transducer loop over one chunk, on the tiny models' vocabulary ("▁w0" … "▁w4",
// tags 5 "de", 6 "fr", 7 "en-US", blank 8) with step models that follow one small decoding
// rule, so that every path must give the same tokens:
//   a frame whose value is the blank decodes to blank at once;
//   a frame whose value is 99 never yields blank: it answers (fed + 1) mod 5;
//   any other frame value v emits v once (while the fed token is not v), then blank.
// Every emitted step adds 1 to every element of the prediction network's state.
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "MultilingualManagerInspection.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/FunctionModel.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNemotronMultilingualBundles.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Dictionary = coreml::MLDictionaryFeatureProvider::Dictionary;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using testsupport::arrayFeature;
using testsupport::arrayOf;
using testsupport::valuesOf;
using Manager = StreamingNemotronMultilingualAsrManager;
using testing_inspection::fieldsOf;

constexpr std::int64_t blank = 8;
constexpr std::int64_t width = 9;  // logits: five words, three tags, the blank
constexpr std::int64_t encoderDim = 6;
constexpr std::int64_t projection = 640;
// Lies above the whole vocabulary, so it cannot be mistaken for a frame that asks for a token.
constexpr double neverBlank = 99;

// With the frame value 2 and the blank fed, the answer is 2; fed 2, it is the blank and the frame
// ends. A frame value of 8 gives the blank whatever was fed, because both branches return 8. For
// 99 the answers stay within 0 to 4: fed 2 gives 3, fed 4 gives 0.
std::int64_t ruleToken(double frame, std::int64_t fed) {
    if (frame == neverBlank) return (fed + 1) % 5;
    const auto wanted = static_cast<std::int64_t>(frame);
    return wanted == fed ? blank : wanted;
}

// One element is enough, since the frame inputs and the decoder output built here hold the same
// value throughout.
double first(const coreml::MLFeatureProvider& inputs, const std::string& name) {
    return valuesOf(*inputs.multiArray(name)).at(0);
}

// Builds a new array and leaves the input state as it was. The step models call this on every run,
// also when they answer blank, so a state equal to the number of emitted tokens shows that the
// loop threw away the state of its blank steps.
std::shared_ptr<MLMultiArray> plusOne(const coreml::MLFeatureProvider& inputs, const std::string& name) {
    const auto array = inputs.multiArray(name);
    std::vector<double> values = valuesOf(*array);
    for (auto& value : values) value += 1;
    return arrayOf(array->shape(), values);
}

// One clear maximum, 5 against -1, so the argmax does not depend on how ties are broken. A token
// outside the nine entries makes at() throw.
std::shared_ptr<MLMultiArray> oneHotLogits(std::int64_t token) {
    std::vector<double> values(width, -1.0);
    values.at(token) = 5.0;
    return arrayOf({1, 1, 1, width}, values);
}

// One step model: it counts its calls and leaves `dropped` out of its outputs when the token
// fed to it is 2.
struct StepModel {
    std::shared_ptr<coreml::MLModel> model;
    // Shared, not a plain number: the model's function holds the same counter, and so does any
    // copy of this struct, so a test can read the calls from whichever copy it kept.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
};

// The five shapes of a decoding step: b3 and b1 both answer logits, b3 from "encoder_proj" and b1
// from "encoder"; b2 answers a finished "token_id"; decoder and joint split the step in two, and
// only the joint has no state.
enum class Kind { b3, b2, b1, decoder, joint };

// The description goes on listing all outputs even when one is dropped, so the model looks
// complete when installed and the loss appears only while decoding.
StepModel makeStep(Kind kind, std::string dropped = {}) {
    StepModel step;
    coreml::MLModelDescription description;
    const auto state = std::vector<coreml::MLFeatureDescription>{arrayFeature("h_out", {2, 1, 4}),
                                                                 arrayFeature("c_out", {2, 1, 4})};
    switch (kind) {
        case Kind::b2: description.outputs = {arrayFeature("token_id", {1}, MLMultiArrayDataType::int32)}; break;
        case Kind::decoder: description.outputs = {arrayFeature("decoder_out", {1, projection, 1})}; break;
        default: description.outputs = {arrayFeature("logits", {1, 1, 1, width})}; break;
    }
    if (kind != Kind::joint) description.outputs.insert(description.outputs.end(), state.begin(), state.end());
    step.model = testsupport::makeFunctionModel(
        description, [kind, dropped, calls = step.calls](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            ++*calls;
            Dictionary out;
            double frame = 0;
            if (kind != Kind::decoder) frame = first(in, kind == Kind::b3 ? "encoder_proj" : "encoder");
            if (kind != Kind::joint) {
                out["h_out"] = plusOne(in, "h_in");
                out["c_out"] = plusOne(in, "c_in");
            }
            // The joint has no "token" input. It gets the fed token back from "decoder", because
            // the decoder model below fills its whole output with that token, and so the pair can
            // follow the same rule as the fused models.
            const auto fed = static_cast<std::int64_t>(first(in, kind == Kind::joint ? "decoder" : "token"));
            const std::int64_t token = ruleToken(frame, fed);
            switch (kind) {
                case Kind::b2:
                    out["token_id"] = arrayOf({1}, {static_cast<double>(token)}, MLMultiArrayDataType::int32);
                    break;
                case Kind::decoder:
                    out["decoder_out"] = arrayOf({1, projection, 1}, std::vector<double>(projection, fed));
                    break;
                default: out["logits"] = oneHotLogits(token); break;
            }
            // Waiting for a fed 2 lets the first step, which is fed the blank, succeed; the loss
            // then hits a chunk that has already emitted something.
            if (fed == 2) out.erase(dropped);
            return out;
        });
    return step;
}

// The chunk's "encoded" [1, encoderDim, T] and "encoder_proj" [1, T, 640], every element of
// frame t the value frames[t].
std::shared_ptr<MLMultiArray> encodedOf(const std::vector<double>& frames, MLMultiArrayDataType type) {
    // Time is the last and fastest dimension here, so the whole frame list is repeated once per
    // encoder dimension: {2, 3} becomes 2, 3, 2, 3 and so on, six times.
    std::vector<double> values;
    for (std::int64_t d = 0; d < encoderDim; ++d) values.insert(values.end(), frames.begin(), frames.end());
    return arrayOf({1, encoderDim, static_cast<std::int64_t>(frames.size())}, values, type);
}

std::shared_ptr<MLMultiArray> projectionOf(const std::vector<double>& frames, MLMultiArrayDataType type,
                                           std::int64_t width = projection) {
    // Here the frame dimension comes before the features, so each value is repeated width times in
    // a row: {2, 3} becomes 640 twos, then 640 threes. The parameter hides the logits width of the
    // same name.
    std::vector<double> values;
    for (const double frame : frames) values.insert(values.end(), width, frame);
    return arrayOf({1, static_cast<std::int64_t>(frames.size()), width}, values, type);
}

class NemotronMultilingualGreedyDecodeTest : public ::testing::Test {
protected:
    // The folder is written once per test; fresh() can then load it again for each case of a
    // table.
    void SetUp() override {
        testsupport::TinyNemotronMultilingualOptions options;
        options.stepModels = {"decoder", "joint"};
        testsupport::TinyNemotronMultilingualBundles::write(directory_.path(), options);
        fresh();
    }

    // A recogniser loaded from the tiny folder, with no step model left.
    void fresh() {
        // Replaces the manager, so a reference from fieldsOf taken before this call dangles. Tests
        // therefore fetch their fields after calling it.
        manager_ = std::make_unique<Manager>();
        manager_->loadModels(directory_.path());
        auto& m = fieldsOf(*manager_).models;
        // The folder brings a bare pair, which would itself be a path. With both removed, a chunk
        // can be decoded only by the models a test installs.
        m.decoder = m.joint = nullptr;
    }

    // Installs `model` in the field of `kind`, with output backings as loading makes them
    // (the runtime itself refuses a backed output that a model does not give).
    void install(Kind kind, const StepModel& step, bool backings = true) {
        static const std::map<Kind, NemotronStepModel> fields{{Kind::b3, NemotronStepModel::decoderJointNoEncProj},
                                                              {Kind::b2, NemotronStepModel::decoderJointArgmax},
                                                              {Kind::b1, NemotronStepModel::decoderJoint},
                                                              {Kind::decoder, NemotronStepModel::decoder},
                                                              {Kind::joint, NemotronStepModel::joint}};
        NemotronMultilingualManagerAccess::installStepModel(*manager_, fields.at(kind), step.model, backings);
    }

    NemotronDecodeWorkingState decode(const std::vector<double>& frames, bool withProjection = true,
                                      MLMultiArrayDataType type = MLMultiArrayDataType::float32,
                                      std::int64_t projectionWidth = projection) {
        // The loop works on this state, taken from the stream, and the caller gets it back.
        // Nothing here stores it in the stream, so stream.lastToken and hState still show the
        // values from before the chunk.
        auto state = NemotronDecodeWorkingState::from(fieldsOf(*manager_).stream);
        const auto encoded = encodedOf(frames, type);
        const auto projected = projectionOf(frames, type, projectionWidth);
        // A null projection stands for an encoder without the "encoder_proj" output, which rules
        // out the b3 step.
        const MLMultiArray* given = withProjection ? projected.get() : nullptr;
        NemotronMultilingualManagerAccess::runGreedyDecode(*manager_, *encoded, given, state);
        return state;
    }

    testsupport::ScopedEnvironment environment_;
    testsupport::TemporaryDirectory directory_;
    std::unique_ptr<Manager> manager_;
};

TEST_F(NemotronMultilingualGreedyDecodeTest, EveryPathDecodesTheSameTokensTimingsAndState) {
    struct Case {
        const char* name;
        std::vector<Kind> models;
        std::optional<std::string> disablePrealloc;
        bool dropBuffers;
        int callsPerStep;
        MLMultiArrayDataType type = MLMultiArrayDataType::float32;
    };
    const std::vector<Case> cases{
        {"B3+B1", {Kind::b3}, std::nullopt, false, 1},
        {"B2", {Kind::b2}, std::nullopt, false, 1},
        {"B1", {Kind::b1}, std::nullopt, false, 1},
        {"bare pair", {Kind::decoder, Kind::joint}, std::nullopt, false, 2},
        {"B1, token buffers bypassed", {Kind::b1}, "", false, 1},
        {"B3+B1 without buffers", {Kind::b3}, std::nullopt, true, 1},
        {"bare pair without buffers", {Kind::decoder, Kind::joint}, std::nullopt, true, 2},
        {"B3+B1 from 16-bit arrays", {Kind::b3}, std::nullopt, false, 1, MLMultiArrayDataType::float16},
        {"B3+B1 from 16-bit arrays without buffers", {Kind::b3}, std::nullopt, true, 1, MLMultiArrayDataType::float16},
        {"bare pair from 16-bit arrays", {Kind::decoder, Kind::joint}, std::nullopt, false, 2,
         MLMultiArrayDataType::float16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto& f = fieldsOf(*manager_);
        // A base other than 0 shows whether the times count from the stream's start: chunk frame 0
        // must give 10 * 0.08 = 0.8 s.
        f.absoluteFrameBase = 10;
        if (c.dropBuffers) {
            // Without these buffers the loop has to make its step inputs another way, and the
            // result must not change.
            auto& m = f.models;
            m.encoderStepBuf = m.encoderProjStepBuf = m.tokenInputBuf = m.tokenLenBuf = nullptr;
        }
        std::map<std::string, std::string> variables;
        // nullopt leaves the variable unset, while a given string sets it whatever its text. It
        // has to be set before decode runs below.
        if (c.disablePrealloc) variables["SONWRIGHT_DISABLE_TOKEN_PREALLOC"] = *c.disablePrealloc;
        testsupport::ScopedEnvironment environment(variables);
        int calls = 0;
        std::vector<StepModel> steps;
        for (const Kind kind : c.models) {
            steps.push_back(makeStep(kind));
            install(kind, steps.back());
        }

        // 2, a blank frame, a frame that never yields blank, then the tags "de" and "fr".
        const auto state = decode({2, blank, neverBlank, 5, 6}, true, c.type);

        // The trace: frame 0 emits 2, the blank frame nothing. Frame 2 goes on from the fed 2 with
        // 3, 4, 0, 1, 2, 3, 4, 0, 1, 2 and is cut off after ten tokens, the limit that keeps a
        // frame without a blank from running for ever. The last two frames emit 5 and 6, which
        // makes 13.
        const std::vector<std::int64_t> ids{2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 5, 6};
        EXPECT_THAT(state.newTokens, ElementsAreArray(ids));
        EXPECT_THAT(f.accumulatedTokenIds, ElementsAreArray(ids));
        EXPECT_EQ(state.currentToken, 6);
        // The state moved once per emitted token, never on a blank.
        EXPECT_THAT(valuesOf(*state.currentH), testing::Each(13.0));
        EXPECT_THAT(valuesOf(*state.currentC), testing::Each(13.0));
        // The first tag wins: "fr" follows one frame later and does not replace it.
        EXPECT_EQ(f.firstDetectedLanguage, "de");
        // Two steps at frames 0, 3 and 4, one at the blank frame, ten at the busy frame.
        for (const auto& step : steps) calls += *step.calls;
        // 2 + 1 + 10 + 2 + 2 = 17 steps. The busy frame has no blank step, since the limit ends
        // it. The bare pair runs two models a step and so needs 34 calls.
        EXPECT_EQ(calls, 17 * c.callsPerStep);
        // The tags are untimed; the eleven words sit on frames 10 and 12 of the stream.
        ASSERT_EQ(f.accumulatedTokenTimings.size(), 11u);
        EXPECT_EQ(f.accumulatedTokenTimings[0].tokenId, 2);
        EXPECT_DOUBLE_EQ(f.accumulatedTokenTimings[0].startTime, 0.8);
        for (std::size_t i = 1; i < 11; ++i) {
            EXPECT_EQ(f.accumulatedTokenTimings[i].tokenId, ids[i]);
            EXPECT_DOUBLE_EQ(f.accumulatedTokenTimings[i].startTime, 12 * 0.08);
            EXPECT_DOUBLE_EQ(f.accumulatedTokenTimings[i].endTime, 13 * 0.08);
        }
        // The loop never writes the stream's own state back.
        EXPECT_EQ(f.stream.lastToken, blank);
        EXPECT_THAT(valuesOf(*f.stream.hState), testing::Each(0.0));
    }
}

TEST_F(NemotronMultilingualGreedyDecodeTest, ThePathIsChosenAtEveryStepFromTheLoadedModelsAndTheBias) {
    // The three models serve all the cases, so their counters are set back to zero before each
    // decode.
    const auto b3 = makeStep(Kind::b3), b2 = makeStep(Kind::b2), b1 = makeStep(Kind::b1);
    const auto biasFor = [] {
        return NemotronVocabularyBias::make({CustomVocabularyTerm("abc", 3.0f)}, {{1, "▁abc"}}, 3.0f);
    };
    struct Case {
        const char* name;
        std::vector<std::pair<Kind, const StepModel*>> models;
        bool withProjection;
        bool withBias;
        const StepModel* used;
    };
    // The order of choice: b3 wins if it has a projection to read. Without one, b2 goes before b1,
    // except that a bias turns this round, because b2 gives a finished token and leaves no logits
    // to be biased. With b2 alone the bias is passed over rather than the chunk refused.
    const std::vector<Case> cases{
        {"B3 beside B2 with a projection", {{Kind::b3, &b3}, {Kind::b2, &b2}}, true, false, &b3},
        {"B3 beside B2 without one", {{Kind::b3, &b3}, {Kind::b2, &b2}}, false, false, &b2},
        {"B2 beside B1", {{Kind::b2, &b2}, {Kind::b1, &b1}}, false, false, &b2},
        {"B2 beside B1 with a bias", {{Kind::b2, &b2}, {Kind::b1, &b1}}, false, true, &b1},
        {"B2 alone with a bias", {{Kind::b2, &b2}}, false, true, &b2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        for (const auto& [kind, step] : c.models) install(kind, *step);
        if (c.withBias) fieldsOf(*manager_).vocabularyBias = biasFor();
        for (const auto* step : {&b3, &b2, &b1}) *step->calls = 0;

        const auto state = decode({3}, c.withProjection);

        EXPECT_THAT(state.newTokens, ElementsAre(3));
        // Two calls are one emitting 3 and one giving the blank. As the sum over all three models
        // is also 2, the other loaded model was not tried, not even for a single step.
        EXPECT_EQ(*c.used->calls, 2);
        EXPECT_EQ(*b3.calls + *b2.calls + *b1.calls, 2);
    }
}

TEST_F(NemotronMultilingualGreedyDecodeTest, AMissingOutputNamesItsStepAndKeepsWhatWasEmitted) {
    struct Case {
        std::vector<std::pair<Kind, std::string>> models;  // a model and the output it drops
        const char* text;
    };
    // Each way of stepping has its own message, and losing a state output counts the same as
    // losing the token or the logits. In the bare pair the message names the half that failed.
    const std::vector<Case> cases{
        {{{Kind::b3, "logits"}}, "B3+B1 fused decoder_joint_noencproj failed"},
        {{{Kind::b3, "c_out"}}, "B3+B1 fused decoder_joint_noencproj failed"},
        {{{Kind::b2, "token_id"}}, "Triple-fused decoder_joint_argmax failed"},
        {{{Kind::b2, "h_out"}}, "Triple-fused decoder_joint_argmax failed"},
        {{{Kind::b1, "logits"}}, "Fused decoder_joint failed"},
        {{{Kind::decoder, "decoder_out"}, {Kind::joint, ""}}, "Decoder failed"},
        {{{Kind::decoder, ""}, {Kind::joint, "logits"}}, "Joint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fresh();
        for (const auto& [kind, dropped] : c.models) install(kind, makeStep(kind, dropped), false);
        auto& f = fieldsOf(*manager_);

        // The first step emits 2; the second, fed 2, loses the output.
        EXPECT_THAT([&] { decode({2, 3}); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr(c.text))));
        // The loop adds a token to the manager's list as soon as it is emitted, so the 2 outlives
        // the error. The working state is lost with the exception, and the stream keeps its old
        // last token.
        EXPECT_THAT(f.accumulatedTokenIds, ElementsAre(2));
        EXPECT_EQ(f.stream.lastToken, blank);
    }
}

TEST_F(NemotronMultilingualGreedyDecodeTest, WithoutAPathOnlyAChunkWithoutFramesCompletes) {
    auto& f = fieldsOf(*manager_);
    // With T = 0 no step is taken, so the lack of a path goes unnoticed and the state comes back
    // as it went in. A single frame is enough to raise the error below.
    const auto empty = decode({});
    EXPECT_TRUE(empty.newTokens.empty());
    EXPECT_EQ(empty.currentToken, blank);
    EXPECT_THAT([&] { decode({2}); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     WhatIs(HasSubstr("No decode path: need a fused decoder_joint (B1/B3/B2) or "
                                                      "bare decoder+joint"))));
    EXPECT_TRUE(f.accumulatedTokenIds.empty());
}

TEST_F(NemotronMultilingualGreedyDecodeTest, AProjectionThatDoesNotFitTheFusedStepIsRefusedBeforeAnyModelRuns) {
    const auto b3 = makeStep(Kind::b3);
    install(Kind::b3, b3);
    // A width of 600 instead of 640 would make each step read at wrong offsets. The whole shape is
    // therefore compared once before the loop, with the 2 in the message being the chunk's frame
    // count, and the call counter stays at 0.
    EXPECT_THAT([&] { decode({2, 3}, true, MLMultiArrayDataType::float32, 600); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     WhatIs(HasSubstr("encoder_proj must be [1, 2, 640], not [1, 2, 600]"))));
    EXPECT_EQ(*b3.calls, 0);
    EXPECT_TRUE(fieldsOf(*manager_).accumulatedTokenIds.empty());
}

}  // namespace
}  // namespace sonwright
