/*
 * Checks the path from audio samples to a speaker embedding: a preprocessor model turns samples
 * into `features`, a network turns those into `embedding`, and the values are read flat and scaled
 * to unit length. The fixture runs tiny model bundles from disk, whose output can be worked out by
 * hand. The later tests put function-backed models in their place to return odd shapes, zeros or
 * wrongly named outputs.
 */
#include "sonwright/speaker/CampPlusEmbedder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelError.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/AudioFixtures.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyAuxiliaryBundles.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArrayDataType;
using testsupport::ThrowsKind;
using testsupport::TinyCampPlusBundles;
using testsupport::WhatIs;

// 16 kHz audio whose 160-sample frames all hold the same ramp, so the tiny preprocessor's
// features are the ramp's values.
std::vector<float> rampAudio(std::int64_t frames) {
    std::vector<float> samples;
    for (std::int64_t f = 0; f < frames; ++f) {
        // Values run from -80/128 = -0.625 to 79/128, in steps of 1/128 that a float holds
        // exactly.
        for (std::int64_t i = 0; i < 160; ++i) samples.push_back(static_cast<float>(i - 80) / 128.0f);
    }
    return samples;
}

class CampPlusEmbedderTest : public ::testing::Test {
protected:
    // The bundles are written once for the whole suite, while `embedder_` loads them anew for each
    // test. `folder_` must therefore be set here, before the first fixture object is built.
    static void SetUpTestSuite() {
        folder_ = new testsupport::TemporaryDirectory;
        TinyCampPlusBundles::writePreprocessor(folder_->path());
        TinyCampPlusBundles::writeNetwork(folder_->path());
    }
    static void TearDownTestSuite() { delete folder_; }

    CampPlusEmbedder embedder_{CampPlusModels::load(folder_->path())};
    static testsupport::TemporaryDirectory* folder_;
};

testsupport::TemporaryDirectory* CampPlusEmbedderTest::folder_ = nullptr;

