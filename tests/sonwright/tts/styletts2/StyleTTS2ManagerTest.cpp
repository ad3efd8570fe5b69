// The StyleTTS2 manager from English text to samples over a cache that already holds every
// file: the tiny stage bundles, the tiny neural grapheme-to-phoneme bundles, the lexicon and a
// reference recording written by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sonwright/download/ModelHub.hpp"
#include "sonwright/tts/shared/PhonemeChunker.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Manager.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Phonemizer.hpp"
#include "sonwright/tts/styletts2/StyleTTS2TextCleaner.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyG2PBundles.hpp"
#include "support/TinyStyleTTS2Bundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Kind = StyleTTS2Error::Kind;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// Two lower-case words and one case-sensitive one, the counts that the load message reports. The
// symbol "O" is spoken as "oʊ", so "hello" becomes "həlˈoʊ" in the tests below.
constexpr const char* lexiconJSON =
    R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "O"], "world": ["w", "ˈ", "ɜ", "ɹ", "l", "d"]},
        "caseSensitive": {"Hello": ["h", "ə", "l", "ˈ", "O"]}})";

// Counts synthesis runs by their log lines, one for each chunk. The count covers everything since
// the last log_.clear(), so clear the log before the calls to be measured.
std::size_t alignments(const testsupport::LogCapture& log) {
    const auto messages = log.messages();
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
        return message.starts_with("StyleTTS2 alignment: ");
    }));
}

// Sets up two roots: models() holds the stage bundles and the neural files, while the lexicon lies
// under the default root that XDG_CACHE_HOME selects. A manager given models() therefore draws on
// both.
class StyleTTS2ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::TinyStyleTTS2Bundles::writeAll(models() / "styletts2");
        testsupport::TinyG2PBundles::writeEnglishFolder(models() / "kokoro");
        cache_.writeFile("sonwright/Models/kokoro/us_lexicon_cache.json", lexiconJSON);
        // The recording has 2400 samples at 24 kHz, a tenth of a second, and the frame count
        // checked later depends on that length.
        testsupport::writeAudioFile(voice(), testsupport::sine(220, 24000, 2400), 1, 24000);
    }

    // Offline mode is static state, so it is switched off here even if a test ends early with it
    // still on.
    void TearDown() override { ModelHub::setOfflineMode(false); }

    fs::path models() const { return cache_.path() / "models"; }
    fs::path sharedKokoro() const { return cache_.path() / "sonwright" / "Models" / "kokoro"; }
    fs::path voice() const { return cache_.path() / "voice.wav"; }

    testsupport::TemporaryDirectory cache_;
    testsupport::ScopedEnvironment environment_{{{"XDG_CACHE_HOME", cache_.path().string()}}};
    testsupport::LogCapture log_;
};

