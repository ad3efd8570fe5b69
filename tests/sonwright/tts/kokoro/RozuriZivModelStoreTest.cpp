// The Kokoro model store over a temporary synthesis cache filled from a loopback hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "coreml/MLModel.hpp"
#include "platform/LogSink.hpp"
#include "platform/ScopeExit.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelStore.hpp"
#include "sonwright/tts/kokoro/RozuriZivVocab.hpp"
#include "sonwright/tts/kokoro/RozuriZivVoicePack.hpp"
#include "support/ThrowsKind.hpp"
#include "tests/sonwright/tts/kokoro/KokoroHubFixture.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::TinyKokoroRepository;
using testsupport::WhatIs;
using Kind = RozuriZivError::Kind;

// The store logs each load, so the tests count log messages to tell a fresh load from a call that
// found everything in place, and count hub requests to tell cached files from downloaded ones.
class RozuriZivModelStoreTest : public testsupport::KokoroHubFixture {
protected:
    std::size_t count(std::string_view text) const {
        // Kept in a local so that both iterators come from the same list.
        const auto messages = log_.messages();
        return std::count_if(messages.begin(), messages.end(),
                             [&](const auto& message) { return message.find(text) != std::string::npos; });
    }

    // Replaces the whole file; the temporary stream closes it before the function returns, so the
    // store never reads a half-written one.
    static void writeFile(const fs::path& location, const std::string& bytes) {
        std::ofstream(location, std::ios::binary | std::ios::trunc) << bytes;
    }

    RozuriZivModelStore store_{std::nullopt, RozuriZivComputeUnits::aneTailGpu(), RozuriZivVariant::english};
};

// Follows one store through load, repeated load, cleanup and reload.
TEST_F(RozuriZivModelStoreTest, LoadsEverythingOnceAndAgainAfterCleanup) {
    EXPECT_FALSE(store_.isLoaded());
    store_.loadIfNeeded();
    ASSERT_TRUE(store_.isLoaded());
    EXPECT_EQ(store_.repoDirectory(), englishFolder());
    EXPECT_EQ(store_.vocabulary()->map().size(), TinyKokoroRepository::vocabEntries().size());

    const auto units = RozuriZivComputeUnits::aneTailGpu();
    for (const auto stage : allRozuriZivStages) {
        const auto& configuration = store_.model(stage)->configuration();
        // Each stage must carry the configuration that the static function derives for it from the
        // units given to the store.
        EXPECT_EQ(configuration, RozuriZivModelStore::configuration(stage, units)) << rawValue(stage);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
        EXPECT_TRUE(count("  loaded " + std::string(bundleName(stage)) + " in "));
    }
    // Checked by name as well, so that units assigned to the wrong stage would show.
    EXPECT_EQ(store_.model(RozuriZivStage::noise)->configuration().computeUnits, units.noise);
    EXPECT_EQ(store_.model(RozuriZivStage::albert)->configuration().computeUnits, units.albert);
    EXPECT_TRUE(log_.contains("Loading 7 RozuriZiv CoreML models from " + englishFolder().string() + "..."));
    EXPECT_TRUE(log_.contains("All 7 RozuriZiv models loaded in "));
    EXPECT_TRUE(log_.contains("Loaded vocab (5 entries)", "RozuriZivModelStore"));
    EXPECT_TRUE(log_.contains("Loaded voice pack 'af_heart'"));

    // The second call asks nothing of the downloader: not even the cache is looked at.
    const auto requests = server_.requests().size();
    // Deleting the files gives the next call a reason to download: had it looked at the disk, the
    // request count would rise.
    fs::remove_all(cacheRoot());
    store_.loadIfNeeded();
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_EQ(count("Loading 7 RozuriZiv CoreML models"), 1u);

    // Packs handed out stay usable after cleanup; the next load starts over.
    const auto heart = store_.voicePack("af_heart");
    store_.cleanup();
    EXPECT_FALSE(store_.isLoaded());
    EXPECT_EQ(store_.repoDirectory(), std::nullopt);
    // slice() takes a scalar count and uses the row below it: 3 gives row 2, which holds 2
    // throughout in this fixture.
    EXPECT_EQ(heart->slice(3).styleS.front(), 2.0f);
    EXPECT_THAT([&] { store_.model(RozuriZivStage::tail); },
                ThrowsKind<RozuriZivError>(Kind::modelNotLoaded, WhatIs(HasSubstr("'KokoroTail_v2.mlmodelc'"))));
    // The cache was deleted above, so this load has to download the files again as well as reload
    // them.
    store_.loadIfNeeded();
    EXPECT_TRUE(store_.isLoaded());
    EXPECT_EQ(count("Loading 7 RozuriZiv CoreML models"), 2u);
    EXPECT_EQ(count("Loaded voice pack 'af_heart'"), 2u);
}

