// Loading the Canary model set from a folder: the precisions' file names, the package
// fallback and the errors of a missing model.
#include "sonwright/asr/canary/CanaryModels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyCanaryBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::ThrowsKind;
using testsupport::ErrorProperty;

// Loads Canary model sets from folders filled with tiny bundles, with no download involved. Each
// test writes a set, removes or replaces one part, and checks what modelsExist answers or which
// error load raises. The two can differ: a folder holding the preprocessor only as a package
// loads, yet modelsExist reports it as incomplete.
TEST(CanaryModelsTest, ModelsExistOnlyForThePrecisionWhoseFilesAreThere) {
    testsupport::TemporaryDirectory folder;
    testsupport::TinyCanaryBundles::write(folder.path(), "Encoder", "Decoder");
    EXPECT_TRUE(CanaryModels::modelsExist(folder.path(), CanaryPrecision::fp16));
    EXPECT_FALSE(CanaryModels::modelsExist(folder.path(), CanaryPrecision::int4));
    EXPECT_FALSE(CanaryModels::modelsExist(folder.path(), CanaryPrecision::int8));
    fs::remove(folder.path() / "vocab.json");
    // The vocabulary counts as part of the set: all the fp16 bundles are still there, and removing
    // this one file turns the answer to false.
    EXPECT_FALSE(CanaryModels::modelsExist(folder.path(), CanaryPrecision::fp16));
}

TEST(CanaryModelsTest, AMissingModelIsNamedByItsBaseName) {
    testsupport::TemporaryDirectory folder;
    testsupport::TinyCanaryBundles::write(folder.path(), "Encoder", "Decoder");
    // The folder holds the fp16 names, so int8 finds no encoder of its own. The message carries
    // the name without its .mlmodelc ending.
    EXPECT_THAT([&] { CanaryModels::load(folder.path(), CanaryPrecision::int8); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, "Canary model not found: EncoderInt8")));
    // The fp16 encoder and decoder are present, so the load gets past them and the projection is
    // the model reported.
    fs::remove_all(folder.path() / "Projection.mlmodelc");
    EXPECT_THAT([&] { CanaryModels::load(folder.path(), CanaryPrecision::fp16); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, "Canary model not found: Projection")));
    fs::remove(folder.path() / "vocab.json");
    testsupport::TinyCanaryBundles::write(folder.path(), "Encoder", "Decoder");
    // The write above puts the projection back but also the vocabulary, so the vocabulary has to
    // be removed after it. With all models in place, the failure then comes from the tokenizer,
    // with its own error type.
    fs::remove(folder.path() / "vocab.json");
    EXPECT_THAT([&] { CanaryModels::load(folder.path(), CanaryPrecision::fp16); },
                ThrowsKind<Tokenizer::Error>(Tokenizer::Error::Kind::fileNotReadable));
}

TEST(CanaryModelsTest, APackageOnlyPreprocessorIsCompiledForTheLoadAndLeavesNothingBehind) {
    testsupport::TemporaryDirectory folder;
    testsupport::TemporaryDirectory temporary;
    // TMPDIR gets a folder of its own, so that the emptiness check after the load sees what this
    // load left there and nothing from other programs.
    testsupport::ScopedEnvironment environment({{"TMPDIR", temporary.path().string()}});
    testsupport::TinyCanaryBundles::write(folder.path());
    fs::remove_all(folder.path() / "Preprocessor.mlmodelc");
    testsupport::TinyCanaryBundles::writePreprocessorPackage(folder.path());

    const auto models = CanaryModels::load(folder.path(), CanaryPrecision::int8);
    ASSERT_NE(models.preprocessor, nullptr);
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    // The compiled bundle is not stored beside the package. That is why modelsExist still answers
    // false after a successful load.
    EXPECT_FALSE(fs::exists(folder.path() / "Preprocessor.mlmodelc"));
    EXPECT_FALSE(CanaryModels::modelsExist(folder.path(), CanaryPrecision::int8));
    // The compiled model runs after its temporary folder is gone.
    auto signal = coreml::MLMultiArray::make({1, 240'000}, coreml::MLMultiArrayDataType::float32);
    // The input is -0.5 throughout and the expected output is +0.5, so a correct result cannot be
    // the input handed straight back.
    signal->fill(-0.5F);
    auto length = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    length->fill(240'000);
    const auto outputs = models.preprocessor->prediction(
        coreml::MLDictionaryFeatureProvider{{"audio_signal", signal}, {"audio_length", length}});
    EXPECT_FLOAT_EQ(outputs->multiArray("processed")->value(0).floatValue(), 0.5F);
    EXPECT_EQ(outputs->multiArray("processed_length")->value(0).int64Value(), 1501);
}

}  // namespace
}  // namespace sonwright
