/*
 * Checks how the two CAM++ models are found and loaded from a local folder, without a download.
 * The preprocessor and the network may both be compiled bundles, or the network may be a package
 * that `load` compiles itself. `modelsExist` is stricter than `load`: it counts compiled bundles
 * only.
 */
#include "sonwright/speaker/CampPlusModels.hpp"

#include <gtest/gtest.h>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/speaker/CampPlusEmbedder.hpp"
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
using testsupport::TinyCampPlusBundles;
using testsupport::WhatIs;

// TMPDIR points at a folder of the test's own, so files left over from compiling a package can be
// noticed. `temporary_` must be declared before `environment_`, which reads its path.
class CampPlusModelsTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory folder_;
    testsupport::TemporaryDirectory temporary_;
    testsupport::ScopedEnvironment environment_{{{"TMPDIR", temporary_.path().string()}}};
    testsupport::LogCapture log_;
};

TEST_F(CampPlusModelsTest, LoadsBothBundlesWithTheirComputeUnits) {
    TinyCampPlusBundles::writePreprocessor(folder_.path());
    TinyCampPlusBundles::writeNetwork(folder_.path());
    EXPECT_TRUE(CampPlusModels::modelsExist(folder_.path()));

    const auto models = CampPlusModels::load(folder_.path());
    EXPECT_EQ(models.preprocessor()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.model()->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(log_.contains("Loaded CAM++ speaker-embedding models", "CampPlusModels"));
}

TEST_F(CampPlusModelsTest, ANetworkPresentOnlyAsAPackageIsCompiledAtEveryLoadAndLeavesNothingBehind) {
    TinyCampPlusBundles::writePreprocessor(folder_.path());
    TinyCampPlusBundles::writeNetwork(folder_.path(), ModelForm::package);
    EXPECT_FALSE(CampPlusModels::modelsExist(folder_.path()));

    // The second round shows that loading works again although the first saved no compiled bundle
    // beside the package.
    for (int load = 0; load < 2; ++load) {
        CampPlusEmbedder embedder(CampPlusModels::load(folder_.path()));
        EXPECT_EQ(embedder.embed(std::vector<float>(480, 0.25f)).size(), CampPlusEmbedder::embeddingDim);
        // Checked while the embedder is still alive and after it has run, so it must not need the
        // temporary files any more.
        EXPECT_TRUE(fs::is_empty(temporary_.path()));
        EXPECT_FALSE(fs::exists(folder_ / "CamPlusPlus.mlmodelc"));
    }
}

TEST_F(CampPlusModelsTest, AMissingModelIsNamedAndOnlyBothBundlesCountAsPresent) {
    TinyCampPlusBundles::writePreprocessor(folder_.path());
    EXPECT_FALSE(CampPlusModels::modelsExist(folder_.path()));
    // The preprocessor is there, so the error has to name the network as the missing one.
    EXPECT_THAT([&] { CampPlusModels::load(folder_.path()); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     WhatIs("ASR processing failed: CAM++ model not found: CamPlusPlus")));
}

}  // namespace
}  // namespace sonwright
