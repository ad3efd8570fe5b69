/*
 * Runs the local hub against real bundles on disk. A tiny model set is written into a repository
 * folder, loaded through the folder's parent, and must still be there after a purge request. A
 * bundle that was never written must be refused by name.
 */
#include "sonwright/asr/parakeet/ctc/CtcModelHub.hpp"

#include <gtest/gtest.h>

#include "support/TinyCtcBundles.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::CtcModelHub;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

TEST(CtcModelHub, LocalHubLoadsFromTheRepositoryFolderAndNeverPurges) {
    testsupport::TemporaryDirectory directory;
    // The load call below gets only the parent directory, so this folder must carry the name that
    // belongs to the 110m repository or the hub would not find it.
    const auto folder = directory.path() / "parakeet-ctc-110m-coreml";
    testsupport::TinyCtcBundles::write(folder);
    const auto hub = CtcModelHub::local();
    const auto models = hub.loadModelsOnce(sonwright::Repo::parakeetCtc110m, {"MelSpectrogram.mlmodelc"},
                                           directory.path(), coreml::MLComputeUnits::cpuOnly);
    ASSERT_EQ(models.count("MelSpectrogram.mlmodelc"), 1U);
    EXPECT_EQ(models.at("MelSpectrogram.mlmodelc")->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);

    hub.purgeCorruptedCache(folder);
    EXPECT_TRUE(std::filesystem::exists(folder / "MelSpectrogram.mlmodelc"));

    // Only the 110m folder was written, so the 06b repository has nothing on disk and the local
    // hub has to fail instead of fetching it.
    EXPECT_THAT(
        [&] {
            hub.loadModelsOnce(sonwright::Repo::parakeetCtc06b, {"AudioEncoder.mlmodelc"}, directory.path(),
                               coreml::MLComputeUnits::cpuOnly);
        },
        ThrowsKind<sonwright::AsrModelsError>(sonwright::AsrModelsError::Kind::modelNotFound,
                                              ErrorProperty(&sonwright::AsrModelsError::message, "AudioEncoder")));
}
