/*
 * Checks an engine that keeps key and value buffers for each layer, plus a position, in the state
 * of a model, using small generated models in place of real ones. Most tests load a known state
 * with reset(), run prefill() or generateFrame(), and read the result back with captureSnapshot().
 * The fixture writes two bundles once, one that reports its new position and one that does not,
 * and its tests build their own engines over them. The remaining tests take a bundle with an
 * unsuitable state type, the static buffer copies, and the conversion of a voice cache into a
 * snapshot.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "coreml/Float16.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsStateEngine.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"
#include "sonwright/tts/pockettts/TinyPocketStateModel.hpp"
#include "support/PackageWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Engine = PocketTtsStateEngine;
using Snapshot = PocketTtsStateEngine::Fp16Snapshot;
using testing::Each;
using testing::HasSubstr;
using testsupport::TemporaryDirectory;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

constexpr int layers = 2;
// The length of one layer's key or value buffer is taken from the engine, so the snapshots built
// here always fit its size check.
constexpr std::size_t bufferSize = Engine::bufferCount;

auto processingFailed(const std::string& text) {
    return ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed, WhatIs(HasSubstr(text)));
}

// The name is matched as well as the kind, because the error has to say which buffer was at fault.
auto stateError(PocketTtsStateError::Kind kind, const std::string& name) {
    return ThrowsKind<PocketTtsStateError>(kind, testsupport::ErrorProperty(&PocketTtsStateError::name, name));
}

// Distinct half-precision patterns for every buffer, so a swapped or shifted buffer shows.
Snapshot patternSnapshot(float position) {
    Snapshot snapshot;
    snapshot.position = position;
    for (int i = 0; i < layers; ++i) {
        for (auto* buffers : {&snapshot.kBuffers, &snapshot.vBuffers}) {
            std::vector<std::uint16_t> values(bufferSize);
            // The seed is taken before the push, so buffers->size() is the layer index: layer 0
            // starts at 0 for keys and 3 for values, layer 1 at 7 and 10.
            const auto seed = static_cast<std::uint16_t>(buffers->size() * 7 + (buffers == &snapshot.vBuffers ? 3 : 0));
            // The modulus keeps the bits below 30000, under 31744 (0x7C00) where half-precision
            // infinity and NaN begin, so the patterns are finite and not negative.
            for (std::size_t n = 0; n < values.size(); ++n) values[n] = static_cast<std::uint16_t>((n * 31 + seed) % 30000);
            buffers->push_back(std::move(values));
        }
    }
    return snapshot;
}

void expectSame(const Snapshot& actual, const Snapshot& expected) {
    EXPECT_EQ(actual.position, expected.position);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole buffers.
    EXPECT_TRUE(actual.kBuffers == expected.kBuffers);
    EXPECT_TRUE(actual.vBuffers == expected.vBuffers);
}

class PocketTtsStateEngineTest : public testing::Test {
protected:
    // The bundles are written once for the suite because the tests only read them; what the tests
    // change is the state held by their own engines.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TemporaryDirectory>();
        reporting_ = tinymodels::writeStateModel(folder_->path(), layers, true);
        silent_ = tinymodels::writeStateModel(folder_->path(), layers, false);
    }
    static void TearDownTestSuite() { folder_.reset(); }

    static inline std::unique_ptr<TemporaryDirectory> folder_;
    static inline fs::path reporting_;
    static inline fs::path silent_;
};

TEST_F(PocketTtsStateEngineTest, SnapshotRestoredThenCapturedGivesBackBuffersAndPositionAndZeroingClearsThem) {
    Engine engine(tinymodels::loadStateModels(reporting_), layers);
    EXPECT_EQ(engine.position(), 0.0F);
    const auto snapshot = patternSnapshot(37);
    // reset() writes the snapshot into the model's state and captureSnapshot() reads it out again,
    // so equality covers both directions and the order of layers and buffers.
    engine.reset(snapshot);
    expectSame(engine.captureSnapshot(), snapshot);

    engine.resetToZero();
    const auto cleared = engine.captureSnapshot();
    EXPECT_EQ(cleared.position, 0.0F);
    // The assert stops the test before the loop indexes a layer that is not there.
    ASSERT_EQ(cleared.kBuffers.size(), static_cast<std::size_t>(layers));
    for (int i = 0; i < layers; ++i) {
        EXPECT_THAT(cleared.kBuffers[static_cast<std::size_t>(i)], Each(0));
        EXPECT_THAT(cleared.vBuffers[static_cast<std::size_t>(i)], Each(0));
    }
}

// 300 tokens run as passes of 256 and 44. The reporting model returns one more than the tokens of
// each pass, 257 and then 302, so the two cases tell a position taken from the model from one that
// was counted.
TEST_F(PocketTtsStateEngineTest, PrefillRunsPassesOf256AndTakesTheReportedPositionOrCountsTheTokens) {
    struct Case {
        const char* label;
        bool reportsPosition;
        float expected;  // after 300 tokens from 0: two passes
    };
    for (const Case c : {Case{"new_position reported", true, 302.0F}, Case{"no new_position", false, 300.0F}}) {
        SCOPED_TRACE(c.label);
        Engine engine(tinymodels::loadStateModels(c.reportsPosition ? reporting_ : silent_), layers);
        // Conditioning holds 1024 floats for each token, one token after the other.
        const std::vector<float> conditioning(300 * 1024, 0.5F);
        engine.prefill(conditioning, 300);
        EXPECT_EQ(engine.position(), c.expected);
        // Each pass added 1 to "k_cache0" through the shared state; the other buffers are untouched.
        const auto snapshot = engine.captureSnapshot();
        // A value of 2 proves both that there were two passes and that the second saw the state
        // left by the first; with separate states it would be 1.
        EXPECT_THAT(snapshot.kBuffers[0], Each(coreml::floatToHalfBits(2.0F)));
        EXPECT_THAT(snapshot.vBuffers[0], Each(0));
    }
}

TEST_F(PocketTtsStateEngineTest, CapacityIsCheckedBeforeAnyModelCallAndZeroTokensCheckNothing) {
    Engine engine(tinymodels::loadStateModels(silent_), layers);
    // Position 511 leaves exactly one free slot of 512, so one frame fits and the next must be
    // refused.
    const auto full = patternSnapshot(511);
    engine.reset(full);

    const std::vector<float> sequence(32, 1.0F), noise(32, 0.25F);
    const auto frame = engine.generateFrame(sequence, noise);
    EXPECT_EQ(engine.position(), 512.0F);
    // The test model returns the position it was given as the logit, which shows that the frame
    // ran at 511 and the position moved on afterwards.
    EXPECT_EQ(frame.eosLogit, 511.0F);
    // sequence + noise + the largest value in "k_cache0" (pattern values are below 30000).
    float largest = 0;
    // The buffer holds bit patterns, so each is turned into a float before the comparison.
    for (auto bits : full.kBuffers[0]) largest = std::max(largest, coreml::halfBitsToFloat(bits));
    ASSERT_EQ(frame.latent.size(), 32U);
    EXPECT_THAT(frame.latent, Each(1.25F + largest));

    // Zero tokens are accepted at position 512 with an empty vector, since nothing would be
    // written.
    engine.prefill({}, 0);  // at full capacity, still nothing to check
    // The prefill model adds 1 to "k_cache0", so a refused prefill that still reached the model
    // would change this snapshot.
    const auto before = engine.captureSnapshot();
    EXPECT_THAT([&] { engine.generateFrame(sequence, noise); },
                processingFailed("capacity exceeded: position 512, requested 1"));
    EXPECT_THAT([&] { engine.prefill(std::vector<float>(1024), 1); }, processingFailed("capacity exceeded"));
    expectSame(engine.captureSnapshot(), before);
}

TEST_F(PocketTtsStateEngineTest, BadInputIsRefusedAndLeavesTheStateAsItWas) {
    Engine engine(tinymodels::loadStateModels(reporting_), layers);
    const auto original = patternSnapshot(12);
    engine.reset(original);

    // Each bad snapshot breaks a single rule: the number of layers, a whole position, a finite
    // position, or the length of a buffer. The error can then be tied to that rule.
    auto shortLayers = patternSnapshot(3);
    shortLayers.kBuffers.pop_back();
    auto fractional = patternSnapshot(3.5F);
    auto infinite = patternSnapshot(std::numeric_limits<float>::infinity());
    auto shortBuffer = patternSnapshot(3);
    // Every buffer before this one has the right length, so the check has to get as far as the
    // values of the last layer to name "v_cache1".
    shortBuffer.vBuffers[1].resize(bufferSize - 1);

    EXPECT_THAT([&] { engine.reset(shortLayers); }, processingFailed("holds 1 layers, the model has 2"));
    EXPECT_THAT([&] { engine.reset(fractional); }, processingFailed("position 3.5"));
    EXPECT_THAT([&] { engine.reset(infinite); }, processingFailed("not a whole position"));
    EXPECT_THAT([&] { engine.reset(shortBuffer); },
                stateError(PocketTtsStateError::Kind::stateBufferMismatch, "v_cache1"));
    // Sequence and noise need 32 floats each. The message gives both lengths in argument order, so
    // the two calls expect 31 and 32, then 32 and 31.
    const std::vector<float> tooShort(31);
    EXPECT_THAT([&] { engine.generateFrame(tooShort, std::vector<float>(32)); }, processingFailed("got 31 and 32"));
    EXPECT_THAT([&] { engine.generateFrame(std::vector<float>(32), tooShort); }, processingFailed("got 32 and 31"));
    // The rejected snapshots and frames must leave the engine at position 12 with its buffers as
    // loaded.
    expectSame(engine.captureSnapshot(), original);
}

TEST(PocketTtsStateEngineBuffers, AModelWithASinglePrecisionStateIsRefusedNamingTheBuffer) {
    // One layer whose key state is declared float32; neither function touches the states.
    testsupport::PackageWriter writer;
    using Feature = testsupport::PackageWriter::Feature;
    // The key state differs from the value state only in its type, so a refusal naming k_cache0
    // can only come from that.
    const std::vector<Feature> states{{"k_cache0", "Float32", {1, 512, 16, 64}, {}, {}, false},
                                      {"v_cache0", "Float16", {1, 512, 16, 64}, {}, {}, false}};
    const Feature position{"position", "Float32", {1}, {}, {}, false};
    const Feature echo{"echo", "Float32", {1}, {}, {}, false};
    writer.function({"prefill", {position}, {echo}, states}).function({"generate", {position}, {echo}, states});
    // Model states and several functions in one package belong to the iOS 18 generation of Core
    // ML, which is specification version 9 and the ios18 opset used in the program text.
    writer.defaultFunction("prefill").specificationVersion(9);
    // The types in the program have to agree with the features declared above: fp32 for k_cache0
    // and fp16 for v_cache0.
    const std::string parameters = "tensor<fp32, [1]> position, state<tensor<fp32, [1, 512, 16, 64]>> k_cache0, "
                                   "state<tensor<fp16, [1, 512, 16, 64]>> v_cache0";
    writer.program("program(1.3)\n{\n"
                   "    func prefill<ios18>(" + parameters + ") {\n"
                   "            tensor<fp32, [1]> echo = add(x = position, y = fp32(0x0p+0))[name = string(\"echo\")];\n"
                   "    } -> (echo);\n"
                   "    func generate<ios18>(" + parameters + ") {\n"
                   "            tensor<fp32, [1]> echo = add(x = position, y = fp32(0x0p+0))[name = string(\"echo\")];\n"
                   "    } -> (echo);\n}\n");
    TemporaryDirectory folder;
    const auto bundle = coreml::MLModel::compileModel(writer.write(folder.path(), "single"), folder.path());
    Engine engine(tinymodels::loadStateModels(bundle), 1);
    Snapshot snapshot;
    // The buffers have the full length and the position is whole, so neither of those checks can
    // be the one that refuses the snapshot.
    snapshot.kBuffers.assign(1, std::vector<std::uint16_t>(bufferSize, 1));
    snapshot.vBuffers = snapshot.kBuffers;
    snapshot.position = 4;

    // Writing, zeroing and reading all go through the same layout rule, so one expectation serves
    // the three calls.
    const auto refused = stateError(PocketTtsStateError::Kind::unsupportedStateLayout, "k_cache0");
    EXPECT_THAT([&] { engine.reset(snapshot); }, refused);
    EXPECT_THAT([&] { engine.resetToZero(); }, refused);
    EXPECT_THAT([&] { engine.captureSnapshot(); }, refused);
    EXPECT_EQ(engine.position(), 0.0F) << "nothing was taken over";
}

TEST(PocketTtsStateEngineBuffers, StridedPaddedBufferReadsAndWritesLikeAContiguousOne) {
    const MLMultiArray::Shape shape{2, 3, 4, 5};
    std::vector<std::uint16_t> values(2 * 3 * 4 * 5);
    // The values run from 1 to 120 without repeats, so a misplaced element or one read from the
    // padding shows.
    for (std::size_t n = 0; n < values.size(); ++n) values[n] = static_cast<std::uint16_t>(n + 1);
    auto contiguous = MLMultiArray::make(shape, MLMultiArrayDataType::float16);
    // Rows padded from 5 to 8 elements, and every plane by one more row.
    auto padded = MLMultiArray::make(shape, MLMultiArrayDataType::float16, {3 * 5 * 8, 5 * 8, 8, 1});
    ASSERT_FALSE(Engine::isContiguous(padded->shape(), padded->strides()));

    Engine::copyIntoBuffer(*contiguous, values, "k_cache0");
    Engine::copyIntoBuffer(*padded, values, "k_cache0");
    EXPECT_EQ(Engine::copyFromBuffer(*padded, "k_cache0"), values);
    EXPECT_EQ(Engine::copyFromBuffer(*contiguous, "k_cache0"), values);
    // Reading element by element does not use the engine's copies, so a write and a read that are
    // wrong in the same way cannot hide each other.
    for (std::int64_t n = 0; n < contiguous->count(); ++n) {
        ASSERT_EQ(padded->value(n).floatValue(), contiguous->value(n).floatValue()) << n;
    }
}

TEST(PocketTtsStateEngineBuffers, LayoutsTheCopiesCannotUseAreRefusedNamingTheBuffer) {
    using Kind = PocketTtsStateError::Kind;
    const std::vector<std::uint16_t> six(6, 1);
    auto singlePrecision = MLMultiArray::make({1, 1, 2, 3}, MLMultiArrayDataType::float32);
    // The rows are padded from 3 to 4 elements in an array of three dimensions. The padded array
    // with four dimensions is accepted in the test above, so it is the combination of padding and
    // rank that is refused.
    auto threeDimensionalStrided = MLMultiArray::make({1, 2, 3}, MLMultiArrayDataType::float16, {8, 4, 1});
    // The type and layout are fine here and only the count is wrong, 5 against the 6 values given,
    // so the error kind is a mismatch and not an unsupported layout.
    auto wrongCount = MLMultiArray::make({1, 1, 1, 5}, MLMultiArrayDataType::float16);

    EXPECT_THAT([&] { Engine::copyIntoBuffer(*singlePrecision, six, "k_cache3"); },
                stateError(Kind::unsupportedStateLayout, "k_cache3"));
    EXPECT_THAT([&] { Engine::copyFromBuffer(*singlePrecision, "v_cache2"); },
                stateError(Kind::unsupportedStateLayout, "v_cache2"));
    EXPECT_THAT([&] { Engine::copyIntoBuffer(*threeDimensionalStrided, six, "v_cache0"); },
                stateError(Kind::unsupportedStateLayout, "v_cache0"));
    EXPECT_THAT([&] { Engine::copyIntoBuffer(*wrongCount, six, "k_cache1"); },
                ThrowsKind<PocketTtsStateError>(Kind::stateBufferMismatch,
                                                WhatIs("State buffer k_cache1 holds 5 elements, expected 6")));
    EXPECT_THAT(threeDimensionalStrided->value(0).floatValue(), 0.0F);  // nothing written

    // An array without dimensions counts as contiguous, while a stride list shorter than the shape
    // does not.
    EXPECT_TRUE(Engine::isContiguous({}, {}));
    EXPECT_FALSE(Engine::isContiguous(std::vector<std::int64_t>{2, 3}, std::vector<std::int64_t>{1}));
}

TEST(PocketTtsStateEngineSnapshot, VoiceCacheConvertsToHalfBuffersAtLayerZerosOffset) {
    PocketTtsVoiceCacheSnapshot empty;
    empty.layers.resize(layers);
    // Only layer 0 gets the offset 9, and the snapshot's position has to come from it. Layers
    // without cached floats still become zero buffers of full length.
    empty.layers[0].offset = 9;
    const auto zeros = Engine::fp16Snapshot(empty, layers);
    EXPECT_EQ(zeros.position, 9.0F);
    ASSERT_EQ(zeros.kBuffers.size(), 2U);
    EXPECT_THAT(zeros.kBuffers[1], Each(0));
    EXPECT_EQ(zeros.vBuffers[0].size(), bufferSize);

    PocketTtsVoiceCacheSnapshot filled;
    filled.cacheSeqLen = 2;
    filled.layers.resize(layers);
    for (auto& layer : filled.layers) {
        layer.offset = 2;
        // A layer's cache holds all keys and then all values: 2 halves of 2 positions with 1024
        // floats each, 4096 in total, with the values starting at 2048.
        layer.cache.assign(2 * 2 * 1024, 0.5F);
        std::fill(layer.cache.begin() + 2 * 1024, layer.cache.end(), -2.0F);  // the values
    }
    const auto converted = Engine::fp16Snapshot(filled, layers);
    // Two positions fill indices 0 to 2047 of a buffer; from 2048 on it must be zero, and a value
    // of -2 there would mean that the halves were not separated.
    const auto& keys = converted.kBuffers[1];
    EXPECT_EQ(keys[0], coreml::floatToHalfBits(0.5F));
    EXPECT_EQ(keys[2047], coreml::floatToHalfBits(0.5F));
    EXPECT_EQ(keys[2048], 0);
    EXPECT_EQ(converted.vBuffers[1][2047], coreml::floatToHalfBits(-2.0F));
    EXPECT_EQ(converted.vBuffers[1][2048], 0);

    // 513 is one past the capacity while the layers still hold 4096 floats, so the length has to
    // be checked first for the error to speak of capacity and not of the float count.
    auto tooLong = filled;
    tooLong.cacheSeqLen = 513;
    auto shortLayer = filled;
    shortLayer.layers[1].cache.pop_back();
    // Two layers offered to a model with three are refused, so the third is not filled with zeros.
    EXPECT_THAT([&] { Engine::fp16Snapshot(filled, 3); }, processingFailed("voice snapshot layer count 2 != model layer count 3"));
    EXPECT_THAT([&] { Engine::fp16Snapshot(tooLong, layers); },
                processingFailed("voice snapshot seqLen 513 exceeds capacity 512"));
    EXPECT_THAT([&] { Engine::fp16Snapshot(shortLayer, layers); },
                processingFailed("voice snapshot layer 1 has 4095 floats, expected 4096"));
}

}  // namespace
}  // namespace sonwright
