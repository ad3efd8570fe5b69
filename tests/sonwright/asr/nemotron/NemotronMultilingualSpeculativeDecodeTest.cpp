// Both decode operations of the multilingual recogniser (the greedy loop and the speculative
// windows) on tiny step models in the real format that follow one decoding rule (see
// TinyNemotronStepModels.hpp), so that every path and every combination of step models must
// give the same tokens, timings and state. The vocabulary is the tiny folder's: "▁w0" … "▁w4",
// the tags 5 "de", 6 "fr", 7 "en-US", the blank 8.
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "MultilingualManagerInspection.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/FunctionModel.hpp"
#include "support/PredictionRecorder.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/StderrCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNemotronMultilingualBundles.hpp"
#include "support/TinyNemotronStepModels.hpp"

namespace sonwright::step_paths_test {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::TinyNemotronStepModels;
using testsupport::WhatIs;
using testsupport::valuesOf;
using Manager = StreamingNemotronMultilingualAsrManager;
using Access = NemotronMultilingualManagerAccess;
using Frame = TinyNemotronStepModels::Frame;
using Step = NemotronStepModel;
using testing_inspection::fieldsOf;

// Sits one past the last vocabulary id, so a score row has nine entries, ids 0 to 7 and then the
// blank. It is also the token a fresh stream holds, which the tests use to check that the stream's
// own state was left alone.
constexpr std::int64_t blank = 8;
// A non-zero base makes the timing checks notice when the chunk's offset is not added: frame 2
// must start at (10 + 2) * 0.08 = 0.96 seconds, not at 0.16.
constexpr std::int64_t frameBase = 10;

// Serves twice: it gives the file stem of a step model and it is the list of kinds that loaded()
// clears. A kind left out here would stay installed from the folder and could be picked over the
// path under test, and asking loaded() for it would throw from at().
const std::map<Step, std::string> stems{{Step::decoder, "decoder"},
                                        {Step::joint, "joint"},
                                        {Step::decoderJoint, "decoder_joint"},
                                        {Step::decoderJointArgmax, "decoder_joint_argmax"},
                                        {Step::decoderJointNoEncProj, "decoder_joint_noencproj"},
                                        {Step::jointNoEncProjBatched, "joint_noencproj_batched"}};

// Predictions per bundle name.
std::map<std::string, std::int64_t> callsOf(const testsupport::PredictionRecorder& recorder) {
    // A name that was not called has no entry, so callers read the map with operator[] to get 0
    // for it.
    std::map<std::string, std::int64_t> calls;
    for (const auto& name : recorder.bundleNames()) ++calls[name];
    return calls;
}

// Which operation decodes a chunk.
enum class Decode { greedy, speculative };

// Writes one model folder per test and hands out fresh recognisers from it. A test picks its
// decode path through the list of step models it gives to loaded(), runs decode(), then checks
// both the returned working state and the fields of the recogniser, since emitted tokens land in
// both.
class NemotronMultilingualStepPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::TinyNemotronMultilingualOptions folder;
        // The folder is asked for no step models of its own; the ones with the shared decoding
        // rule are written into it just below.
        folder.stepModels = {};
        // The folder and the step models must agree on the encoder width, or the arrays built for
        // one would not fit the other.
        folder.encoderDim = testsupport::TinyNemotronStepOptions{}.encoderDim;
        testsupport::TinyNemotronMultilingualBundles::write(directory_.path(), folder);
        TinyNemotronStepModels::write(directory_.path());
        testsupport::TinyNemotronStepOptions half;
        half.halfLogits = true;
        // The variant is a subfolder that holds step models alone, so loaded() still loads the
        // recogniser from the main folder and takes just the step models from here.
        TinyNemotronStepModels::write(directory_.path() / "half", half);
    }

    // A recogniser loaded from the folder (which gives it the decoder, the joint, B2 and the
    // batched joint), its step models then replaced by `models` from `variant` ("" for the
    // folder itself) and its frame base set.
    std::unique_ptr<Manager> loaded(const std::vector<Step>& models, const std::string& variant = "") {
        auto manager = std::make_unique<Manager>();
        manager->loadModels(directory_.path());
        // Clearing comes first because a leftover model could be chosen before the requested one,
        // and a case would then pass without running its path.
        for (const auto& [step, stem] : stems) Access::installStepModel(*manager, step, nullptr);
        for (const Step step : models) {
            // The variant applies to the whole list of step models, so a variant folder needs a
            // bundle for each step that is asked for.
            const auto folder = variant.empty() ? directory_.path() : directory_.path() / variant;
            Access::installStepModel(*manager, step, coreml::MLModel::load(folder / (stems.at(step) + ".mlmodelc")));
        }
        fieldsOf(*manager).absoluteFrameBase = frameBase;
        return manager;
    }

    // Writes the step models with `output` of `stem` left out into a folder of their own.
    std::string brokenVariant(const std::string& stem, const std::string& output) {
        // Returns the folder's name rather than its path, because loaded() takes a variant
        // relative to the main folder. Leaving "h_out" out of "decoder" gives
        // "without-decoder-h_out", so different pairs do not overwrite one another.
        testsupport::TinyNemotronStepOptions options;
        options.withoutOutput[stem] = output;
        const std::string name = "without-" + stem + "-" + output;
        TinyNemotronStepModels::write(directory_.path() / name, options);
        return name;
    }

    // Runs one operation over the frames on a working state taken from the stream. The greedy loop
    // takes the projection as a pointer, the windows take it by reference and are told the frame
    // count. When the operation throws, the working state is lost with the call, and a test can
    // then examine just what the recogniser itself recorded.
    static NemotronDecodeWorkingState decode(Manager& manager, Decode how, const std::vector<Frame>& frames,
                                             MLMultiArrayDataType type = MLMultiArrayDataType::float32,
                                             std::int64_t width = 640) {
        auto state = NemotronDecodeWorkingState::from(fieldsOf(manager).stream);
        const auto encoded = TinyNemotronStepModels::encoded(frames, type);
        const auto projection = TinyNemotronStepModels::projection(frames, type, width);
        if (how == Decode::greedy) {
            Access::runGreedyDecode(manager, *encoded, projection.get(), state);
        } else {
            Access::runSpeculativeDecode(manager, *encoded, *projection, static_cast<std::int64_t>(frames.size()),
                                         state);
        }
        return state;
    }

    testsupport::ScopedEnvironment environment_;
    // Must outlive the calls to loaded(), which reads the bundles again for each case.
    testsupport::TemporaryDirectory directory_;
};