// The accessors do not load on demand. Each throws until loadIfNeeded() has succeeded, and none of
// them contacts the hub.
TEST_F(RozuriZivModelStoreTest, RequestsBeforeALoadNameWhatIsMissing) {
    EXPECT_THAT([&] { store_.vocabulary(); },
                ThrowsKind<RozuriZivError>(Kind::modelNotLoaded,
                                           WhatIs("RozuriZiv model 'vocab.json' not loaded. Call initialize() first.")));
    EXPECT_THAT([&] { store_.voicePack("af_heart"); },
                ThrowsKind<RozuriZivError>(Kind::modelNotLoaded,
                                           WhatIs(HasSubstr("'voice pack (repo not initialized)'"))));
    EXPECT_THAT([&] { store_.model(RozuriZivStage::albert); },
                ThrowsKind<RozuriZivError>(Kind::modelNotLoaded, WhatIs(HasSubstr("'KokoroAlbert.mlmodelc'"))));
    EXPECT_TRUE(server_.requests().empty());
}

// The cache is complete except for a broken vocabulary, so the models load and the failure comes
// after them. Models and vocabulary are kept together or not at all.
TEST_F(RozuriZivModelStoreTest, AFailureAfterTheModelsLoadedStoresNothing) {
    TinyKokoroRepository::writeCacheFolder(englishFolder(), "ANE");
    writeFile(englishFolder() / "vocab.json", "{ not json");

    EXPECT_THAT([&] { store_.loadIfNeeded(); }, ThrowsKind<RozuriZivError>(Kind::vocabParseFailed));
    // Proves that the models had loaded, so the checks below are about discarding them and not
    // about never reaching them.
    EXPECT_EQ(count("All 7 RozuriZiv models loaded in "), 1u);
    EXPECT_FALSE(store_.isLoaded());
    EXPECT_EQ(store_.repoDirectory(), std::nullopt);
    EXPECT_THAT([&] { store_.model(RozuriZivStage::albert); }, ThrowsKind<RozuriZivError>(Kind::modelNotLoaded));
    EXPECT_THAT([&] { store_.voicePack("af_heart"); }, ThrowsKind<RozuriZivError>(Kind::modelNotLoaded));

    // Nothing was kept, so the next call loads everything again.
    writeFile(englishFolder() / "vocab.json", TinyKokoroRepository::vocabJSON());
    store_.loadIfNeeded();
    EXPECT_TRUE(store_.isLoaded());
    EXPECT_EQ(count("All 7 RozuriZiv models loaded in "), 2u);
}

// Removes a bundle the moment the store announces its load, as another process cleaning the
// cache between the presence check and the load would.
class BundleRemover final : public platform::LogSink {
public:
    explicit BundleRemover(fs::path bundle) : bundle_(std::move(bundle)) {}
    // Accepts every level, so the message that triggers the removal is not filtered out.
    bool isEnabled(platform::LogType) const override { return true; }
    void write(platform::LogType, std::string_view, std::string_view, std::string_view message) override {
        // Depends on the wording of the store's log line; if that changes, nothing is removed and
        // the test fails because no exception comes.
        if (message.starts_with("Loading 7 RozuriZiv CoreML models")) fs::remove_all(bundle_);
    }

private:
    fs::path bundle_;
};

