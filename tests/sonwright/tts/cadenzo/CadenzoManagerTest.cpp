// The Cadenzo model store and manager over tiny bundles written in the real format: buckets,
// the IPA and text roads, chunk pauses and seeds, and the manager's life cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "sonwright/download/ModelHub.hpp"
#include "sonwright/tts/cadenzo/CadenzoError.hpp"
#include "sonwright/tts/cadenzo/CadenzoManager.hpp"
#include "sonwright/tts/cadenzo/CadenzoModelStore.hpp"
#include "sonwright/tts/cadenzo/CadenzoSymbols.hpp"
#include "sonwright/tts/cadenzo/CadenzoSynthesizer.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyCadenzoBundles.hpp"
#include "support/TinyG2PBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Kind = CadenzoError::Kind;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// Two lifetimes meet in this fixture: the tiny nano bundles are written once per suite into
// models_, while each test gets its own cache_ folder, environment and log. The expected audio
// comes from chunkAudio, which drives the synthesizer directly, so a manager result can be
// compared sample by sample with what its chunks should give.
class CadenzoManagerTest : public ::testing::Test {
protected:
    // The bundles are costly enough to share, and every test reads them through models_->path().
    // The 128 has to agree with CadenzoConstants::interChannels for nano, since that sets the
    // latent's channel count.
    static void SetUpTestSuite() {
        models_ = new testsupport::TemporaryDirectory;
        testsupport::TinyCadenzoBundles::writeRepository(models_->path() / "cadenzo-v2-coreml" / "nano", 128);
    }
    static void TearDownTestSuite() { delete models_; }

    // Offline mode is static state on ModelHub, so each test starts by putting it back to false
    // whatever ran before.
    void SetUp() override {
        ModelHub::setOfflineMode(false);
        const auto kokoro = cache_.path() / "sonwright" / "Models" / "kokoro";
        testsupport::TinyG2PBundles::writeEnglishFolder(kokoro);
        // Each map holds one word, and the ready message in a later test counts one entry, so the
        // count isn't the sum of the two maps. The "O" symbol reaches the synthesizer as the two
        // scalars o and ʊ.
        cache_.writeFile("sonwright/Models/kokoro/us_lexicon_cache.json",
                         R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "O"]}, "caseSensitive": {"Hello": ["h", "ə", "l", "ˈ", "O"]}})");
        // The caller's folder holds the models; its kokoro folder the grapheme-to-phoneme files.
        fs::create_directories(models_->path() / "kokoro");
        // models_ outlives the single test, so from the second test on these files are already
        // there. Without skip_existing the copy would throw on the first of them.
        fs::copy(kokoro, models_->path() / "kokoro", fs::copy_options::recursive | fs::copy_options::skip_existing);
    }
    // This also runs after a failed assertion, so the offline switch of the last test can't leak
    // into another fixture's tests.
    void TearDown() override { ModelHub::setOfflineMode(false); }

    // Gives a manager that has already been initialized; tests of the life cycle build their own
    // instead.
    std::unique_ptr<CadenzoManager> ready() {
        auto manager = std::make_unique<CadenzoManager>(CadenzoVariant::nano, models_->path(),
                                                        coreml::MLComputeUnits::cpuOnly);
        manager->initialize();
        return manager;
    }

    // One chunk's audio from a separate synthesizer over the same bundles.
    std::vector<float> chunkAudio(const std::string& chunk, std::uint64_t seed) {
        // A new store per call keeps the expected audio independent of anything the manager has
        // loaded or cached.
        auto store = std::make_shared<CadenzoModelStore>(CadenzoVariant::nano, models_->path(),
                                                         coreml::MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        // This spells out the path a chunk takes: scalars to ids, blanks between them, then
        // synthesis with the default noise scale and speed. Equality with the manager therefore
        // also fixes its defaults. A chunk of n known symbols becomes 2n + 1 ids, so 240 letters
        // give 481, inside the 512 the synthesizer accepts.
        return CadenzoSynthesizer(store, CadenzoVariant::nano)
            .synthesize(CadenzoSymbols::intersperse(CadenzoSymbols::sequence(chunk)), CadenzoConstants::defaultNoiseScale,
                        CadenzoConstants::defaultSpeed, seed);
    }

    // Owned by the suite: valid only between SetUpTestSuite and TearDownTestSuite.
    static testsupport::TemporaryDirectory* models_;
    testsupport::TemporaryDirectory cache_;
    // Must stay declared after cache_, because members are initialized in declaration order and
    // this one reads the cache path.
    testsupport::ScopedEnvironment environment_{{{"XDG_CACHE_HOME", cache_.path().string()}}};
    testsupport::LogCapture log_;
};