const Frame silence = TinyNemotronStepModels::silence();
const Frame busy = TinyNemotronStepModels::busy();
Frame word(std::int64_t token) { return TinyNemotronStepModels::word(token); }

TEST_F(NemotronMultilingualStepPathsTest, EveryPathDecodesTheChunkToTheSameTokensTimingsAndState) {
    // The defaults describe a 32-bit run from the main folder with the step buffers in place, so a
    // case spells out just what differs.
    struct Case {
        const char* name;
        Decode how;
        std::vector<Step> models;
        std::string variant = "";
        MLMultiArrayDataType type = MLMultiArrayDataType::float32;
        bool dropBuffers = false;
    };
    const std::vector<Step> bare{Step::decoder, Step::joint};
    // The windows need the decoder and the batched joint; the third model is the one that drains
    // the hit frame. With Step::joint as the drain, the decoder already in the list completes the
    // bare pair.
    const auto batched = [&](Step drain) { return std::vector<Step>{Step::decoder, Step::jointNoEncProjBatched, drain}; };
    const auto half = MLMultiArrayDataType::float16;
    const std::vector<Case> cases{
        {"greedy B3+B1", Decode::greedy, {Step::decoderJointNoEncProj}},
        {"greedy B2", Decode::greedy, {Step::decoderJointArgmax}},
        {"greedy B1", Decode::greedy, {Step::decoderJoint}},
        {"greedy bare pair", Decode::greedy, bare},
        {"greedy B3 beside B2", Decode::greedy, {Step::decoderJointNoEncProj, Step::decoderJointArgmax}},
        {"speculative, B3+B1 drains", Decode::speculative, batched(Step::decoderJointNoEncProj)},
        {"speculative, B2 drains", Decode::speculative, batched(Step::decoderJointArgmax)},
        {"speculative, B1 drains", Decode::speculative, batched(Step::decoderJoint)},
        {"speculative, the bare pair drains", Decode::speculative, batched(Step::joint)},
        {"speculative without step buffers", Decode::speculative, batched(Step::decoderJointNoEncProj), "",
         MLMultiArrayDataType::float32, true},
        {"greedy B1, 16-bit logits and frames", Decode::greedy, {Step::decoderJoint}, "half", half},
        {"greedy bare pair, 16-bit logits and frames", Decode::greedy, bare, "half", half},
        {"speculative, 16-bit logits and frames", Decode::speculative, batched(Step::decoderJointNoEncProj), "half",
         half},
        {"speculative, 16-bit, the bare pair drains without buffers", Decode::speculative, batched(Step::joint), "half",
         half, true},
    };
    // The tag "de", silence, the word 2, two silent frames, a frame that never yields the blank,
    // silence, the word 3 twice (the second time it is the fed token, so blank), "fr", silence,
    // the word 4.
    const std::vector<Frame> frames{word(5), silence, word(2), silence, silence, busy,    silence,
                                    silence, silence, word(3), word(3), word(6), silence, word(4)};
    // The busy frame gives ten tokens, 0 and 1 in turn, before decoding moves on. In the
    // speculative cases the window's own token counts towards these ten, so the drain may add
    // nine. The word 3 stands once, because on frame 10 it equals the fed token and gives the
    // blank.
    const std::vector<std::int64_t> ids{5, 2, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 3, 6, 4};
    // Thirteen entries for fifteen ids, since the tags 5 and 6 get no timing: frame 2 for the word
    // 2, frame 5 ten times for the busy frame, frame 9 for the word 3 and frame 13 for the word 4.
    const std::vector<std::int64_t> timedFrames{2, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 9, 13};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto manager = loaded(c.models, c.variant);
        auto& f = fieldsOf(*manager);
        if (c.dropBuffers) {
            auto& m = f.models;
            // Without these arrays the decode has to manage with others of its own, and the result
            // must not change.
            m.encoderStepBuf = m.encoderProjStepBuf = m.tokenInputBuf = m.tokenLenBuf = nullptr;
        }

        const auto state = decode(*manager, c.how, frames, c.type);

        EXPECT_THAT(state.newTokens, ElementsAreArray(ids));
        EXPECT_THAT(f.accumulatedTokenIds, ElementsAreArray(ids));
        // The token to feed next is the last one emitted, not the blank that ended its frame.
        EXPECT_EQ(state.currentToken, 4);
        // The state moved once per emitted token.
        EXPECT_THAT(valuesOf(*state.currentH), testing::Each(15.0));
        // Fifteen is the number of ids above, with the tags and the busy frame's ten counted in. A
        // higher value would mean that a step which yielded the blank had also moved the state.
        EXPECT_THAT(valuesOf(*state.currentC), testing::Each(15.0));
        // The first tag sets the language, untimed; the words sit on their frames.
        EXPECT_EQ(f.firstDetectedLanguage, "de");
        // An assertion rather than an expectation, because the loop below indexes the timings and
        // would run past the end of a shorter list.
        ASSERT_EQ(f.accumulatedTokenTimings.size(), timedFrames.size());
        for (std::size_t i = 0; i < timedFrames.size(); ++i) {
            EXPECT_DOUBLE_EQ(f.accumulatedTokenTimings[i].startTime, static_cast<double>(frameBase + timedFrames[i]) * 0.08);
        }
        // The first timing belongs to the second id, as the tag before it has none. The piece
        // keeps its word marker, as it stands in the vocabulary.
        EXPECT_EQ(f.accumulatedTokenTimings.front().token, "\u2581w2");
        const auto& statistics = f.statistics;
        if (c.how == Decode::speculative) {
            // Windows at frames 0, 1, 3, 6, 10 and 12, each with a hit.
            EXPECT_EQ(statistics.specWindowsTotal, 6);
            // A window covers up to four frames, and the next one starts right after the frame
            // that was hit. Frames 0, 2, 5, 9, 11 and 13 are the hits, so the starts are 0, 1, 3,
            // 6, 10 and 12. In the window at frame 10, the repeated word 3 on row 0 reads as blank
            // and the tag on row 1 is the hit.
            EXPECT_EQ(statistics.specWindowsHitNonBlank, 6);
            EXPECT_EQ(statistics.specWindowsAllBlank, 0);
        } else {
            // The counters belong to the windows; the greedy loop leaves them at zero.
            EXPECT_EQ(statistics.specWindowsTotal, 0);
        }
        // Neither operation writes the stream's own state back.
        EXPECT_EQ(f.stream.lastToken, blank);
    }
}

