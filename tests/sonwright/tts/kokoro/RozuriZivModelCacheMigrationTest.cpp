// The repair of legacy Kokoro stage bundles on a temporary cache against a loopback hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "support/ChildProcess.hpp"
#include "support/ThrowsKind.hpp"
#include "tests/sonwright/tts/kokoro/KokoroHubFixture.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::LoopbackHttpServer;
using testsupport::ThrowsKind;
using testsupport::TinyKokoroRepository;
using testsupport::WhatIs;

constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
constexpr std::string_view tail = "KokoroTail_v2.mlmodelc";
// The variable through which the two-process test hands its models folder to the child; the child
// test skips itself when it is unset.
constexpr const char* childFolderVariable = "KOKORO_REPAIR_CHILD_MODELS";

// Each test starts from a complete, current cache written straight to disk, then damages it as
// needed. Because that set-up asks nothing of the hub, an empty request list after repair() means
// the repair itself stayed offline.
class RozuriZivModelCacheMigrationTest : public testsupport::KokoroHubFixture {
protected:
    void SetUp() override {
        KokoroHubFixture::SetUp();
        TinyKokoroRepository::writeCacheFolder(englishFolder(), "ANE");
    }

    // Replaces the bundles `names` of the cache with legacy ones.
    void makeLegacy(std::initializer_list<std::string_view> names) {
        for (const auto name : names) {
            // The current bundle goes first so that none of its files survive beside the legacy
            // ones.
            fs::remove_all(englishFolder() / name);
            // `false` writes the bundle without the flexible-shape metadata, which is what makes
            // it count as legacy.
            TinyKokoroRepository::writeStageBundle(englishFolder(), name, false);
        }
    }

    // Goes through the process-wide coordinator, so all tests in this process, and both threads of
    // the concurrency test, use one instance.
    void repair() {
        RozuriZivModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::rozuriZiv, modelsFolder(),
                                                                         englishFolder());
    }

    // Reads the program text itself, so a test can compare a bundle's content before and after a
    // repair.
    std::string program(std::string_view bundle) const {
        return testsupport::readFile(englishFolder() / bundle / "model.mil");
    }

    // Whether the seven bundles are current and no backup is left.
    void expectRepaired() const {
        for (const auto name : TinyKokoroRepository::stageBundles) {
            EXPECT_TRUE(current(englishFolder() / name)) << name;
            EXPECT_FALSE(fs::exists(englishFolder() / backupName(name))) << name;
        }
    }
};

TEST_F(RozuriZivModelCacheMigrationTest, CurrentBundlesAreLeftAloneWithoutARequest) {
    const auto before = listing(englishFolder());
    repair();
    EXPECT_EQ(listing(englishFolder()), before);
    EXPECT_THAT(server_.requests(), IsEmpty());
    EXPECT_THAT(log_.messages(), IsEmpty());
}

TEST_F(RozuriZivModelCacheMigrationTest, LegacyBundlesAreReplacedVerifiedAndTheirBackupsRemoved) {
    // Tail is named first here, yet the log message below lists Albert first: the order of the
    // report does not follow the order of the damage.
    makeLegacy({tail, albert});
    repair();
    expectRepaired();
    EXPECT_TRUE(log_.containsExactly("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: "
                                     "KokoroAlbert.mlmodelc, KokoroTail_v2.mlmodelc",
                                     platform::LogType::error));
    EXPECT_TRUE(log_.contains("Kokoro ANE flexible-shape cache migration completed", "RozuriZivModelCacheMigration"));
    // Only the two moved bundles were fetched.
    for (const auto& path : hub_.fileRequests()) {
        EXPECT_TRUE(path.starts_with("ANE/KokoroAlbert.mlmodelc/") || path.starts_with("ANE/KokoroTail_v2.mlmodelc/"))
            << path;
    }
    // The loop above would pass on an empty list, so this shows that something was in fact
    // downloaded.
    EXPECT_FALSE(hub_.fileRequests().empty());
    // Without a handler the hub can no longer supply files, so a repair that tried to download
    // would throw and fail the test.
    server_.setHandler({});  // a second repair has nothing to do
    repair();
}

