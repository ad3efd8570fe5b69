// The QuorTts manager on a tiny repository in the cache, with the loopback hub standing by.
#include "sonwright/tts/quortts/QuorTtsManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/shared/ResourceBundle.hpp"
#include "sonwright/tts/quortts/QuorTtsError.hpp"
#include "sonwright/tts/quortts/g2p/QuorTtsG2p.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyQuorTtsBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::ThrowsKind;
using testsupport::TinyQuorTtsBundles;
using testsupport::WhatIs;
using Kind = QuorTtsError::Kind;

// Passed to WhatIs without HasSubstr, unlike the other messages here, so the whole wording must
// match, not just a part of it.
constexpr const char* kNotInitialized = "QuorTTS is not initialized. Call initialize() first.";

// Each test starts with a filled model cache, a prompt file and an empty G2P resource folder. The
// model roads therefore work at once, while the text road fails until a test supplies lexicon
// data.
class QuorTtsManagerTest : public testing::Test {
protected:
    // The registry and the offline switch are static and shared by every test in the process, so
    // they are put into a known state before a manager is built.
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        // Each line holds a symbol, a tab and its id. The ids spell the member vectors below:
        // "haɪ" becomes 1, 2, 3, and "jɛs haɪ" becomes 5, 6, 7, 4, 1, 2, 3, where 4 is the space.
        TinyQuorTtsBundles::writeRepository(cache_.path() / "quortts", "_\t0\nh\t1\na\t2\nɪ\t3\n \t4\nj\t5\nɛ\t6\ns\t7\n");
        // One second of a 220 Hz tone at 48 kHz: 94 frames once read at 24 kHz.
        testsupport::writeAudioFile(prompt_, testsupport::sine(220.0, 48'000, 48'000, 1, 0.3F), 1, 48'000);
        // The folder exists but stays empty, so the resource override points at a real place that
        // lacks the G2P files.
        fs::create_directories(resources_);
    }
    // Clears the registry again so that nothing set here leaks into the next test of the process.
    void TearDown() override { ModelRegistry::resetForTesting(); }