TEST_F(NemotronMultilingualStepPathsTest, BlankWindowsArePassedOverWholeAndAHitRestartsAfterItsFrame) {
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::vector<std::int64_t> ids;
        std::vector<double> startFrames;
        std::int64_t windows, allBlank;
        std::int64_t decoderCalls;  // one per window, plus none from the drain (B1 drains)
    };
    // A word right after each hit shows where the next window starts.
    std::vector<Frame> hitAtNine(14, silence);
    // Frames 0 to 3 and 4 to 7 are blank windows, then frame 9 is hit from the window at 8.
    // Restarting at 12 instead of 10 would lose the word 3.
    hitAtNine[9] = word(2), hitAtNine[10] = word(3);
    std::vector<Frame> hitOnLastRow(6, silence);
    // Here the hit is on row 3 of the first window, so the restart after the hit and the plain
    // step of four both lead to frame 4.
    hitOnLastRow[3] = word(2), hitOnLastRow[4] = word(3);
    const std::vector<Case> cases{
        {"no frames", {}, {}, {}, 0, 0, 0},
        // Frames 0–3, then frame 4 with three zero rows; the same inputs twice.
        {"five silent frames", std::vector<Frame>(5, silence), {}, {}, 2, 2, 2},
        // Row 1 of the window at frames 8–11: frame 8 leaves no trace; the next windows cover
        // frames 10–13 (a hit on row 0) and 11–13.
        {"a hit on row 1 of frames 8 to 11", hitAtNine, {2, 3}, {9, 10}, 5, 3, 5},
        // Frames 0–3, then 4–5 (a hit on row 0), then 5.
        {"a hit on the last row", hitOnLastRow, {2, 3}, {3, 4}, 3, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto manager = loaded({Step::decoder, Step::jointNoEncProjBatched, Step::decoderJoint});
        auto& f = fieldsOf(*manager);
        // Keeps handles to the stream's arrays from before the run, to compare identity and not
        // just values later on.
        const auto before = NemotronDecodeWorkingState::from(f.stream);

        // Created after the recogniser is loaded and its models are swapped, so the counts cover
        // the decode alone.
        const testsupport::PredictionRecorder recorder;
        const auto state = decode(*manager, Decode::speculative, c.frames);
        auto calls = callsOf(recorder);

        EXPECT_THAT(state.newTokens, ElementsAreArray(c.ids));
        std::vector<double> starts;
        // Undoes the timing formula: a start of 1.52 seconds gives 19, less the base 10 is frame
        // 9. The division is not exact in floating point, hence the tolerance in the comparison.
        for (const auto& timing : f.accumulatedTokenTimings) starts.push_back(timing.startTime / 0.08 - frameBase);
        EXPECT_THAT(starts, testing::Pointwise(testing::DoubleNear(1e-9), c.startFrames));
        EXPECT_EQ(f.statistics.specWindowsTotal, c.windows);
        EXPECT_EQ(f.statistics.specWindowsAllBlank, c.allBlank);
        EXPECT_EQ(f.statistics.specWindowsHitNonBlank, c.windows - c.allBlank);
        // The decoder runs once for a whole window, with the same token and state for its rows.
        // This holds because the rows before a hit are blank and so change neither.
        EXPECT_EQ(calls["decoder.mlmodelc"], c.decoderCalls);
        EXPECT_EQ(calls["joint_noencproj_batched.mlmodelc"], c.windows);
        // One drain step per hit, which yields the blank.
        EXPECT_EQ(calls["decoder_joint.mlmodelc"], c.windows - c.allBlank);
        // With no hit there is nothing to feed forward, so the state must come through untouched,
        // not merely equal in value. The case with no frames passes here too, with no calls to
        // look at.
        if (c.ids.empty()) {
            // Blank windows keep the very arrays of the state and feed them again.
            for (const auto& call : recorder.calls()) {
                if (call.bundleName == "decoder.mlmodelc") {
                    EXPECT_EQ(call.inputs.at("h_in"), before.currentH);
                }
            }
            EXPECT_EQ(state.currentH, before.currentH);
            EXPECT_EQ(state.currentC, before.currentC);
            EXPECT_EQ(state.currentToken, blank);
        }
    }
}

