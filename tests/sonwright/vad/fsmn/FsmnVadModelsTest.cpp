/*
 * Exercises loading the FSMN-VAD pair, a preprocessor and a scorer, from a folder on disk. Each
 * test writes tiny bundles into folder_, asks modelsExist what it sees there, then calls load and
 * checks the models, the files left behind or the error. TMPDIR points at a second, private
 * folder, so whatever loading leaves in temporary storage can be seen by looking there.
 */
#include "sonwright/vad/fsmn/FsmnVadModels.hpp"

#include <gtest/gtest.h>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/vad/fsmn/FsmnVadManager.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyAuxiliaryBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::ModelForm;
using testsupport::ThrowsKind;
using testsupport::TinyFsmnVadBundles;
using testsupport::WhatIs;

class FsmnVadModelsTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory folder_;
    testsupport::TemporaryDirectory temporary_;
    // Declared after temporary_ because its initialiser reads that path: members are built in
    // declaration order and destroyed in reverse.
    testsupport::ScopedEnvironment environment_{{{"TMPDIR", temporary_.path().string()}}};
    testsupport::LogCapture log_;
};

TEST_F(FsmnVadModelsTest, LoadsBothBundlesWithTheirComputeUnits) {
    TinyFsmnVadBundles::writePreprocessor(folder_.path());
    TinyFsmnVadBundles::writeScorer(folder_.path());
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder_.path()));

    const auto models = FsmnVadModels::load(folder_.path());
    EXPECT_EQ(models.preprocessor()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.scorer()->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(log_.contains("Loaded FSMN-VAD models", "FsmnVadModels"));
}

TEST_F(FsmnVadModelsTest, AScorerPresentOnlyAsAPackageIsCompiledAndLeavesNothingBehind) {
    TinyFsmnVadBundles::writePreprocessor(folder_.path());
    TinyFsmnVadBundles::writeScorer(folder_.path(), ModelForm::package);
    // False although load succeeds two lines on: modelsExist does not count a package, so its
    // answer is no precondition for load.
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder_.path()));

    FsmnVadManager manager(FsmnVadModels::load(folder_.path()));
    // 32,000 samples come back as one segment ending at 2,000, that is 16 samples per millisecond,
    // or 16 kHz.
    EXPECT_EQ(manager.detect(std::vector<float>(32'000, 0.9f)), (std::vector<FsmnVadSegment>{{0, 2'000}}));
    EXPECT_TRUE(fs::is_empty(temporary_.path()));  // the compiled scorer is gone
    EXPECT_FALSE(fs::exists(folder_ / "FsmnVad.mlmodelc"));
    EXPECT_TRUE(fs::exists(folder_ / "FsmnVad.mlpackage"));
}

TEST_F(FsmnVadModelsTest, AMissingModelIsNamedAndOnlyBothBundlesCountAsPresent) {
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder_.path()));
    // With both models absent the error names the preprocessor; the scorer is named only once the
    // preprocessor exists.
    EXPECT_THAT([&] { FsmnVadModels::load(folder_.path()); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     WhatIs("ASR processing failed: FSMN-VAD model not found: FsmnVadPreprocessor")));

    TinyFsmnVadBundles::writePreprocessor(folder_.path());
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder_.path()));
    EXPECT_THAT([&] { FsmnVadModels::load(folder_.path()); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     WhatIs("ASR processing failed: FSMN-VAD model not found: FsmnVad")));
}

}  // namespace
}  // namespace sonwright
