/*
 * Checks how PocketTTS finds the names of a model's per-layer outputs, by two routes. Discovery
 * reads a model's description, tells caches, positions and flow outputs apart, orders them and
 * throws a distinct error kind when the counts or flow outputs do not fit. The fixed-name route
 * needs no model and builds the names from a layer count. Discovery's ordering relies on the
 * trailing-number parser, which is tested on its own at the end.
 */
#include "sonwright/tts/pockettts/PocketTtsLayerKeys.hpp"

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
using ModelKind = PocketTtsLayerKeys::ModelKind;
using LayerKeysError = PocketTtsLayerKeys::DiscoveryError;

// Discovery goes by shape: the tests vary the output names freely, while caches keep this shape
// and positions the one below.
const coreml::MLMultiArray::Shape layerCacheShape = {2, 1, 512, 16, 64};
const coreml::MLMultiArray::Shape positionShape = {1};

// The prediction function returns an empty dictionary, which is enough because discovery needs
// only the description. Taking the outputs by value lets a caller reuse its own list afterwards.
std::shared_ptr<coreml::MLModel> modelWithOutputs(std::vector<coreml::MLFeatureDescription> outputs) {
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("sequence", {1, 1, 32})};
    description.outputs = std::move(outputs);
    return testsupport::makeFunctionModel(std::move(description), [](const auto&, auto*) {
        return coreml::MLDictionaryFeatureProvider::Dictionary{};
    });
}

TEST(PocketTtsLayerKeys, OrdersCachesByLayerIndexAndPositionsByTrailingNumber) {
    // The outputs are declared out of order so that sorting shows. Four have the cache shape as
    // plain outputs, which meets the expected count of 4. The state feature has that shape too but
    // is not counted, and "other" matches no role and is ignored.
    const auto model = modelWithOutputs({
        arrayFeature("new_cache_5", layerCacheShape),
        arrayFeature("cache_unnumbered", layerCacheShape),
        arrayFeature("new_cache_3", layerCacheShape),
        arrayFeature("new_cache_1", layerCacheShape),
        arrayFeature("pos_10", positionShape),
        arrayFeature("pos_9", positionShape),
        arrayFeature("pos", positionShape),
        arrayFeature("pos_0", positionShape),
        arrayFeature("hidden", {1, 1, 1024}),
        arrayFeature("logit", {1, 1, 1}),
        arrayFeature("other", {1, 2}),
        testsupport::stateFeature("state_cache", layerCacheShape),
    });
    const auto keys = PocketTtsLayerKeys::discover(*model, ModelKind::flowLM, 4, "flowlm_step");
    EXPECT_THAT(keys.cacheKeys, ElementsAre("new_cache_1", "new_cache_3", "new_cache_5", "cache_unnumbered"));
    // Order is numeric: 9 comes before 10, where a text sort would put "pos_10" first. A name
    // without a number goes last, as with the caches.
    EXPECT_THAT(keys.positionKeys, ElementsAre("pos_0", "pos_9", "pos_10", "pos"));
    EXPECT_EQ(keys.transformerOut, "hidden");
    EXPECT_EQ(keys.eosLogit, "logit");
    EXPECT_FALSE(keys.vCacheKeys);

    // A conditioner gives no flow outputs, even when the model has them.
    const auto conditioner = PocketTtsLayerKeys::discover(*model, ModelKind::conditioner, 4, "cond_prefill");
    EXPECT_FALSE(conditioner.transformerOut);
    EXPECT_FALSE(conditioner.eosLogit);
    // The model kind affects only the flow outputs; cache discovery is the same for both.
    EXPECT_EQ(conditioner.cacheKeys, keys.cacheKeys);
}

TEST(PocketTtsLayerKeys, OfTwoFlowOutputsOfOneShapeTheLaterWins) {
    // Both candidates of each shape are valid, so declaration order decides: the second replaces
    // the first without an error.
    const auto model = modelWithOutputs({arrayFeature("new_cache_1", layerCacheShape), arrayFeature("position0", positionShape),
                                         arrayFeature("first_out", {1, 1, 1024}), arrayFeature("eos_a", {1, 1, 1}),
                                         arrayFeature("second_out", {1, 1, 1024}), arrayFeature("eos_b", {1, 1, 1})});
    const auto keys = PocketTtsLayerKeys::discover(*model, ModelKind::flowLM, 1, "flowlm_step");
    EXPECT_EQ(keys.transformerOut, "second_out");
    EXPECT_EQ(keys.eosLogit, "eos_b");
}

