/*
 * Checks the providers that pass one model's output on as another model's input. `chain` looks up
 * an output by name and offers the same array under a new name, and the diarizer version can add
 * further features. `batchProvider` builds one provider for each waveform and mask pair. Arrays
 * are compared by pointer, so a copy with equal contents would fail.
 */
#include "sonwright/shared/ZeroCopyFeatureProvider.hpp"

#include <gtest/gtest.h>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/shared/ZeroCopyDiarizerFeatureProvider.hpp"

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::ZeroCopyDiarizerFeatureProvider;
using sonwright::ZeroCopyFeatureProvider;

namespace {

TEST(ZeroCopyFeatureProvider, ChainsOneOutputUnderANewNameWithoutCopying) {
    auto encoded = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32);
    coreml::MLDictionaryFeatureProvider outputs{{"encoder", encoded}, {"length", MLFeatureValue::fromInt64(4)}};
    auto chained = ZeroCopyFeatureProvider::chain(outputs, "encoder", "encoder_output");
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"encoder_output"}));
    EXPECT_EQ(chained->multiArray("encoder_output"), encoded);
    // An output name that does not exist gives a null provider instead of an exception, so callers
    // must check before use.
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(outputs, "missing", "x"), nullptr);
}

// The additional features also hold an `in`, the integer 1. The chained array takes that name,
// while `extra` is kept beside it.
TEST(ZeroCopyDiarizerFeatureProvider, ChainReplacesAnAdditionalFeatureOfTheSameName) {
    auto value = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
    coreml::MLDictionaryFeatureProvider outputs{{"out", value}};
    auto chained = ZeroCopyDiarizerFeatureProvider::chain(
        outputs, "out", "in", {{"in", MLFeatureValue::fromInt64(1)}, {"extra", MLFeatureValue::fromInt64(2)}});
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"extra", "in"}));
    EXPECT_EQ(chained->multiArray("in"), value);
    EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(outputs, "absent", "in"), nullptr);
}

TEST(ZeroCopyDiarizerFeatureProvider, BatchProviderPairsWaveformsWithMasksUpToTheShorterList) {
    std::vector<std::shared_ptr<MLMultiArray>> waveforms, masks;
    for (int i = 0; i < 3; ++i) waveforms.push_back(MLMultiArray::make({1, 8}, MLMultiArrayDataType::float32));
    for (int i = 0; i < 2; ++i) masks.push_back(MLMultiArray::make({1, 8}, MLMultiArrayDataType::float32));
    auto providers = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    // Three waveforms and two masks give two providers, and the third waveform is dropped. This
    // has to be an ASSERT because the loop indexes `masks` by provider.
    ASSERT_EQ(providers.size(), 2u);
    for (std::size_t i = 0; i < providers.size(); ++i) {
        EXPECT_EQ(providers[i]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
        EXPECT_EQ(providers[i]->multiArray("waveform"), waveforms[i]);
        EXPECT_EQ(providers[i]->multiArray("mask"), masks[i]);
    }
}

}  // namespace