// Pins down how a window row is reduced to one token. The frames are given as raw scores, indexed
// by token id with the blank last, so the special values can be placed by hand.
TEST_F(NemotronMultilingualStepPathsTest, TheWindowRowTakesTheLowestOfEqualMaximaAndNeverANaN) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Frame frame;
        // Empty means that the row counts as blank, with no token emitted.
        std::optional<std::int64_t> token;
    };
    Frame tie(9, 0.0f), nanFirst(9, 0.0f), allNan(9, nan), allNegativeInfinity(9, -infinity);
    // Ids 1 and 3 share the top score and both beat the blank's 1, so the choice between them is
    // purely the tie rule: the lower id wins.
    tie[1] = tie[3] = 2.0f, tie[8] = 1.0f;
    // Comparisons with a NaN are false, so a search that took entry 0 as its first best would stay
    // there and return 0. The expected 3 shows that the NaN is passed over.
    nanFirst[0] = nan, nanFirst[3] = 2.0f, nanFirst[8] = 1.0f;
    const std::vector<Case> cases{
        {"equal maxima", tie, 1},
        {"a NaN before the maximum", nanFirst, 3},
        {"every score NaN", allNan, std::nullopt},
        {"every score minus infinity", allNegativeInfinity, std::nullopt},
    };
    // Both widths are run because the logits reach the search in a different element type.
    for (const std::string variant : {"", "half"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (variant.empty() ? ", 32-bit logits" : ", 16-bit logits"));
            // No step model to drain with: a hit emits the window's own choice, then the drain
            // finds no path.
            const auto manager = loaded({Step::decoder, Step::jointNoEncProjBatched}, variant);
            auto& f = fieldsOf(*manager);
            if (c.token) {
                EXPECT_THAT([&] { decode(*manager, Decode::speculative, {c.frame}); },
                            ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                                 WhatIs(HasSubstr("No decode path: need a fused decoder_joint "
                                                                  "(B1/B3/B2) or bare decoder+joint"))));
                // The token is recorded on the recogniser before the drain starts, so it can still
                // be read here although the call threw and returned no state.
                EXPECT_THAT(f.accumulatedTokenIds, ElementsAre(*c.token));
                EXPECT_EQ(f.accumulatedTokenTimings.size(), 1u);
                EXPECT_EQ(f.statistics.specWindowsHitNonBlank, 1);
            } else {
                // With no score above minus infinity the row falls back to blank. No drain
                // follows, so the lack of a drain model does not matter and the call returns
                // normally.
                EXPECT_TRUE(decode(*manager, Decode::speculative, {c.frame}).newTokens.empty());
                EXPECT_EQ(f.statistics.specWindowsAllBlank, 1);
            }
        }
    }
}