// Goes beyond the metadata check: the downloaded bundle must load and give a prediction.
TEST_F(RozuriZivModelCacheMigrationTest, ReplacedBundlesRunInTheRuntime) {
    makeLegacy({albert});
    repair();
    const auto model = coreml::MLModel::load(englishFolder() / albert, coreml::MLModelConfiguration{});
    const auto ids = coreml::MLMultiArray::make({1, 3}, coreml::MLMultiArrayDataType::int32);
    const auto mask = coreml::MLMultiArray::make({1, 3}, coreml::MLMultiArrayDataType::int32);
    for (int i = 0; i < 3; ++i) {
        // The ids become 0, 7, 14. The tiny stage returns the id at each position, hence 14 at
        // index 2.
        ids->setValue(i, coreml::Number(7 * i));
        mask->setValue(i, coreml::Number(1));
    }
    const auto output = model->prediction(coreml::MLDictionaryFeatureProvider(
        {{"input_ids", coreml::MLFeatureValue(ids)}, {"attention_mask", coreml::MLFeatureValue(mask)}}));
    const auto bertDuration = output->multiArray("bert_dur");
    // Fatal, because the lines below dereference the array and read its third element.
    ASSERT_TRUE(bertDuration);
    ASSERT_EQ(bertDuration->count(), 3);
    EXPECT_EQ(bertDuration->value(2).doubleValue(), 14.0);
}