    // Writes a two-word lexicon as raw deflate data and an auxiliary JSON whose four tables are
    // empty. It is kept out of SetUp so that a test can first see the failure and then supply the
    // files to the same manager.
    void writeG2pResources() const {
        std::ofstream(resources_ / "quortts_en_us_lexicon.tsv.zz", std::ios::binary)
            << TinyQuorTtsBundles::deflateRaw("hi\thaɪ\nyes\tjɛs\n");
        std::ofstream(resources_ / "quortts_en_us_g2p_aux.json", std::ios::binary)
            << R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {}})";
    }

    // Counts the log lines equal to "Loaded " plus the file, which tells how often a bundle was
    // read since the fixture was built.
    std::size_t loads(const std::string& file) const {
        const auto messages = log_.messages();
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), "Loaded " + file));
    }

    // Members are built in this order and destroyed in reverse. files_ must come before the two
    // paths taken from it, and server_ and resources_ before the environment that quotes them.
    testsupport::TemporaryDirectory cache_;
    testsupport::TemporaryDirectory files_;
    const fs::path prompt_ = files_ / "prompt.wav";
    const fs::path resources_ = files_ / "resources";
    testsupport::LoopbackHttpServer server_;
    testsupport::FakeHub hub_{server_, remotePath(Repo::quortts)};
    // Downloads are sent to the loopback server, so an empty request list shows that the cache was
    // enough.
    testsupport::ScopedEnvironment environment_{{{"REGISTRY_URL", server_.baseURL()},
                                                 {std::string(ResourceBundle::kOverrideVariable), resources_.string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
    // The ids of "haɪ" in the table written by SetUp.
    const std::vector<std::int64_t> promptIds_{1, 2, 3};
    // The ids of "jɛs haɪ", so the id road and the phoneme road can be compared sample by sample.
    const std::vector<std::int64_t> textIds_{5, 6, 7, 4, 1, 2, 3};
};

// Walks one manager through its whole life: refused before initialize(), ready after it, refused
// again after cleanup() and ready once more.
TEST_F(QuorTtsManagerTest, RoadsNeedAnInitializedManagerWhichLoadsOnceAndComesBackAfterCleanup) {
    QuorTtsManager manager(cache_.path(), "gpu");
    EXPECT_FALSE(manager.isAvailable());
    const auto notInitialized = ThrowsKind<QuorTtsError>(Kind::notInitialized, WhatIs(kNotInitialized));
    EXPECT_THAT([&] { manager.synthesize("hi", prompt_, "hi"); }, notInitialized);
    EXPECT_THAT([&] { manager.synthesizePhonemes("haɪ", prompt_, "haɪ"); }, notInitialized);
    EXPECT_THAT([&] { manager.synthesizeTokenIds(textIds_, prompt_, promptIds_); }, notInitialized);

    manager.initialize();
    // The second call must find the models in place; the count of one load below would be two
    // otherwise.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(loads("gpu/TextEncoder.mlmodelc"), 1u);
    EXPECT_TRUE(log_.contains("QuorTTS ready (variant: gpu)", "QuorTtsManager"));
    // No seed is passed, so the comparison after the reload also relies on the default seed being
    // the same for both calls.
    const auto result = manager.synthesizeTokenIds(textIds_, prompt_, promptIds_);
    EXPECT_EQ(result.promptFrames, 94);
    EXPECT_FALSE(result.samples.empty());

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THAT([&] { manager.synthesizeTokenIds(textIds_, prompt_, promptIds_); }, notInitialized);
    manager.initialize();
    // Two loads in total show that cleanup() really dropped the models and that they were read
    // from disk again.
    EXPECT_EQ(loads("gpu/TextEncoder.mlmodelc"), 2u);
    EXPECT_EQ(manager.synthesizeTokenIds(textIds_, prompt_, promptIds_).samples, result.samples);
    EXPECT_TRUE(server_.requests().empty());
}

// Compares the three roads on one utterance. With the same speed and seed, text, phonemes and ids
// must end in identical samples.
TEST_F(QuorTtsManagerTest, TextRoadReadsThroughTheG2pWhenItsResourcesArePresent) {
    QuorTtsManager manager(cache_.path(), "gpu");
    manager.initialize();
    // Without the G2P resources only the text road fails, and nothing is kept.
    const auto missing = ThrowsKind<QuorTtsError>(Kind::tokenizerFailed, WhatIs(HasSubstr("bundled G2P resources missing")));
    EXPECT_THAT([&] { manager.synthesize("yes hi", prompt_, "hi"); }, missing);
    EXPECT_THAT([&] { manager.englishG2p(); }, missing);
    // The last two arguments are speed and seed. The seed is fixed at 9 because the starting
    // noise, and so the samples, depend on it.
    const auto byPhonemes = manager.synthesizePhonemes("jɛs haɪ", prompt_, "haɪ", 1.0F, 9);
    EXPECT_EQ(manager.synthesizeTokenIds(textIds_, prompt_, promptIds_, 1.0F, 9).samples, byPhonemes.samples);

    // The files appear only now, after two failed attempts on the same manager. Had a failure been
    // remembered, the next line would throw.
    writeG2pResources();
    const auto g2p = manager.englishG2p();
    // The capital is folded for the lookup, and the comma stays attached to its word.
    EXPECT_EQ(g2p->phonemize("Yes, hi"), "jɛs, haɪ");
    EXPECT_EQ(manager.englishG2p(), g2p);  // built once and kept
    EXPECT_EQ(manager.synthesize("yes hi", prompt_, "hi", 1.0F, 9).samples, byPhonemes.samples);
    // Changing nothing but the seed must change the audio, which shows that the text road passes
    // the seed on.
    EXPECT_NE(manager.synthesize("yes hi", prompt_, "hi", 1.0F, 10).samples, byPhonemes.samples);

    // A transcript without a known symbol reaches the synthesizer with no prompt ids.
    EXPECT_THAT([&] { manager.synthesize("yes", prompt_, "zz"); },
                ThrowsKind<QuorTtsError>(Kind::tokenizerFailed, WhatIs(HasSubstr("prompt produced no tokens"))));

    manager.cleanup();
    EXPECT_EQ(manager.englishG2p(), g2p);  // the front end outlives the models
}

TEST_F(QuorTtsManagerTest, TextRoadSpeaksEnglishWithTheBuiltPronunciationData) {
    // The phonemes expected below belong to the generated data, so other data could rightly give
    // different strings.
    if (!SONWRIGHT_TEST_QUORTTS_G2P_GENERATED) GTEST_SKIP() << "the build uses a maintainer's G2P data";
    // A symbol table holding every symbol the data writes, the space and the clause marks.
    std::string tokens = "_\t0\n";
    // Numbering starts at 1 because the underscore already holds id 0.
    int id = 1;
    for (const char* symbol : {" ", ",", ".", "!", "?", ";", ":", "a", "b", "d", "e", "f", "h", "i", "j", "k", "l",
                               "m", "n", "o", "p", "s", "t", "u", "v", "w", "z", "æ", "ɑ", "ɔ", "ə", "ɚ", "ɛ",
                               "ɜ", "ɪ", "ʊ", "ʌ", "ᵻ", "ð", "θ", "ʃ", "ʒ", "ŋ", "ɡ", "ɹ", "ɾ", "ː", "ˈ", "ˌ"}) {
        tokens += std::string(symbol) + "\t" + std::to_string(id++) + "\n";
    }
    // Replaces the small table from SetUp, and must do so before initialize() reads it.
    TinyQuorTtsBundles::writeRepository(cache_.path() / "quortts", tokens);
    // Overrides the fixture's empty resource folder with the built bundle for the length of this
    // test.
    testsupport::ScopedEnvironment built{{{"REGISTRY_URL", server_.baseURL()},
                                          {std::string(ResourceBundle::kOverrideVariable),
                                           SONWRIGHT_TEST_QUORTTS_G2P_BUNDLE}}};
    QuorTtsManager manager(cache_.path(), "gpu");
    manager.initialize();

    // "wind", "read" and "records" each have two pronunciations. The expected string wants the
    // noun, the past form after "has", and the plural noun.
    const std::string text = "The wind has read twenty records.";
    const std::string phonemes = "ðə wˈɪnd hæz ɹˈɛd twˈɛnti ɹˈɛkɚdz.";
    const std::string transcript = "həlˈoʊ ðˈɛɹ.";
    EXPECT_EQ(manager.englishG2p()->phonemize(text), phonemes);
    EXPECT_EQ(manager.englishG2p()->phonemize("Hello there."), transcript);
    const auto byPhonemes = manager.synthesizePhonemes(phonemes, prompt_, transcript, 1.0F, 9);
    EXPECT_FALSE(byPhonemes.samples.empty());
    EXPECT_EQ(manager.synthesize(text, prompt_, "Hello there.", 1.0F, 9).samples, byPhonemes.samples);
    EXPECT_NE(manager.synthesize("The wind has read twelve records.", prompt_, "Hello there.", 1.0F, 9).samples,
              byPhonemes.samples);
    // A symbol missing from the table would be dropped on both roads alike, so the equal samples
    // above could not reveal it; the log does.
    EXPECT_FALSE(log_.contains("Skipped OOV phoneme tokens", "QuorTtsTokenizer"));
}

TEST_F(QuorTtsManagerTest, UnreadablePromptsAreNamedAndLeaveTheManagerReady) {
    QuorTtsManager manager(cache_.path(), "gpu");
    manager.initialize();
    const fs::path absent = files_ / "absent.wav";
    // Begins with the letters of a RIFF header, so the file exists and can be opened but does not
    // decode.
    const fs::path garbage = files_.writeFile("garbage.wav", "RIFF but not audio");
    for (const fs::path& file : {absent, garbage}) {
        EXPECT_THAT([&] { manager.synthesizeTokenIds(textIds_, file, promptIds_); },
                    ThrowsKind<QuorTtsError>(Kind::invalidPromptAudio,
                                             WhatIs(StartsWith("QuorTTS prompt audio invalid: cannot load " +
                                                               file.string() + ": "))));
        // The phoneme road reads the prompt too and must report the same kind of error.
        EXPECT_THAT([&] { manager.synthesizePhonemes("haɪ", file, "haɪ"); },
                    ThrowsKind<QuorTtsError>(Kind::invalidPromptAudio));
    }
    // A failed read must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_FALSE(manager.synthesizeTokenIds(textIds_, prompt_, promptIds_).samples.empty());
}

TEST_F(QuorTtsManagerTest, DownloadAndCreateUsesTheCacheOrFailsWithoutAManager) {
    // The manager comes back already initialized, without a separate initialize() call.
    const auto manager = QuorTtsManager::downloadAndCreate(cache_.path(), "gpu");
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(server_.requests().empty());

    // The "ane" files are neither cached nor on the hub.
    fs::create_directories(files_ / "empty");
    // The hub answers, but with an empty repository, so the failure comes from the absent files
    // and not from an unreachable server.
    hub_.serveDirectory(files_ / "empty");
    EXPECT_THAT([&] { QuorTtsManager::downloadAndCreate(cache_.path(), "ane"); },
                ThrowsKind<QuorTtsError>(Kind::downloadFailed));
}

}  // namespace
}  // namespace sonwright