TEST_F(NemotronMultilingualStepPathsTest, AMissingOutputNamesItsStepAndKeepsWhatWasEmitted) {
    struct Case {
        std::string stem, output;
        Step drain;
        const char* text;
        // False for the two models that run before the window has made its choice, true for those
        // that run in the drain after it.
        bool windowTokenEmitted;
    };
    const std::vector<Case> cases{
        {"decoder", "h_out", Step::decoderJoint, "Speculative decoder failed", false},
        {"joint_noencproj_batched", "logits", Step::decoderJoint, "Speculative joint_noencproj_batched failed", false},
        {"decoder_joint_noencproj", "logits", Step::decoderJointNoEncProj, "Drain B3+B1 failed", true},
        {"decoder_joint_argmax", "token_id", Step::decoderJointArgmax, "Drain B2 failed", true},
        {"decoder_joint", "h_out", Step::decoderJoint, "Drain B1 failed", true},
        {"joint", "logits", Step::joint, "Drain joint failed", true},
        // The same decoder serves the windows and the bare drain: this one loses "h_out" only
        // when fed the word 2, which the drain does.
        {"", "", Step::joint, "Drain decoder failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // For the four drain models the window pair comes from the same broken folder but is
        // complete there, so the window succeeds and the failure falls in the drain.
        const auto manager = loaded({Step::decoder, Step::jointNoEncProjBatched, c.drain},
                                    c.stem.empty() ? "" : brokenVariant(c.stem, c.output));
        auto& f = fieldsOf(*manager);
        if (c.stem.empty()) {
            // The wrapper holds its own reference to the real decoder, because installing the
            // wrapper replaces the one in the model set.
            const std::shared_ptr<const coreml::MLModel> decoder = f.models.decoder;
            Access::installStepModel(
                *manager, Step::decoder,
                testsupport::makeFunctionModel(decoder->modelDescription(),
                                               [decoder](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
                                                   // Runs the real decoder and copies its outputs into
                                                   // a dictionary, since an output has to be removed
                                                   // and the prediction's own result is not edited.
                                                   const auto outputs = decoder->prediction(inputs);
                                                   coreml::MLDictionaryFeatureProvider::Dictionary kept;
                                                   for (const auto& name : outputs->featureNames()) {
                                                       kept[name] = outputs->multiArray(name);
                                                   }
                                                   // The window feeds the blank, 8, and gets the full
                                                   // set of outputs. Once it has emitted the word 2,
                                                   // the drain feeds 2 and finds "h_out" gone, which
                                                   // puts the failure in the drain although both use
                                                   // one decoder.
                                                   if (valuesOf(*inputs.multiArray("token")).at(0) == 2) {
                                                       kept.erase("h_out");
                                                   }
                                                   return kept;
                                               }));
        }

        // One window covers the three frames and hits on row 1. The drain of that frame fails, so
        // the word 3 on the last frame is not reached and must not show up in the tokens.
        EXPECT_THAT([&] { decode(*manager, Decode::speculative, {silence, word(2), word(3)}); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr(c.text))));
        // The window's token stays recorded; the stream's state is not written back.
        EXPECT_THAT(f.accumulatedTokenIds, ElementsAreArray(c.windowTokenEmitted ? std::vector<std::int64_t>{2}
                                                                                 : std::vector<std::int64_t>{}));
        EXPECT_EQ(f.accumulatedTokenTimings.size(), c.windowTokenEmitted ? 1u : 0u);
        EXPECT_EQ(f.stream.lastToken, blank);
    }
}

