/*
 * Drives the Mimi decoding step of the synthesizer with a tiny in-process model in place of a real
 * decoder bundle. A test builds its keys by hand, loads an initial state from a temporary or
 * absent folder, and passes latent, state, model and keys to runMimiDecoder, which returns the
 * audio and replaces the state's arrays through the reference it was given. The fake's arithmetic
 * is simple enough that expected samples and states can be worked out by hand. Failure cases
 * compare the state with a copy taken beforehand, since a failed step must leave it untouched.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coreml/MLModelDescription.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsMimiKeys.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::arrayFeature;
using testsupport::arrayOf;
using testsupport::ThrowsKind;
using testsupport::valuesOf;
using testsupport::WhatIs;
using MimiState = PocketTtsSynthesizer::MimiState;

// Copies the floats' memory as it stands, four bytes per value in the host's byte order, so {1, 2,
// 3, 4} becomes the 16 bytes a {1, 4} state file needs.
std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Three shapes but two pairs: res0_conv0_first gets an array when the state is loaded, yet it has
// no output to take a new value from. Its {0, 3} shape holds no elements. The order of the pairs
// matters to the test that drops out_prev, because that is the second one.
PocketTtsMimiKeys twoStateKeys() {
    PocketTtsMimiKeys keys;
    keys.audioOutput = "audio";
    keys.stateShapes = {{"attn0_offset", {1}}, {"conv0_prev", {1, 4}}, {"res0_conv0_first", {0, 3}}};
    keys.stateMapping = {{"attn0_offset", "out_offset"}, {"conv0_prev", "out_prev"}};
    return keys;
}

// A decoder that writes latent[0] + (k mod 64) / 64 as sample k, counts its offset up by one and adds
// latent[0] to its previous-samples state. It remembers the state arrays it was given.
struct TinyMimi {
    // Set these three fields before calling model() or running it: the description copies
    // audioType and audioCount when the model is built, while the function reads all three again
    // at each prediction.
    MLMultiArrayDataType audioType = MLMultiArrayDataType::float32;
    std::int64_t audioCount = 1920;
    bool dropsStateOutput = false;
    std::atomic<int> calls = 0;
    std::vector<std::shared_ptr<MLMultiArray>> lastStateInputs;

    std::shared_ptr<coreml::MLModel> model() {
        coreml::MLModelDescription description;
        description.inputs = {arrayFeature("latent", {1, 32}), arrayFeature("attn0_offset", {1}),
                              arrayFeature("conv0_prev", {1, 4})};
        description.outputs = {arrayFeature("audio", {1, 1, audioCount}, audioType), arrayFeature("out_offset", {1}),
                               arrayFeature("out_prev", {1, 4})};
        // The function captures this, so the TinyMimi must outlive every model made from it. That
        // is also what lets a test read calls and lastStateInputs after a prediction.
        return testsupport::makeFunctionModel(std::move(description), [this](const coreml::MLFeatureProvider& inputs,
                                                                             coreml::MLState*) {
            ++calls;
            const double first = inputs.multiArray("latent")->value(0).doubleValue();
            // Keeps the shared pointers and not the values, so a test can check that the very same
            // arrays came back. Index 0 is the offset and index 1 the previous samples.
            lastStateInputs = {inputs.multiArray("attn0_offset"), inputs.multiArray("conv0_prev")};
            std::vector<double> samples(static_cast<std::size_t>(audioCount));
            for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = first + static_cast<double>(k % 64) / 64.0;
            auto previous = valuesOf(*inputs.multiArray("conv0_prev"));
            for (auto& value : previous) value += first;
            coreml::MLDictionaryFeatureProvider::Dictionary outputs = {
                {"audio", arrayOf({1, 1, audioCount}, samples, audioType)},
                {"out_offset", arrayOf({1}, {inputs.multiArray("attn0_offset")->value(0).doubleValue() + 1})}};
            // The description still declares out_prev, so the gap shows up in the prediction's
            // result and not in the model's interface.
            if (!dropsStateOutput) outputs.emplace("out_prev", arrayOf({1, 4}, previous));
            return outputs;
        });
    }
};

std::vector<float> latentStartingWith(float first) {
    std::vector<float> latent(32, 0.0F);
    latent[0] = first;
    return latent;
}

// A state file is used when its size fits the shape exactly. conv0_prev has its 16 bytes and is
// read, while the empty attn0_offset file lacks the 4 bytes of its one value and yields zero
// instead of an error.
TEST(PocketTtsMimiDecoder, InitialStateReadsExactFilesAndZerosTheRest) {
    testsupport::TemporaryDirectory pack;
    pack.writeFile("constants_bin/mimi_init_state/conv0_prev.bin", floatBytes({1, 2, 3, 4}));
    pack.writeFile("constants_bin/mimi_init_state/attn0_offset.bin", "");  // one value short
    // An array with a zero dimension reads nothing, not even this unreadable entry.
    std::filesystem::create_directories(pack / "constants_bin/mimi_init_state/res0_conv0_first.bin");

    const MimiState state = PocketTtsSynthesizer::loadMimiInitialState(pack.path(), twoStateKeys());
    ASSERT_EQ(state.tensors.size(), 3u);
    EXPECT_EQ(valuesOf(*state.tensors.at("conv0_prev")), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(valuesOf(*state.tensors.at("attn0_offset")), (std::vector<double>{0}));
    EXPECT_EQ(state.tensors.at("res0_conv0_first")->count(), 0);
    EXPECT_EQ(state.tensors.at("conv0_prev")->dataType(), MLMultiArrayDataType::float32);

    // No folder at all: zeros everywhere.
    testsupport::TemporaryDirectory empty;
    const MimiState zeros = PocketTtsSynthesizer::loadMimiInitialState(empty.path(), twoStateKeys());
    EXPECT_EQ(valuesOf(*zeros.tensors.at("conv0_prev")), (std::vector<double>{0, 0, 0, 0}));
}

TEST(PocketTtsMimiDecoder, EachStepFeedsTheLastStepsStateOutputsBack) {
    testsupport::TemporaryDirectory pack;
    pack.writeFile("constants_bin/mimi_init_state/conv0_prev.bin", floatBytes({1, 2, 3, 4}));
    const auto keys = twoStateKeys();
    MimiState state = PocketTtsSynthesizer::loadMimiInitialState(pack.path(), keys);
    // Declared before the model that points back to it, so it is destroyed after that model.
    TinyMimi mimi;
    const auto model = mimi.model();

    const auto first = PocketTtsSynthesizer::runMimiDecoder(latentStartingWith(0.5F), state, *model, keys);
    ASSERT_EQ(first.size(), 1920u);
    EXPECT_EQ(first[0], 0.5F);
    // Sample 1919 is 29 * 64 + 63, so its ramp part is 63 / 64 on top of the latent's 0.5.
    EXPECT_EQ(first[1919], 0.5F + 63.0F / 64.0F);
    // Holding these pointers keeps the first step's arrays alive after the second step replaces
    // them in the state, so the identity checks below compare against live objects.
    const auto offsetAfterFirst = state.tensors.at("attn0_offset");
    const auto previousAfterFirst = state.tensors.at("conv0_prev");
    EXPECT_EQ(valuesOf(*previousAfterFirst), (std::vector<double>{1.5, 2.5, 3.5, 4.5}));

    PocketTtsSynthesizer::runMimiDecoder(latentStartingWith(1.0F), state, *model, keys);
    // The second step was given exactly the arrays the first step's outputs left in the state.
    EXPECT_EQ(mimi.lastStateInputs[0], offsetAfterFirst);
    EXPECT_EQ(mimi.lastStateInputs[1], previousAfterFirst);
    // No offset file was written, so the count goes 0, 1, 2. The previous samples gain 0.5 and
    // then 1.0, which takes the first of them from 1 to 1.5 to 2.5.
    EXPECT_EQ(valuesOf(*state.tensors.at("attn0_offset")), (std::vector<double>{2}));
    EXPECT_EQ(valuesOf(*state.tensors.at("conv0_prev")), (std::vector<double>{2.5, 3.5, 4.5, 5.5}));
}

TEST(PocketTtsMimiDecoder, HalfPrecisionAudioReadsLikeSinglePrecision) {
    const auto keys = twoStateKeys();
    TinyMimi single;
    TinyMimi half;
    half.audioType = MLMultiArrayDataType::float16;
    // A folder that does not exist gives an all-zero state. Each decoder gets a state of its own
    // because a run changes the one it is given, and the evaluation order of the two runs below is
    // not fixed.
    MimiState singleState = PocketTtsSynthesizer::loadMimiInitialState("/nonexistent", keys);
    MimiState halfState = PocketTtsSynthesizer::loadMimiInitialState("/nonexistent", keys);
    // Sixty-fourths from 0.25 to 1.25 are exact in half precision.
    const auto latent = latentStartingWith(0.25F);
    EXPECT_EQ(PocketTtsSynthesizer::runMimiDecoder(latent, halfState, *half.model(), keys),
              PocketTtsSynthesizer::runMimiDecoder(latent, singleState, *single.model(), keys));
}

TEST(PocketTtsMimiDecoder, BadStepsFailAndLeaveTheStateAsItWas) {
    const auto keys = twoStateKeys();
    const auto failsWith = [](const std::string& message) {
        return ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                          WhatIs(testing::StrEq("Processing failed: " + message)));
    };
    const MimiState fresh = PocketTtsSynthesizer::loadMimiInitialState("/nonexistent", keys);

    TinyMimi mimi;
    const auto model = mimi.model();
    MimiState missing = fresh;
    missing.tensors.erase("conv0_prev");
    EXPECT_THAT([&] { PocketTtsSynthesizer::runMimiDecoder(latentStartingWith(1), missing, *model, keys); },
                failsWith("Mimi state missing tensor 'conv0_prev'"));
    // The state still lacks conv0_prev here, yet the latent's length is what gets reported, so
    // that check comes first. Both checks come before the prediction, which is why calls stays at
    // zero.
    EXPECT_THAT([&] { PocketTtsSynthesizer::runMimiDecoder(std::vector<float>(31), missing, *model, keys); },
                failsWith("Mimi latent has 31 values, expected 32"));
    EXPECT_EQ(mimi.calls, 0);

    // Runs one step on a copy of the fresh state and expects the tensors to be unchanged. The copy
    // shares its arrays with fresh and the comparison is by pointer, so it fails as soon as one
    // entry has been replaced.
    const auto unchangedAfter = [&](TinyMimi& broken, const std::string& message) {
        MimiState state = fresh;
        EXPECT_THAT([&] { PocketTtsSynthesizer::runMimiDecoder(latentStartingWith(1), state, *broken.model(), keys); },
                    failsWith(message));
        EXPECT_EQ(state.tensors, fresh.tensors) << message;
    };
    TinyMimi shortAudio;
    shortAudio.audioCount = 1919;
    unchangedAfter(shortAudio, "Mimi audio output has 1919 values, expected 1920");
    // The new offset is present and its pair comes first, so this catches a step that stores
    // outputs one by one before it knows that all of them exist.
    TinyMimi noState;
    noState.dropsStateOutput = true;
    unchangedAfter(noState, "Missing Mimi state output: out_prev (for conv0_prev)");

    // Without state pairs the decoder runs on the latent alone and the state stays.
    PocketTtsMimiKeys stateless = keys;
    // An empty mapping means no state array is passed as an input, so a model that declares
    // nothing but the latent can run even though the state still holds three tensors.
    stateless.stateMapping.clear();
    MimiState untouched = fresh;
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("latent", {1, 32})};
    description.outputs = {arrayFeature("audio", {1, 1, 1920})};
    const auto latentOnly = testsupport::makeFunctionModel(description, [](const auto&, auto*) {
        return coreml::MLDictionaryFeatureProvider::Dictionary{{"audio", arrayOf({1, 1, 1920}, std::vector<double>(1920, 0.5))}};
    });
    EXPECT_EQ(PocketTtsSynthesizer::runMimiDecoder(latentStartingWith(1), untouched, *latentOnly, stateless),
              std::vector<float>(1920, 0.5F));
    EXPECT_EQ(untouched.tensors, fresh.tensors);
}

}  // namespace
}  // namespace sonwright
