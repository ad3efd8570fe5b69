/*
 * Checks how the three feature providers map an input name to one of the arrays they were built
 * with. Each test section creates distinct arrays, compares the advertised names as a sorted set,
 * and then looks up real and invented names through one shared helper. The invented names show
 * which part of a name decides the result and which array is the fallback.
 */
#include "sonwright/asr/parakeet/unified/UnifiedFeatureProviders.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "coreml/MLMultiArray.hpp"

namespace sonwright {
namespace {

using Array = std::shared_ptr<coreml::MLMultiArray>;

// Each call makes a separate array, so comparing the shared pointers tells which input was
// returned; the contents play no part.
Array providerArray() { return coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::float32); }

struct ProviderLookup {
    std::string name;
    Array expected;
};

// Every name gets a value; which one depends only on the name's length and first character.
void expectProviderLookups(const coreml::MLFeatureProvider& provider, const std::vector<ProviderLookup>& lookups) {
    for (const auto& [name, expected] : lookups) {
        const auto value = provider.featureValue(name);
        // Stops the helper before an empty optional is read. The remaining lookups of that list
        // are skipped, but the calling test goes on.
        ASSERT_TRUE(value.has_value()) << "'" << name << "'";
        EXPECT_EQ(value->multiArrayValue(), expected) << "'" << name << "'";
    }
}

TEST(UnifiedFeatureProviders, NamesAreToldApartByLengthAndFirstCharacter) {
    const auto mel = providerArray(), melLength = providerArray();
    const UnifiedEncoderFeatureProvider encoder(mel, melLength);
    EXPECT_EQ(encoder.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
    // Three characters select mel and other lengths fall through to the length array, so "mels"
    // misses by one character.
    expectProviderLookups(encoder, {{"mel", mel}, {"mel_length", melLength}, {"abc", mel}, {"", melLength}, {"mels", melLength}});

    const auto h = providerArray(), c = providerArray(), targets = providerArray(), targetLength = providerArray();
    const UnifiedDecoderFeatureProvider decoder(h, c, targets, targetLength);
    EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"c_in", "h_in", "target_length", "targets"}));
    // Seven characters select targets. Four characters select h when the first is 'h' and c
    // otherwise, so "x_in" gives c. Other lengths give the target length, even for "h".
    expectProviderLookups(decoder, {{"targets", targets},
                            {"target_length", targetLength},
                            {"h_in", h},
                            {"c_in", c},
                            {"hxyz", h},
                            {"x_in", c},
                            {"abcdefg", targets},
                            {"", targetLength},
                            {"h", targetLength}});

    const auto encoderStep = providerArray(), decoderStep = providerArray();
    const UnifiedJointDecisionFeatureProvider joint(encoderStep, decoderStep);
    EXPECT_EQ(joint.featureNames(), (std::set<std::string>{"decoder_step", "encoder_step"}));
    // Only a leading 'e' selects the encoder step, whatever the length. The empty name has no
    // first character and must fall to the decoder step.
    expectProviderLookups(joint, {{"encoder_step", encoderStep},
                          {"decoder_step", decoderStep},
                          {"e", encoderStep},
                          {"", decoderStep},
                          {"x", decoderStep}});
}

}  // namespace
}  // namespace sonwright
