/*
 * Checks how a CTC model set is located, loaded, downloaded and recovered after a failed load.
 * Some tests write the tiny bundles to a temporary directory and load them with the local hub or
 * directly; others use a scripted hub that fails on demand and records its calls, so retries and
 * purges can be counted without a network. Repository folders sit directly below the fixture's
 * directory, and their names matter because the hub is handed the parent and picks the folder by
 * repository.
 */
#include "sonwright/asr/parakeet/ctc/CtcModels.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "support/HostileJson.hpp"
#include "support/TinyCtcBundles.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::AsrModelsError;
using sonwright::CtcModels;
using sonwright::CtcModelVariant;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace {

// GoogleTest builds a new fixture object for each test, so a test starts with its own temporary
// directory and no vocabulary or bundles left by another.
class CtcModelsFolder : public ::testing::Test {
protected:
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next read. Opening it truncates the file, which lets one test call this several times with
    // different contents.
    void writeVocabulary(const std::string& contents) { std::ofstream(directory_.path() / "vocab.json") << contents; }

    testsupport::TemporaryDirectory directory_;
};

}  // namespace

TEST_F(CtcModelsFolder, DefaultCacheDirectoryIsBelowApplicationData) {
    // The data directory is redirected into the temporary folder, so the expected path does not
    // depend on the machine's own settings.
    testsupport::ScopedEnvironment environment{{"XDG_DATA_HOME", directory_.path().string()}};
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
              directory_.path() / "Sonwright" / "Models" / "parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m).filename(), "parakeet-ctc-110m-coreml");
    const auto configuration = CtcModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

TEST_F(CtcModelsFolder, ModelsExistNeedsBothBundlesAndTheVocabulary) {
    // Passing false leaves out vocab.json, so the vocabulary is the one thing missing when the
    // first check fails.
    testsupport::TinyCtcBundles::write(directory_.path(), false);
    EXPECT_FALSE(CtcModels::modelsExist(directory_.path()));
    // An empty object is enough, because the check asks whether the file is present and not
    // whether it holds tokens.
    writeVocabulary("{}");
    EXPECT_TRUE(CtcModels::modelsExist(directory_.path()));
}

TEST_F(CtcModelsFolder, VocabularyKeepsDecimalKeysAndWarnsAboutOtherValues) {
    writeVocabulary(R"({"0": "\u2581a", "x": "b", "+2": "c", "-3": "d", "+-4": "e", "99999999999": "f"})");
    EXPECT_EQ(CtcModels::loadVocabulary(directory_.path()), (CtcModels::Vocabulary{{0, "\u2581a"}, {2, "c"}, {-3, "d"}}));

    testsupport::LogCapture log;
    // The number 7 is not converted to text. Its entry is skipped with a warning while the entries
    // on both sides of it are kept.
    writeVocabulary(R"({"0": "a", "1": 7, "2": "c"})");
    EXPECT_EQ(CtcModels::loadVocabulary(directory_.path()), (CtcModels::Vocabulary{{0, "a"}, {2, "c"}}));
    EXPECT_TRUE(log.contains("not a string", "CtcModels"));

    // An array is valid JSON but has no keys, so it gives an empty vocabulary. Broken syntax is
    // different: the parser's own exception reaches the caller and is not turned into an
    // AsrModelsError.
    writeVocabulary(R"(["a", "b"])");
    EXPECT_TRUE(CtcModels::loadVocabulary(directory_.path()).empty());
    writeVocabulary("{broken");
    EXPECT_THROW(CtcModels::loadVocabulary(directory_.path()), nlohmann::json::parse_error);
}

TEST_F(CtcModelsFolder, MissingFilesNameWhatIsMissing) {
    EXPECT_THAT([&] { CtcModels::loadVocabulary(directory_.path()); },
                ThrowsKind<AsrModelsError>(AsrModelsError::Kind::modelNotFound,
                                           ErrorProperty(&AsrModelsError::message, "vocab.json"),
                                           ErrorProperty(&AsrModelsError::location, directory_.path() / "vocab.json")));

    EXPECT_THAT([&] { CtcModels::loadDirect(directory_.path(), CtcModelVariant::ctc110m); },
                ThrowsKind<AsrModelsError>(AsrModelsError::Kind::modelNotFound,
                                           ErrorProperty(&AsrModelsError::message, "MelSpectrogram")));

    // This folder is never created, so the load through the local hub must fail in the same way as
    // the direct load from an empty directory.
    const auto folder = directory_.path() / "parakeet-ctc-0.6b-coreml";
    EXPECT_THAT([&] { CtcModels::load(folder, CtcModelVariant::ctc06b, sonwright::CtcModelHub::local()); },
                ThrowsKind<AsrModelsError>(AsrModelsError::Kind::modelNotFound,
                                           ErrorProperty(&AsrModelsError::message, "MelSpectrogram")));
}

TEST_F(CtcModelsFolder, LoadsTheTinySetDirectlyAndFromTheFolder) {
    const auto folder = directory_.path() / "parakeet-ctc-110m-coreml";
    testsupport::TinyCtcBundles::write(folder);
    testsupport::LogCapture log;
    // The variant deliberately disagrees with the folder name. A direct load reads the given
    // folder as it is and records the variant it was told, without deriving one from the other.
    const auto direct = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    EXPECT_TRUE(direct.melSpectrogram && direct.encoder);
    EXPECT_EQ(direct.variant, CtcModelVariant::ctc06b);
    // The tiny vocabulary has two entries although the encoder gives three scores per frame, so
    // the load must not demand that the counts agree.
    EXPECT_EQ(direct.vocabulary.size(), 2U);
    EXPECT_TRUE(log.contains("Loaded MelSpectrogram directly from: ", "CtcModels"));
    EXPECT_TRUE(log.contains("CTC models loaded with computeUnits: cpuAndNeuralEngine", "CtcModels"));
    EXPECT_TRUE(log.contains("Successfully loaded CTC models directly (2 vocab tokens)", "CtcModels"));

    // Here the variant has to match the folder, because the hub finds the bundles by the variant's
    // repository name below the parent directory.
    const auto loaded = CtcModels::load(folder, CtcModelVariant::ctc110m, sonwright::CtcModelHub::local());
    EXPECT_EQ(loaded.configuration, CtcModels::defaultConfiguration());
    EXPECT_TRUE(log.contains("Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary", "CtcModels"));
}

namespace {

// A hub that fails a scripted number of times and records every call.
struct ScriptedHub {
    // Number of load calls that will still throw. Each failing call lowers it by one, so a value
    // of 1 means fail once and then succeed.
    int failures = 0;
    bool offline = false;
    std::vector<std::vector<std::string>> loads;
    std::vector<std::filesystem::path> purges;
    std::vector<std::set<std::string>> diagnoses;

    // The callbacks capture this object by pointer, so the script must outlive the returned hub
    // and stay in place. In return, a test can read the recorded calls from the script after the
    // hub has run.
    sonwright::CtcModelHub hub() {
        sonwright::CtcModelHub hub;
        hub.loadModelsOnce = [this](sonwright::Repo, const std::vector<std::string>& names,
                                    const std::filesystem::path&, coreml::MLComputeUnits) {
            // The call is recorded before it can throw, so failed attempts are counted too and the
            // number in the error text is the attempt, starting at 1.
            loads.push_back(names);
            if (failures > 0) {
                --failures;
                throw AsrModelsError::loadingFailed("broken bundle " + std::to_string(loads.size()));
            }
            // Success hands back an empty map. That is enough for tests that only watch the
            // recovery steps, and it also serves to show what a load does when no models arrive.
            return sonwright::CtcModelHub::Models{};
        };
        hub.purgeCorruptedCache = [this](const std::filesystem::path& folder) { purges.push_back(folder); };
        hub.logLoadFailureSizeDiagnosis = [this](sonwright::Repo, const std::filesystem::path&,
                                                 const std::set<std::string>& required) { diagnoses.push_back(required); };
        hub.offlineMode = [this] { return offline; };
        return hub;
    }
};

}  // namespace

// With one scripted failure, call 1 throws, the repository folder is purged and call 2 returns.
// The purge must name the repository folder and not its parent, which could hold other model sets.
// No size diagnosis is made, since the second attempt worked.
TEST_F(CtcModelsFolder, FirstFailurePurgesTheRepositoryAndTriesOnceMore) {
    testsupport::LogCapture log;
    ScriptedHub script{.failures = 1};
    const auto hub = script.hub();
    CtcModels::loadWithRecovery(hub, sonwright::Repo::parakeetCtc110m, {"AudioEncoder.mlmodelc"}, directory_.path(),
                                coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(script.loads.size(), 2U);
    EXPECT_EQ(script.purges, (std::vector<std::filesystem::path>{directory_.path() / "parakeet-ctc-110m-coreml"}));
    EXPECT_TRUE(log.contains("First load failed: Failed to load ASR models: broken bundle 1"));
    EXPECT_TRUE(log.contains("Deleting cache and re-downloading\u2026"));
    EXPECT_TRUE(script.diagnoses.empty());
}

// With two scripted failures the retry throws as well, and the caller must receive that second
// error, not the first.
TEST_F(CtcModelsFolder, SecondFailureIsDiagnosedAndPassedOn) {
    ScriptedHub script{.failures = 2};
    const auto hub = script.hub();
    EXPECT_THAT(
        [&] {
            CtcModels::loadWithRecovery(hub, sonwright::Repo::parakeetCtc06b, {"Extra.mlmodelc"}, directory_.path(),
                                        coreml::MLComputeUnits::cpuOnly);
        },
        ThrowsKind<AsrModelsError>(AsrModelsError::Kind::loadingFailed,
                                   ErrorProperty(&AsrModelsError::message, "broken bundle 2")));
    ASSERT_EQ(script.diagnoses.size(), 1U);
    // The diagnosis covers the two standard CTC bundles joined with the names asked for. Being a
    // set, it would list a name found in both just once.
    EXPECT_EQ(script.diagnoses[0],
              (std::set<std::string>{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "Extra.mlmodelc"}));
}

// Offline, a deleted cache could not be fetched again, so a failed load must leave the files alone
// and must not be retried.
TEST_F(CtcModelsFolder, OfflineModeKeepsTheCache) {
    testsupport::LogCapture log;
    ScriptedHub script{.failures = 1, .offline = true};
    const auto hub = script.hub();
    EXPECT_THROW(CtcModels::loadWithRecovery(hub, sonwright::Repo::parakeetCtc110m, {"A"}, directory_.path(),
                                             coreml::MLComputeUnits::cpuOnly),
                 AsrModelsError);
    EXPECT_TRUE(script.purges.empty());
    EXPECT_EQ(script.loads.size(), 1U);
    EXPECT_TRUE(log.contains("Offline mode: load failed and re-download blocked. "));
}

TEST_F(CtcModelsFolder, DownloadSkipsACompleteFolderAndForcingRemovesOnlyTheRepository) {
    const auto folder = directory_.path() / "parakeet-ctc-110m-coreml";
    testsupport::TinyCtcBundles::write(folder);
    testsupport::LogCapture log;
    ScriptedHub script;
    // A folder that already has both bundles and the vocabulary ends the download early, so the
    // hub receives no load call.
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, false, script.hub()), folder);
    EXPECT_TRUE(script.loads.empty());
    EXPECT_TRUE(log.contains("CTC models already present at: " + folder.string()));

    // A caller's target that is not the repository folder survives a forced download.
    const auto other = directory_.path() / "mine";
    std::filesystem::create_directories(other);
    std::ofstream(other / "keep.txt") << "x";
    // Forcing clears the repository folder next to the caller's target, which is why the complete
    // set written above is gone afterwards. The returned path is still the one the caller passed.
    EXPECT_EQ(CtcModels::download(other, CtcModelVariant::ctc110m, true, script.hub()), other);
    EXPECT_TRUE(std::filesystem::exists(other / "keep.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The models are requested one at a time, so the hub sees two calls with one name each, mel
    // model first.
    EXPECT_EQ(script.loads, (std::vector<std::vector<std::string>>{{"MelSpectrogram.mlmodelc"}, {"AudioEncoder.mlmodelc"}}));
    EXPECT_TRUE(log.contains("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));
}

// The scripted hub reports success but returns no models. The load must notice the gap itself,
// because no exception from the hub will signal it.
TEST_F(CtcModelsFolder, LoadWithoutModelsFromTheHubFails) {
    const auto folder = directory_.path() / "parakeet-ctc-110m-coreml";
    ScriptedHub script;
    EXPECT_THAT([&] { CtcModels::load(folder, CtcModelVariant::ctc110m, script.hub()); },
                ThrowsKind<AsrModelsError>(
                    AsrModelsError::Kind::loadingFailed,
                    WhatIs("Failed to load ASR models: Failed to load CTC MelSpectrogram or AudioEncoder models")));
}

// With the flag set, the recovery wrapper steps aside: the first error goes straight to the
// caller, with no purge and no second attempt. Otherwise a hub that already retries would have its
// cache handling repeated from outside.
TEST_F(CtcModelsFolder, AHubThatRecoversItselfIsCalledOnce) {
    ScriptedHub script{.failures = 1};
    auto hub = script.hub();
    hub.recoversItself = true;
    EXPECT_THROW(CtcModels::loadWithRecovery(hub, sonwright::Repo::parakeetCtc110m, {"A"}, directory_.path(),
                                             coreml::MLComputeUnits::cpuOnly),
                 AsrModelsError);
    EXPECT_EQ(script.loads.size(), 1U);
    EXPECT_TRUE(script.purges.empty());
    EXPECT_TRUE(sonwright::CtcModelHub::hubClient().recoversItself);
}

TEST_F(CtcModelsFolder, HostileVocabulariesAreRefusedOrReadToABoundedTable) {
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(R"({"0": "\u2581a", "1": "b", "2": "c"})"),
        [&](const std::string& contents) {
            writeVocabulary(contents);
            // The starting document has three entries, so a successful read may give fewer but not
            // more. Contents that cannot be read may end in one of the error types listed below.
            EXPECT_LE(CtcModels::loadVocabulary(directory_.path()).size(), 3U);
        },
        testsupport::errorOf<AsrModelsError, nlohmann::json::exception>());
}