TEST_F(RozuriZivModelStoreTest, ABundleGoneBeforeItsLoadStoresNothing) {
    // With all files present the store has no reason to download, which puts the removal after the
    // presence check.
    TinyKokoroRepository::writeCacheFolder(englishFolder(), "ANE");
    const auto noise = englishFolder() / "KokoroNoise_v2.mlmodelc";
    {
        const auto previous = platform::LogSink::exchange(std::make_shared<BundleRemover>(noise));
        // Puts the former sink back on leaving the block. Otherwise the second load below would
        // trigger the remover again and lose the bundle once more.
        const platform::ScopeExit restore([&] { platform::LogSink::exchange(previous); });
        EXPECT_THAT([&] { store_.loadIfNeeded(); },
                    ThrowsKind<RozuriZivError>(Kind::modelNotLoaded,
                                               WhatIs("RozuriZiv model 'KokoroNoise_v2.mlmodelc' not loaded. Call "
                                                      "initialize() first.")));
    }
    EXPECT_FALSE(store_.isLoaded());
    EXPECT_EQ(store_.repoDirectory(), std::nullopt);
    EXPECT_THAT([&] { store_.model(RozuriZivStage::albert); }, ThrowsKind<RozuriZivError>(Kind::modelNotLoaded));
    EXPECT_TRUE(server_.requests().empty());

    // The next load finds the bundle missing and fetches the repository again.
    store_.loadIfNeeded();
    EXPECT_TRUE(store_.isLoaded());
    EXPECT_TRUE(fs::exists(noise));
}

// The default voice is read after the models and vocabulary have been stored, so its failure
// throws but leaves them usable, unlike a broken vocabulary.
TEST_F(RozuriZivModelStoreTest, AFailingDefaultVoiceLeavesTheModelsLoaded) {
    TinyKokoroRepository::writeCacheFolder(englishFolder(), "ANE");
    const auto heart = englishFolder() / "af_heart.bin";
    writeFile(heart, "not a voice pack");

    EXPECT_THAT([&] { store_.loadIfNeeded(); }, ThrowsKind<RozuriZivError>(Kind::invalidVoicePack));
    EXPECT_TRUE(store_.isLoaded());
    EXPECT_NO_THROW(store_.vocabulary());

    // A failed voice request caches nothing: once the file is sound, the next request reads it.
    EXPECT_THAT([&] { store_.voicePack("af_heart"); }, ThrowsKind<RozuriZivError>(Kind::invalidVoicePack));
    writeFile(heart, TinyKokoroRepository::voicePackBinary());
    // Reads the repaired file without a new loadIfNeeded(); three scalars select row 2, whose
    // values are 2.
    EXPECT_EQ(store_.voicePack("af_heart")->slice(3).styleS.front(), 2.0f);
}

// Six threads race through the first load, and each must be able to use the store as soon as its
// own loadIfNeeded() returns.
TEST_F(RozuriZivModelStoreTest, OverlappingCallersAllGetTheSameLoadedStore) {
    TinyKokoroRepository::writeCacheFolder(englishFolder(), "ANE");
    std::vector<std::thread> threads;
    // One element per thread, sized beforehand, so the writes need no lock.
    std::vector<float> styles(6);
    for (std::size_t i = 0; i < styles.size(); ++i) {
        threads.emplace_back([&, i] {
            store_.loadIfNeeded();
            // Four scalars select row 3, and both voices hold 3 there, so one expected value fits
            // all threads.
            styles[i] = store_.voicePack(i % 2 ? "af_bella" : "af_heart")->slice(4).styleTimbre.back();
            // The result is not needed; the call would throw if the models were not yet stored.
            store_.model(RozuriZivStage::vocoder);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(store_.isLoaded());
    EXPECT_THAT(styles, testing::Each(3.0f));
}

}  // namespace
}  // namespace sonwright
