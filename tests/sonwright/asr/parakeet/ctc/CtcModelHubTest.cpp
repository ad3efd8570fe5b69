#include "sonwright/asr/parakeet/ctc/CtcModelHub.hpp"

#include <gtest/gtest.h>

#include "support/TinyCtcBundles.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "support/TemporaryDirectory.hpp"

using sonwright::CtcModelHub;

TEST(CtcModelHub, LocalHubLoadsFromTheRepositoryFolderAndNeverPurges) {
    testsupport::TemporaryDirectory directory;
    const auto folder = directory.path() / "parakeet-ctc-110m-coreml";
    testsupport::TinyCtcBundles::write(folder);
    const auto hub = CtcModelHub::local();
    const auto models = hub.loadModelsOnce(sonwright::Repo::parakeetCtc110m, {"MelSpectrogram.mlmodelc"},
                                           directory.path(), coreml::MLComputeUnits::cpuOnly);
    ASSERT_EQ(models.count("MelSpectrogram.mlmodelc"), 1U);
    EXPECT_EQ(models.at("MelSpectrogram.mlmodelc")->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);

    hub.purgeCorruptedCache(folder);
    EXPECT_TRUE(std::filesystem::exists(folder / "MelSpectrogram.mlmodelc"));

    try {
        hub.loadModelsOnce(sonwright::Repo::parakeetCtc06b, {"AudioEncoder.mlmodelc"}, directory.path(),
                           coreml::MLComputeUnits::cpuOnly);
        FAIL() << "expected modelNotFound";
    } catch (const sonwright::AsrModelsError& error) {
        EXPECT_EQ(error.kind(), sonwright::AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(error.message(), "AudioEncoder");
    }
}