TEST_F(StyleTTS2ManagerTest, SpeaksTextOnceReadyAndNothingBeforeOrAfter) {
    StyleTTS2Manager manager(models(), coreml::MLComputeUnits::cpuOnly);
    const std::vector<std::int32_t> ids = {0, 50, 83};
    // One frame of 80 mel bands, matching the frame count of 1 passed below.
    const std::vector<float> reference(80, 0.0F);
    // One call for each way into the manager, from text down to ready-made token ids and mel. They
    // are stored as functions so that the same set can be tried before initialize and again after
    // cleanup.
    const std::vector<std::function<void()>> entries = {
        [&] { manager.synthesize(std::string("hello"), voice()); },
        [&] { manager.synthesizeIPA("həlˈoʊ", voice()); },
        [&] { manager.synthesize(ids, voice()); },
        [&] { manager.synthesize(ids, reference, 1); },
        [&] { manager.referenceMel(voice()); },
    };
    const auto allRefused = [&] {
        EXPECT_FALSE(manager.isAvailable());
        for (const auto& entry : entries) {
            EXPECT_THAT(entry, ThrowsKind<StyleTTS2Error>(
                                   Kind::notInitialized,
                                   WhatIs("StyleTTS2 manager has not been initialized. Call initialize() first.")));
        }
    };
    allRefused();

    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(log_.contains("Loaded Misaki lexicon cache: 2 lower entries, 1 case-sensitive entries"));
    EXPECT_TRUE(log_.contains("StyleTTS2 ready (compute units: cpuOnly)"));
    // The shared neural model reads the default root: the files were placed there as well.
    for (const auto* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}) {
        EXPECT_TRUE(fs::exists(sharedKokoro() / name)) << name;
    }
    log_.clear();
    // A second initialize on a ready manager has nothing to do, which the empty log shows.
    manager.initialize();
    EXPECT_EQ(log_.count(), 0U);

    // Text within one chunk is one run over the whole IPA, the same as speaking that IPA.
    const auto spoken = manager.synthesize(std::string("Hello world"), voice(), 0.3F, 0.7F, 5);
    EXPECT_EQ(alignments(log_), 1U);
    EXPECT_FALSE(spoken.empty());
    // Sample-for-sample equality holds only because both calls use the same seed, 5, along with
    // the same other settings.
    EXPECT_EQ(spoken, manager.synthesizeIPA("həlˈoʊ wˈɜɹld", voice(), 0.3F, 0.7F, 5));
    const auto mel = manager.referenceMel(voice());
    // One frame for each hop of 300 samples plus one: 2400 / 300 + 1 = 9.
    EXPECT_EQ(mel.frames, 2400 / 300 + 1);
    // Doing the steps by hand, encoding the IPA to ids and passing the extracted mel, must give
    // the same samples. All three entry points thus lead to one synthesis path.
    EXPECT_EQ(spoken, manager.synthesize(StyleTTS2TextCleaner::encode("həlˈoʊ wˈɜɹld"), mel.mel, mel.frames, 0.3F,
                                         0.7F, 5));

    // Cleanup returns the manager to its first state: the same calls are refused with the same
    // message, and initialize makes it usable again.
    manager.cleanup();
    allRefused();
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(StyleTTS2ManagerTest, LongTextIsSpokenChunkByChunkWithOneSeed) {
    auto manager = StyleTTS2Manager::downloadAndCreate(models(), coreml::MLComputeUnits::cpuOnly);
    ASSERT_TRUE(manager->isAvailable());
    // Holds the same pronunciations as the lexicon file, so the test can work out the chunks that
    // the manager should arrive at. The text is all lower case, so the case-sensitive table can
    // stay empty.
    const StyleTTS2Phonemizer phonemizer(
        {{"hello", {"h", "ə", "l", "ˈ", "O"}}, {"world", {"w", "ˈ", "ɜ", "ɹ", "l", "d"}}}, {});
    std::string text;
    std::vector<std::string> chunks;
    // Adds words until the chunker yields three chunks, with every fifth word ending a sentence.
    // The limit of 255 leaves room for the one token that encoding adds, which fills the largest
    // bucket of 256.
    for (int i = 0; chunks.size() < 3; ++i) {
        text += i % 5 == 4 ? "world. " : "hello ";
        chunks = PhonemeChunker::chunk(phonemizer.phonemize(text), 255);
    }

    log_.clear();
    const auto spoken = manager->synthesize(text, voice(), 0.3F, 0.7F, 9);
    EXPECT_EQ(alignments(log_), 3U);
    std::vector<float> joined;
    for (const auto& chunk : chunks) {
        // Each chunk is spoken alone with the seed of the whole text, 9. The long result must
        // equal these parts laid end to end, with no silence or blending between them.
        const auto part = manager->synthesizeIPA(chunk, voice(), 0.3F, 0.7F, 9);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(spoken, joined);
}

TEST_F(StyleTTS2ManagerTest, BadRequestsNameTheProblemAndLeaveTheManagerReady) {
    StyleTTS2Manager manager(models(), coreml::MLComputeUnits::cpuOnly);
    manager.initialize();
    // 299 symbols become 300 tokens once the extra one is added, more than the largest bucket
    // holds. Direct IPA is refused here and not split into chunks as text is.
    EXPECT_THAT([&] { manager.synthesizeIPA(std::string(299, 'a'), voice()); },
                ThrowsKind<StyleTTS2Error>(Kind::noBucketAvailable,
                                           WhatIs("No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256).")));
    // The name ends in .wav but the content is not audio, so the failure has to come from reading
    // the file.
    const auto notAudio = cache_.writeFile("notes.wav", "plain text, not audio");
    EXPECT_THAT([&] { manager.synthesizeIPA("ab", notAudio); },
                ThrowsKind<StyleTTS2Error>(Kind::unsupportedReferenceAudio,
                                           WhatIs(testing::StartsWith("StyleTTS2 reference audio could not be loaded: "))));
    EXPECT_THAT([&] { manager.referenceMel(cache_.path() / "missing.wav"); },
                ThrowsKind<StyleTTS2Error>(Kind::unsupportedReferenceAudio));
    // A refused request must not cost the manager its loaded models, so a valid call still works
    // afterwards.
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_FALSE(manager.synthesizeIPA("ab", voice()).empty());
}

TEST_F(StyleTTS2ManagerTest, WithoutAUsableLexiconTheNeuralModelSpeaksEveryWord) {
    const auto lexicon = cache_.path() / "sonwright/Models/kokoro/us_lexicon_cache.json";
    // The cases run in order on one cache: the first overwrites the lexicon with an empty object,
    // and the second deletes that file. Being offline then keeps the lexicon from being downloaded
    // again.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"a lexicon without entries", [&] { cache_.writeFile("sonwright/Models/kokoro/us_lexicon_cache.json", "{}"); }},
        {"no lexicon and no hub", [&] {
             fs::remove(lexicon);
             ModelHub::setOfflineMode(true);
         }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        arrange();
        // Each pass starts with an empty log, so a message left by the previous case cannot
        // satisfy the checks.
        log_.clear();
        StyleTTS2Manager manager(models(), coreml::MLComputeUnits::cpuOnly);
        manager.initialize();
        // Only initialize has to run offline. Switching back here keeps the setting out of the
        // rest of the pass.
        ModelHub::setOfflineMode(false);
        EXPECT_TRUE(manager.isAvailable());
        // The message is checked in two pieces because the reason between the parentheses differs
        // from case to case.
        EXPECT_TRUE(log_.contains("Lexicon cache load failed ("));
        EXPECT_TRUE(log_.contains("); falling back to G2P-only path"));
        // "cab" through the tiny neural model: k ɑ b.
        log_.clear();
        EXPECT_EQ(manager.synthesize(std::string("cab"), voice(), 0.3F, 0.7F, 2),
                  manager.synthesizeIPA("k\u0251b", voice(), 0.3F, 0.7F, 2));
        // One run comes from the text call and one from the IPA call it is compared with.
        EXPECT_EQ(alignments(log_), 2U);
    }
    EXPECT_FALSE(fs::exists(lexicon));  // nothing was written in its place
}

}  // namespace
}  // namespace sonwright
