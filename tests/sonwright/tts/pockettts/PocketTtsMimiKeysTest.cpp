/*
 * Checks how the decoder's feature names are worked out from a model description alone: the audio
 * output by its [1, 1, 1920] shape, and each state input's output first by equal name and then by
 * equal shape. The helper builds descriptions with a latent input in front, and the tests compare
 * the discovered keys, or the kind and exact text of the error. Discovery accepts a loaded model
 * as well as a bare description.
 */
#include "sonwright/tts/pockettts/PocketTtsMimiKeys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coreml/MLModelDescription.hpp"
#include "support/FunctionModel.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testsupport::arrayFeature;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using MimiError = PocketTtsMimiKeys::DiscoveryError;
using MimiPair = PocketTtsMimiKeys::StatePair;

// Puts the latent ahead of the given inputs, so a test lists its state inputs alone. Discovery has
// to leave the latent out of the state shapes.
coreml::MLModelDescription mimiDecoder(std::vector<coreml::MLFeatureDescription> inputs,
                                   std::vector<coreml::MLFeatureDescription> outputs) {
    coreml::MLModelDescription description;
    description.inputs = std::move(inputs);
    description.inputs.insert(description.inputs.begin(), arrayFeature("latent", {1, 32, 1}));
    description.outputs = std::move(outputs);
    return description;
}

TEST(PocketTtsMimiKeys, PairsByNameThenByShapeInTheFixedOrder) {
    const auto description = mimiDecoder(
        {arrayFeature("conv0_first", {1, 1}), arrayFeature("attn0_offset", {1}), arrayFeature("attn1_offset", {1}),
         arrayFeature("upsample_partial", {1, 512, 16}), arrayFeature("extra_input", {3})},
        {arrayFeature("var_77", {1}), arrayFeature("audio", {1, 1, 1920}), arrayFeature("var_9", {1}),
         arrayFeature("upsample_partial", {1, 2}), arrayFeature("conv0_first", {9}),
         arrayFeature("second_audio", {1, 1, 1920})});
    // The function returns no outputs because discovery reads the declared features and needs no
    // prediction.
    const auto model = testsupport::makeFunctionModel(description, [](const auto&, auto*) {
        return coreml::MLDictionaryFeatureProvider::Dictionary{};
    });
    const auto keys = PocketTtsMimiKeys::discover(*model);
    // Two outputs have the audio shape, and the one named audio, declared first, is chosen.
    EXPECT_EQ(keys.audioOutput, "audio");
    // Namesakes pair whatever their shapes; the two [1] offsets take var_9 then var_77.
    EXPECT_THAT(keys.stateMapping, ElementsAre(MimiPair{"upsample_partial", "upsample_partial"},
                                               MimiPair{"attn0_offset", "var_9"}, MimiPair{"attn1_offset", "var_77"},
                                               MimiPair{"conv0_first", "conv0_first"}));
    // All five state inputs have their shape recorded, extra_input too. It has no output of shape
    // [3], but it gets no pair and raises no error, unlike the known names in the next test.
    EXPECT_EQ(keys.stateShapes.size(), 5u);
    EXPECT_EQ(keys.stateShapes.at("extra_input"), (PocketTtsMimiKeys::Shape{3}));
    EXPECT_FALSE(keys.stateShapes.contains("latent"));
}

// An output serves one input at most. The two offsets use up out_1 and out_2, which leaves
// conv0_prev without a partner although its shape matches both.
TEST(PocketTtsMimiKeys, AThirdInputOfAShapeFindsNoOutput) {
    const auto description = mimiDecoder(
        {arrayFeature("attn0_offset", {1}), arrayFeature("attn1_offset", {1}), arrayFeature("conv0_prev", {1})},
        {arrayFeature("audio", {1, 1, 1920}), arrayFeature("out_2", {1}), arrayFeature("out_1", {1})});
    EXPECT_THAT([&] { PocketTtsMimiKeys::discover(description); },
                ThrowsKind<MimiError>(MimiError::Kind::unmatchedStateInput,
                                  WhatIs(testing::StrEq(
                                      "PocketTTS Mimi decoder: no output of shape [1] for state input 'conv0_prev'"))));
    const auto otherShape = mimiDecoder({arrayFeature("attn0_cache", {2, 1, 8, 250, 64})}, {arrayFeature("audio", {1, 1, 1920})});
    EXPECT_THAT([&] { PocketTtsMimiKeys::discover(otherShape); },
                ThrowsKind<MimiError>(MimiError::Kind::unmatchedStateInput,
                                  WhatIs(testing::StrEq("PocketTTS Mimi decoder: no output of shape [2, 1, 8, 250, 64] "
                                                        "for state input 'attn0_cache'"))));
}

TEST(PocketTtsMimiKeys, NeedsAnAudioOutput) {
    // The name and the 1920 values are right, but the shape has two dimensions instead of three,
    // so it does not count as audio.
    const auto description = mimiDecoder({}, {arrayFeature("audio", {1, 1920})});
    EXPECT_THAT([&] { PocketTtsMimiKeys::discover(description); },
                ThrowsKind<MimiError>(MimiError::Kind::missingAudioOutput,
                                  WhatIs(testing::StrEq("PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"))));
    // Without state inputs there is nothing to pair.
    const auto bare = PocketTtsMimiKeys::discover(mimiDecoder({}, {arrayFeature("pcm", {1, 1, 1920})}));
    EXPECT_EQ(bare.audioOutput, "pcm");
    EXPECT_TRUE(bare.stateMapping.empty());
}

}  // namespace
}  // namespace sonwright