// The checks on shape, element type and length have to come before the first prediction, so a
// refused chunk leaves no counts and no tokens behind.
TEST_F(NemotronMultilingualStepPathsTest, ChunkArraysThatDoNotFitAreRefusedBeforeAnyModelRuns) {
    struct Case {
        const char* name;
        std::shared_ptr<MLMultiArray> encoded, projection;
        std::int64_t frames;
        const char* text;
    };
    const std::vector<Frame> two{word(2), word(3)};
    const auto encoded = TinyNemotronStepModels::encoded(two, MLMultiArrayDataType::float32);
    const auto projection = TinyNemotronStepModels::projection(two, MLMultiArrayDataType::float32);
    // The two arrays keep their frames on different axes: the projection is [1, T, 640] and the
    // encoder output [1, 16, T]. Each is therefore measured against the frame count by itself. The
    // case with zero frames shows that the width is checked even when there is nothing to decode.
    const std::vector<Case> cases{
        {"a projection 600 wide", encoded, TinyNemotronStepModels::projection(two, MLMultiArrayDataType::float32, 600),
         2, "encoder_proj must be [1, T, 640], not [1, 2, 600]"},
        {"a projection 600 wide and no frames", encoded,
         TinyNemotronStepModels::projection(two, MLMultiArrayDataType::float32, 600), 0, "not [1, 2, 600]"},
        {"a projection of integers", encoded, TinyNemotronStepModels::projection(two, MLMultiArrayDataType::int32), 2,
         "expected 32- or 16-bit floats"},
        {"more frames than the projection holds", encoded, projection, 3,
         "encoder_proj [1, 2, 640] holds fewer than the 3 frames to decode"},
        {"more frames than the encoder output holds",
         TinyNemotronStepModels::encoded({word(2)}, MLMultiArrayDataType::float32), projection, 2,
         "encoded [1, 16, 1] holds fewer than the 2 frames to decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto manager = loaded({Step::decoder, Step::jointNoEncProjBatched, Step::decoderJoint});
        auto state = NemotronDecodeWorkingState::from(fieldsOf(*manager).stream);
        const testsupport::PredictionRecorder recorder;
        // Called directly and not through decode(), which takes the count from the frame list and
        // so could not pass a count that disagrees with the arrays.
        EXPECT_THAT([&] { Access::runSpeculativeDecode(*manager, *c.encoded, *c.projection, c.frames, state); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr(c.text))));
        EXPECT_TRUE(recorder.calls().empty());
        EXPECT_EQ(fieldsOf(*manager).statistics.specWindowsTotal, 0);
    }
}