// A download can fail with an error status or with a broken connection; in both cases the cache
// must end up exactly as it was, with no backup or partial file left.
TEST_F(RozuriZivModelCacheMigrationTest, AFailedDownloadPutsTheOldBundlesBack) {
    const struct {
        const char* name;
        LoopbackHttpServer::Reply reply;
    } cases[] = {
        {"not found", LoopbackHttpServer::Reply::withStatus(404, "Entry not found")},
        {"cut every time", [] {
             auto cut = LoopbackHttpServer::Reply::ok(std::string(4096, 'x'));
             // The body has 4096 bytes but the connection closes after 0 of them, on every
             // attempt, so retrying cannot help.
             cut.closeAfterBytes = 0;
             return cut;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Repeated for each case so that both start from the same legacy bundles.
        makeLegacy({tail, albert});
        const auto albertBefore = program(albert);
        const auto before = listing(englishFolder());
        // Only file downloads, whose paths contain "/resolve/", get the failing reply. Other
        // requests fall through to the normal hub, so the repair gets as far as fetching files.
        hub_.setInterceptor([&](const auto& request) -> std::optional<LoopbackHttpServer::Reply> {
            if (request.path().find("/resolve/") != std::string::npos) return c.reply;
            return std::nullopt;
        });
        EXPECT_THROW(repair(), std::exception);
        // Taken after makeLegacy(), so equality means the legacy bundles are back under their own
        // names.
        EXPECT_EQ(listing(englishFolder()), before);
        EXPECT_EQ(program(albert), albertBefore);
        // Removed within the iteration, because the interceptor holds references to `c`.
        hub_.setInterceptor({});
    }
}

// Here the download succeeds and the check after it fails. The old bundles must return in that
// case too, rather than be swapped for others that are just as legacy.
TEST_F(RozuriZivModelCacheMigrationTest, ReplacementsStillWithoutMetadataFailAndRestoreTheOldBundles) {
    makeLegacy({tail, albert});
    // Makes the hub hand out bundles that lack the metadata as well.
    serveLegacyBundles();
    const auto before = listing(englishFolder());
    EXPECT_THAT([&] { repair(); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::downloadFailed,
                                           WhatIs("RozuriZiv download failed: Replacement bundles still lack "
                                                  "FlexibleShapeInformation: KokoroAlbert.mlmodelc, "
                                                  "KokoroTail_v2.mlmodelc")));
    EXPECT_EQ(listing(englishFolder()), before);
    EXPECT_FALSE(current(englishFolder() / albert));
}

TEST_F(RozuriZivModelCacheMigrationTest, AFolderWithoutProgramIsLegacyAMissingFolderIsNot) {
    // The folder stays but its program is gone; such a bundle cannot show the metadata and has to
    // be replaced.
    fs::remove(englishFolder() / albert / "model.mil");
    // With the whole folder gone there is nothing to migrate, so Tail is absent from the expected
    // list.
    fs::remove_all(englishFolder() / tail);
    fs::create_directories(englishFolder() / "KokoroVocoder.mlmodelc");
    // Opening the stream truncates the program to zero bytes, which counts the same as a missing
    // one.
    std::ofstream(englishFolder() / "KokoroVocoder.mlmodelc" / "model.mil");  // empty
    EXPECT_THAT(RozuriZivModelCompatibility::existingBundlesRequiringMigration(
                    englishFolder(), ModelNames::RozuriZiv::requiredCoreMLModels()),
                ElementsAre("KokoroAlbert.mlmodelc", "KokoroVocoder.mlmodelc"));
    // current() is false for a missing folder, although the scan above does not report one; the
    // two answers are not simple opposites.
    EXPECT_FALSE(current(englishFolder() / "KokoroMissing.mlmodelc"));
    EXPECT_EQ(RozuriZivModelCompatibility::flexibleShapeAttribute.size(), 27u);
}

// Builds three interrupted states by hand. What happens to a backup depends on the bundle beside
// it: if that is missing or legacy the backup is put back, and if it is current the backup is
// dropped.
TEST_F(RozuriZivModelCacheMigrationTest, RecoversTheStatesACrashLeavesBehind) {
    // Crashed after the moves: Albert's backup beside nothing, Tail's backup beside a legacy
    // bundle; Prosody was replaced already and only its backup is left.
    makeLegacy({tail, albert});
    // A rename leaves only the backup, as after a move whose replacement never arrived.
    fs::rename(englishFolder() / albert, englishFolder() / backupName(albert));
    // A copy leaves both. Bundles are folders, so the copy has to be recursive.
    fs::copy(englishFolder() / tail, englishFolder() / backupName(tail), fs::copy_options::recursive);
    // The legacy Prosody is written in a scratch folder because writing it in place would
    // overwrite the current one. It is then renamed to the backup name and the scratch folder
    // removed.
    TinyKokoroRepository::writeStageBundle(englishFolder() / "old", "KokoroProsody.mlmodelc", false);
    fs::rename(englishFolder() / "old" / "KokoroProsody.mlmodelc", englishFolder() / backupName("KokoroProsody.mlmodelc"));
    fs::remove_all(englishFolder() / "old");

    repair();
    expectRepaired();
    EXPECT_TRUE(log_.contains("Recovered interrupted Kokoro ANE cache migration for KokoroAlbert.mlmodelc"));
    EXPECT_TRUE(log_.contains("Recovered interrupted Kokoro ANE cache migration for KokoroTail_v2.mlmodelc"));
    // Prosody's bundle was already current, so its backup is deleted rather than restored and no
    // recovery is logged.
    EXPECT_FALSE(log_.contains("Recovered interrupted Kokoro ANE cache migration for KokoroProsody.mlmodelc"));
    // Both restored bundles were legacy and migrated again.
    EXPECT_TRUE(log_.contains("KokoroAlbert.mlmodelc, KokoroTail_v2.mlmodelc"));
}

// Covers a stop between a successful replacement and the removal of its backup: finishing the job
// takes only a deletion, no download.
TEST_F(RozuriZivModelCacheMigrationTest, ABackupBesideAReplacedBundleIsRemovedWithoutARequest) {
    fs::copy(englishFolder() / albert, englishFolder() / backupName(albert), fs::copy_options::recursive);
    repair();
    expectRepaired();
    EXPECT_THAT(server_.requests(), IsEmpty());
    EXPECT_FALSE(log_.contains("Recovered"));
}

// A repository that was never downloaded is no case for repair, so its folder must not be created
// and the hub not asked.
TEST_F(RozuriZivModelCacheMigrationTest, AMissingRepositoryFolderIsNotTouched) {
    const auto other = modelsFolder() / "kokoro-82m-coreml" / "ANE-ja";
    RozuriZivModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::rozuriZivJa, modelsFolder(), other);
    EXPECT_FALSE(fs::exists(other));
    EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(RozuriZivModelCacheMigrationTest, TwoThreadsRepairingOneFolderLoseNoBundle) {
    makeLegacy({tail, albert, "KokoroVocoder.mlmodelc"});
    // An exception leaving a thread function would end the process, so each thread stores its own
    // in a separate slot. The inner block joins both threads before the slots are read.
    std::exception_ptr failures[2];
    {
        std::jthread first([&] {
            try { repair(); } catch (...) { failures[0] = std::current_exception(); }
        });
        std::jthread second([&] {
            try { repair(); } catch (...) { failures[1] = std::current_exception(); }
        });
    }
    EXPECT_FALSE(failures[0]);
    EXPECT_FALSE(failures[1]);
    expectRepaired();
}

// Whether the child wrote the line `text` (after gtest's own lines) before its output ended.
bool readUntil(testsupport::ChildProcess& child, std::string_view text) {
    // The limit of 60 seconds applies to each line, not to the whole wait. Lines read are
    // consumed, so a later call sees only what follows.
    while (const auto line = child.readLine(std::chrono::seconds(60))) {
        if (*line == text) return true;
    }
    return false;
}

// Run by the next test in a process of its own: repairs the English folder below the models
// folder the environment names, then says so.
TEST(RozuriZivModelCacheMigrationChild, RepairsTheFolderItIsGiven) {
    const char* models = std::getenv(childFolderVariable);
    if (models == nullptr) GTEST_SKIP() << "runs only as the child of TwoProcessesRepairingOneFolderLoseNoBundle";
    const fs::path folder(models);
    std::printf("starting\n");
    // Output to a pipe is buffered, and the parent waits for this line before it begins its own
    // repair; without the flush the two would not overlap.
    std::fflush(stdout);
    // Must resolve to the folder the parent uses as englishFolder(), or the processes would not
    // compete for the same bundles. If this throws, "repaired" is never printed.
    RozuriZivModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::rozuriZiv, folder,
                                                                     folder / "kokoro-82m-coreml" / "ANE");
    std::printf("repaired\n");
    std::fflush(stdout);
}

// Locks held only within one process would not protect the folder here, since the second repair
// runs in a child process.
TEST_F(RozuriZivModelCacheMigrationTest, TwoProcessesRepairingOneFolderLoseNoBundle) {
    makeLegacy({tail, albert, "KokoroVocoder.mlmodelc", "KokoroNoise_v2.mlmodelc"});
    // Slow answers keep one repair's download open while the other one starts.
    hub_.setInterceptor([this](const auto& request) -> std::optional<LoopbackHttpServer::Reply> {
        // Only file paths below the resolve prefix are answered here, with the file's real content
        // after a 50 ms delay; everything else gets the hub's usual reply.
        const auto prefix = hub_.resolvePrefix();
        if (!request.path().starts_with(prefix)) return std::nullopt;
        auto reply = LoopbackHttpServer::Reply::ok(testsupport::readFile(hubFiles_.path() / request.path().substr(prefix.size())));
        reply.delayBeforeHead = std::chrono::milliseconds(50);
        return reply;
    });
    // Starts this same test binary again, found through /proc/self/exe, with a filter that picks
    // the child test. The environment points it at this test's hub and temporary cache.
    testsupport::ChildProcess child({
        .arguments = {fs::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=RozuriZivModelCacheMigrationChild.RepairsTheFolderItIsGiven"},
        .environment = {{childFolderVariable, modelsFolder().string()},
                        {"REGISTRY_URL", server_.baseURL()},
                        {"XDG_CACHE_HOME", cache_.path().string()}},
    });
    // Waits until the child is about to repair, so that both repairs run at about the same time;
    // which one goes first is left open.
    ASSERT_TRUE(readUntil(child, "starting"));
    repair();
    EXPECT_TRUE(readUntil(child, "repaired"));
    // The exit code alone would not do, because a skipped test also exits with 0; together with
    // the "repaired" line it shows that the child did its work.
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0);
    expectRepaired();
}

}  // namespace
}  // namespace sonwright