TEST_F(CampPlusEmbedderTest, EmbedsSpeechAsTheNetworksOutputScaledToUnitLength) {
    const auto audio = rampAudio(25);
    const auto embedding = embedder_.embed(audio);
    ASSERT_EQ(embedding.size(), CampPlusEmbedder::embeddingDim);

    // The network's output for the ramp features, computed here, points the same way.
    std::vector<double> expected(CampPlusEmbedder::embeddingDim);
    double squares = 0;
    for (std::size_t row = 0; row < expected.size(); ++row) {
        for (std::size_t column = 0; column < 160; ++column) {
            // Weights are stored row by row, 160 to a row, and the feature in a column is that
            // sample of the ramp. Since all frames are alike, one frame's product gives the
            // direction for the whole clip.
            expected[row] += TinyCampPlusBundles::weights()[row * 160 + column] * (static_cast<double>(column) - 80) / 128;
        }
        squares += expected[row] * expected[row];
    }
    // Dividing by the root of the summed squares gives the expected vector length 1, the same
    // scaling the embedder applies.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(embedding[i], expected[i] / std::sqrt(squares), 1e-5) << i;
    EXPECT_NEAR(CampPlusEmbedder::cosine(embedding, embedding), 1.0f, 1e-6f);

    // The same from a file.
    const testsupport::TemporaryDirectory files;
    testsupport::writeAudioFile(files / "voice.wav", audio, 1, 16'000);
    const auto fromFile = embedder_.embed(files / "voice.wav");
    EXPECT_GT(CampPlusEmbedder::cosine(fromFile, embedding), 0.9999f);
}

TEST_F(CampPlusEmbedderTest, EmptyAudioFailsWithTheRuntimesError) {
    EXPECT_THROW(embedder_.embed(std::vector<float>{}), coreml::MLModelError);
    EXPECT_EQ(embedder_.embed(rampAudio(2)).size(), CampPlusEmbedder::embeddingDim);  // still usable
}

// No division by the vectors' lengths takes place: 100 shared indices times 0.5 * 2 give 100. The
// result is a true cosine only for vectors of unit length, such as those from `embed`.
TEST(CampPlusEmbedder, CosineSumsTheProductsOfTheIndicesBothHave) {
    const std::vector<float> longer(192, 0.5f);
    const std::vector<float> shorter(100, 2.0f);
    EXPECT_EQ(CampPlusEmbedder::cosine(longer, shorter), 100.0f);
    EXPECT_EQ(CampPlusEmbedder::cosine(shorter, longer), 100.0f);
    EXPECT_EQ(CampPlusEmbedder::cosine({}, longer), 0.0f);
    EXPECT_EQ(CampPlusEmbedder::cosine(longer, {}), 0.0f);
}

// ---- In-process models for what a broken model could give ---------------------------------

std::shared_ptr<coreml::MLModel> modelGiving(std::string input, std::string output,
                                             std::shared_ptr<coreml::MLMultiArray> value) {
    // The input accepts one row of any length, so the same helper can stand for the preprocessor
    // and the network. The output declares no shape, which leaves room for the odd arrays below.
    return testsupport::makeFunctionModel(
        {.inputs = {testsupport::arrayFeature(input, {1, 160}, MLMultiArrayDataType::float32,
                                              {.type = coreml::MLMultiArrayShapeConstraint::Type::range,
                                               .sizeRangeForDimension = {{1, 1}, {0, std::nullopt}}})},
         .outputs = {testsupport::arrayFeature(output, {})}},
        [output, value](const coreml::MLFeatureProvider&, coreml::MLState*) {
            // The input is ignored, and each prediction returns the same array under the given
            // name.
            return coreml::MLDictionaryFeatureProvider::Dictionary{{output, value}};
        });
}

// Embedding sizes of 4, 0 and 2 are accepted here, so `embed` does not insist on `embeddingDim`.
// The zero row must skip the scaling, where 0 / 0 would give NaN. In the last row (3, -4) has
// length 5 and becomes (0.6, -0.8).
TEST(CampPlusEmbedder, ReadsAnyEmbeddingOutputAndNamesAMissingOne) {
    const auto features = testsupport::arrayOf({1, 160}, std::vector<double>(160, 1.0));
    const auto preprocessor = modelGiving("waveform", "features", features);
    const std::vector<float> audio(320, 0.1f);
    const struct {
        const char* name;
        std::shared_ptr<coreml::MLMultiArray> embedding;
        std::vector<float> expected;
    } reads[] = {
        {"all zeros stay zeros", testsupport::arrayOf({1, 4}, {0, 0, 0, 0}), {0, 0, 0, 0}},
        {"no values give no values", testsupport::arrayOf({1, 0}, {}), {}},
        {"float16 of any shape, read flat", testsupport::arrayOf({2, 1, 1}, {3, -4}, MLMultiArrayDataType::float16), {0.6f, -0.8f}},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.name);
        CampPlusEmbedder embedder({preprocessor, modelGiving("feats", "embedding", c.embedding)});
        EXPECT_EQ(embedder.embed(audio), c.expected);
    }

    // Building an embedder from a model with the wrong output name succeeds; the error comes only
    // from `embed`. Each stage names its own missing output, which tells the two failures apart.
    CampPlusEmbedder noFeatures({modelGiving("waveform", "fbank", features), modelGiving("feats", "embedding", features)});
    EXPECT_THAT([&] { noFeatures.embed(audio); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     WhatIs("ASR processing failed: CAM++ preprocessor produced no `features`")));
    CampPlusEmbedder noEmbedding({preprocessor, modelGiving("feats", "xvector", features)});
    EXPECT_THAT([&] { noEmbedding.embed(audio); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     WhatIs("ASR processing failed: CAM++ produced no `embedding`")));
}

}  // namespace
}  // namespace sonwright