// The bonus has to be added before a row is judged blank or not; added afterwards, this window
// would be skipped and the boosted word lost.
TEST_F(NemotronMultilingualStepPathsTest, ABonusTurnsABlankWindowIntoAHitAndLogsTheFlip) {
    // The blank scores 1, every word 0; the bonus 3 lifts "▁w2" over it.
    Frame weak(9, 0.0f);
    weak[8] = 1.0f;
    for (const std::string variant : {"", "half"}) {
        SCOPED_TRACE(variant.empty() ? "32-bit logits" : "16-bit logits");
        const auto manager = loaded({Step::decoder, Step::jointNoEncProjBatched, Step::decoderJoint}, variant);
        auto& f = fieldsOf(*manager);
        // The bias gets a small vocabulary of its own in which id 2 reads "▁abc", so the term
        // matches that id. The recogniser's vocabulary still calls it "▁w2", and that is the name
        // the log prints. With the bonus, id 2 scores 0 + 3 = 3 against the blank's 1.
        f.vocabularyBias = NemotronVocabularyBias::make({CustomVocabularyTerm("abc", 3.0f)}, {{2, "▁abc"}}, 3.0f);
        f.biasLogEnabled = true;

        // Has to exist before the decode runs, as the line is written to stderr during it.
        const testsupport::StderrCapture capture;
        const auto state = decode(*manager, Decode::speculative, {weak});

        // One token, not several: the drain that follows on the same frame adds nothing.
        EXPECT_THAT(state.newTokens, ElementsAre(2));
        EXPECT_EQ(f.statistics.specWindowsHitNonBlank, 1);
        // The numbers in brackets are the scores before the bonus, 1 for the blank and 0 for the
        // word, which is why the winner shows the lower one.
        EXPECT_THAT(capture.text(), HasSubstr("bias-flip: '<blank>'(1) -> '\u2581w2'(0)\n"));
    }
}

}  // namespace
}  // namespace sonwright::step_paths_test