TEST(PocketTtsLayerKeys, MissingOutputsAreNamedInTheError) {
    const auto message = [](const std::string& text) { return WhatIs(testing::StrEq(text)); };
    std::vector<coreml::MLFeatureDescription> sixLayers;
    for (int i = 0; i < 6; ++i) {
        // Caches are numbered 1, 3, 5 up to 11 and positions 0 to 5. The two lists need equal
        // lengths, not equal numbers.
        sixLayers.push_back(arrayFeature("new_cache_" + std::to_string(2 * i + 1), layerCacheShape));
        sixLayers.push_back(arrayFeature("position" + std::to_string(i), positionShape));
    }
    const auto six = modelWithOutputs(sixLayers);
    // Six caches and six positions agree with each other, so only the expected layer count of 24
    // can fail.
    EXPECT_THAT([&] { PocketTtsLayerKeys::discover(*six, ModelKind::conditioner, 24, "cond_prefill"); },
                ThrowsKind<LayerKeysError>(LayerKeysError::Kind::shapeMismatch,
                                  message("PocketTTS layer-key discovery on cond_prefill: expected 24 cache outputs, "
                                          "found 6")));

    auto fewerPositions = sixLayers;
    // Drops "position5", the last entry pushed. The cache count still equals the expected 6, so
    // the call gets as far as comparing 6 caches with 5 positions.
    fewerPositions.pop_back();
    EXPECT_THAT([&] { PocketTtsLayerKeys::discover(*modelWithOutputs(fewerPositions), ModelKind::conditioner, 6, "cond_prefill"); },
                ThrowsKind<LayerKeysError>(LayerKeysError::Kind::positionMismatch,
                                  message("PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 5 position "
                                          "outputs")));

    auto withoutEos = sixLayers;
    // The name is not "transformer_out", yet the output is found by its shape. The message reports
    // each flow output separately, here one present and one absent.
    withoutEos.push_back(arrayFeature("transformer", {1, 1, 1024}));
    EXPECT_THAT([&] { PocketTtsLayerKeys::discover(*modelWithOutputs(withoutEos), ModelKind::flowLM, 6, "flowlm_step"); },
                ThrowsKind<LayerKeysError>(LayerKeysError::Kind::missingFlowLMOutputs,
                                  message("PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)")));
    // The layers are complete here, so the error comes from the flow outputs alone.
    EXPECT_THAT([&] { PocketTtsLayerKeys::discover(*six, ModelKind::flowLM, 6, "flowlm_step"); },
                ThrowsKind<LayerKeysError>(LayerKeysError::Kind::missingFlowLMOutputs,
                                  message("PocketTTS flowlm_step missing flowlm outputs (transformer=false, eos=false)")));
}

TEST(PocketTtsLayerKeys, NeuralEngineBuildsUseFixedNames) {
    // No model is passed: layer numbers run from 0 up to the count, and each layer has separate k
    // and v cache names. Discovered keys leave the v list unset.
    const auto flow = PocketTtsLayerKeys::aneKeys(2, ModelKind::flowLM);
    EXPECT_THAT(flow.cacheKeys, ElementsAre("new_k_cache0", "new_k_cache1"));
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(flow.vCacheKeys);
    EXPECT_THAT(*flow.vCacheKeys, ElementsAre("new_v_cache0", "new_v_cache1"));
    EXPECT_THAT(flow.positionKeys, ElementsAre("new_position0", "new_position1"));
    EXPECT_EQ(flow.transformerOut, "transformer_out");
    EXPECT_EQ(flow.eosLogit, "is_eos");
    // Zero layers is a valid request that yields empty lists, not an error.
    const auto conditioner = PocketTtsLayerKeys::aneKeys(0, ModelKind::conditioner);
    EXPECT_TRUE(conditioner.cacheKeys.empty());
    EXPECT_FALSE(conditioner.transformerOut);
}

TEST(PocketTtsLayerKeys, TrailingNumbers) {
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("cache_12"), 12);
    // Leading zeros are dropped, so "007" reads as 7.
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("x007"), 7);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("42"), 42);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("cache"), std::nullopt);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(""), std::nullopt);
    // The digits must reach the end of the name; a letter after them means there is no number.
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("cache_3a"), std::nullopt);
    // Too large for 64 bits, or numerals that are no ASCII digits: no number.
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("cache_99999999999999999999"), std::nullopt);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("cache_\u00B2"), std::nullopt);
}

}  // namespace
}  // namespace sonwright