testsupport::TemporaryDirectory* CadenzoManagerTest::models_ = nullptr;

TEST_F(CadenzoManagerTest, TheStorePicksTheSmallestBucketAndLoadsItOnce) {
    CadenzoModelStore store(CadenzoVariant::nano, models_->path(), coreml::MLComputeUnits::cpuOnly);
    // Asking for a bucket doesn't trigger a load; before loadIfNeeded it is an error.
    EXPECT_THAT([&] { store.synthesizer(300); }, ThrowsKind<CadenzoError>(Kind::notInitialized));
    store.loadIfNeeded();
    EXPECT_TRUE(log_.contains("Cadenzo nano models found in cache at " +
                              (models_->path() / "cadenzo-v2-coreml" / "nano").string()));
    // The pairs sit on the edges: 1024 still fits its bucket exactly, while 1025 moves on to 2048.
    for (const auto& [frames, bucket] : std::vector<std::pair<int, int>>{{1, 256}, {1024, 1024}, {1025, 2048}, {2048, 2048}}) {
        EXPECT_EQ(store.synthesizer(frames).second, bucket) << frames;
    }
    log_.clear();
    // Both counts lie above 1024 and so share the 2048 bucket, which the loop above already
    // loaded. The same pointer and an empty log show that nothing was loaded again.
    EXPECT_EQ(store.synthesizer(2000).first, store.synthesizer(1500).first);
    EXPECT_EQ(log_.count(), 0U);
    // One frame past the largest bucket is refused rather than cut, and the error carries that
    // largest size.
    EXPECT_THAT([&] { store.synthesizer(2049); },
                ThrowsKind<CadenzoError>(Kind::durationOverflow, testsupport::ErrorProperty(&CadenzoError::maxFrames, 2048)));
    // Unloading brings back the state before loadIfNeeded, including its error kind.
    store.unload();
    EXPECT_THAT([&] { store.encoder(); }, ThrowsKind<CadenzoError>(Kind::notInitialized));
}

TEST_F(CadenzoManagerTest, ChunksAreJoinedWithPausesAndSeedsCountedPerChunk) {
    const auto manager = ready();
    EXPECT_TRUE(log_.contains("Cadenzo nano ready — lexicon 1 entries, compute cpuOnly"));
    log_.clear();
    // A second initialize on a ready manager does no work that would reach the log.
    manager->initialize();
    EXPECT_EQ(log_.count(), 0U);

    // 240 characters are one chunk; 241 without outer spaces two, with the default pause.
    const auto one = manager->synthesizeIPA(std::string(240, 'a'), 3);
    EXPECT_EQ(one, chunkAudio(std::string(240, 'a'), 3));
    // There is no space to break at, so the text is cut hard after 240 characters. The leftover
    // "a" is chunk two and takes seed 3 + 1 = 4.
    const auto two = manager->synthesizeIPA(std::string(241, 'a'), 3);
    const auto first = chunkAudio(std::string(240, 'a'), 3);
    const auto second = chunkAudio("a", 4);
    // The pause is 1920 samples, which is 80 ms at 24,000 samples a second.
    ASSERT_EQ(two.size(), first.size() + 1920 + second.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), two.begin()));
    EXPECT_TRUE(std::all_of(two.begin() + first.size(), two.begin() + first.size() + 1920, [](float s) { return s == 0; }));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), two.end() - second.size()));

    // A question ends the first chunk: 6,720 samples of silence.
    const auto question = std::string(200, 'a') + "? " + std::string(100, 'b');
    const auto asked = manager->synthesizeIPA(question, 9);
    const auto before = chunkAudio(std::string(200, 'a') + "?", 9);
    const auto after = chunkAudio(std::string(100, 'b'), 10);
    ASSERT_EQ(asked.size(), before.size() + 6720 + after.size());
    EXPECT_TRUE(std::equal(after.begin(), after.end(), asked.end() - after.size()));

    // Seeds wrap around; a first chunk without a known symbol leaves only its pause.
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    // Three chunks starting from the largest seed: unsigned addition wraps, so they use the
    // maximum, then 0, then 1.
    const auto three = manager->synthesizeIPA(std::string(240, 'a') + " " + std::string(240, 'b') + " c", last);
    std::vector<float> expected = chunkAudio(std::string(240, 'a'), last);
    for (const auto& [chunk, seed] : std::vector<std::pair<std::string, std::uint64_t>>{{std::string(240, 'b'), 0}, {"c", 1}}) {
        // The pause goes in front of each later chunk, so none follows the last one.
        expected.insert(expected.end(), 1920, 0.0F);
        const auto audio = chunkAudio(chunk, seed);
        expected.insert(expected.end(), audio.begin(), audio.end());
    }
    EXPECT_EQ(three, expected);
    // The 239 digits have no ids, so chunk one yields no samples, yet it still uses up seed 5 and
    // keeps its pause. "ab" is therefore made with seed 6 and starts at sample 1920.
    const auto silentStart = manager->synthesizeIPA(std::string(239, '1') + " ab", 5);
    const auto ab = chunkAudio("ab", 6);
    ASSERT_EQ(silentStart.size(), 1920 + ab.size());
    EXPECT_TRUE(std::equal(ab.begin(), ab.end(), silentStart.begin() + 1920));
}

TEST_F(CadenzoManagerTest, PausesFollowTheLastCharacter) {
    // Trailing spaces and tabs are skipped before the last character is judged, so "a! \t" still
    // counts as an exclamation. A newline or a closing quote is not skipped and hides the mark,
    // giving the default 1920, as does a chunk of spaces alone. At 24,000 samples a second, 6720
    // is 280 ms and 2160 is 90 ms.
    const std::vector<std::pair<std::string, int>> cases = {
        {"a?", 6720}, {"a! \t", 5760}, {"a.", 5280}, {"a;", 3840}, {"a:", 3120}, {"a,", 2160},
        {"a\u2026", 1920}, {"a\u2014", 1920}, {"a?\u201D", 1920}, {"a?\n", 1920}, {"a", 1920}, {" ", 1920},
    };
    for (const auto& [chunk, samples] : cases) EXPECT_EQ(CadenzoManager::pauseSamples(chunk), samples) << chunk;
}

TEST_F(CadenzoManagerTest, InputWithoutSpeechAndCallsOutsideTheLifeCycleAreRefused) {
    CadenzoManager manager(CadenzoVariant::nano, models_->path(), coreml::MLComputeUnits::cpuOnly);
    // Used before initialize and again after cleanup, since both states must refuse the IPA road
    // and the text road alike.
    const auto refused = [&] {
        EXPECT_FALSE(manager.isAvailable());
        EXPECT_THAT([&] { manager.synthesizeIPA("ab"); }, ThrowsKind<CadenzoError>(Kind::notInitialized));
        EXPECT_THAT([&] { manager.synthesize("hello"); }, ThrowsKind<CadenzoError>(Kind::notInitialized));
    };
    refused();
    manager.initialize();
    EXPECT_EQ(CadenzoManager::sampleRate, 24000);
    // Whitespace alone is turned away before synthesis.
    EXPECT_THAT([&] { manager.synthesizeIPA(" \n\t "); },
                ThrowsKind<CadenzoError>(Kind::inputProcessingFailed,
                                         WhatIs("Cadenzo input processing failed: no speakable phonemes in input")));
    // Digits are not whitespace and so get further, but they map to no ids. With no chunk giving
    // audio the call fails, unlike a silent first chunk followed by a spoken one.
    EXPECT_THAT([&] { manager.synthesizeIPA("123"); },
                ThrowsKind<CadenzoError>(Kind::inputProcessingFailed,
                                         WhatIs("Cadenzo input processing failed: synthesis produced no audio")));
    // English text through the StyleTTS2 phonemizer and the lexicon.
    EXPECT_EQ(manager.synthesize("Hello", 2), chunkAudio("h\u0259l\u02C8o\u028A", 2));
    manager.cleanup();
    refused();
    // Cleanup isn't final: the same object can be initialized again.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(CadenzoManagerTest, AFrontEndFailureLeavesTheIpaRoad) {
    testsupport::TemporaryDirectory bare;
    // Only the Cadenzo bundles are copied, so the caller's folder has no kokoro files. The copies
    // in the cache folder don't stand in for them, as the logged failure shows.
    fs::copy(models_->path() / "cadenzo-v2-coreml", bare.path() / "cadenzo-v2-coreml", fs::copy_options::recursive);
    ModelHub::setOfflineMode(true);  // the grapheme-to-phoneme files cannot be fetched
    CadenzoManager manager(CadenzoVariant::nano, bare.path(), coreml::MLComputeUnits::cpuOnly);
    manager.initialize();
    // Availability depends on the Cadenzo models alone; a failed front end is logged and not
    // thrown.
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(log_.contains("English frontend load failed ("));
    EXPECT_TRUE(log_.contains("); text synthesis unavailable, use synthesize(ipa:). Detail: "));
    EXPECT_EQ(manager.synthesizeIPA("ab", 4), chunkAudio("ab", 4));
}

}  // namespace
}  // namespace sonwright
