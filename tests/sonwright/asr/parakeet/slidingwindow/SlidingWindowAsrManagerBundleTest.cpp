// The sliding-window recogniser end to end: tiny compiled TDT bundles run by the model runtime
// through AsrManager, and the tiny CTC model for vocabulary boosting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/LogCapture.hpp"
#include "sonwright/asr/parakeet/ctc/CtcModelHub.hpp"
#include "sonwright/asr/parakeet/ctc/CtcModels.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModels.hpp"
#include "support/AudioFixtures.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyCtcBundles.hpp"
#include "support/TinyTdtBundles.hpp"
#include "support/TinyTdtModels.hpp"

namespace sonwright {
namespace {

using testsupport::TinyCtcBundles;
using testsupport::TinyTdtCodec;

// Fixture that writes tiny model bundles to a temporary directory, loads them as real models and
// pushes sample vectors through the manager in small buffers. A test loads models first, takes an
// update stream, starts, feeds and then calls finish, after which the updates and transcripts can
// be read without waiting.
class SlidingWindowAsrManagerBundleTest : public ::testing::Test {
protected:
    // The v3 bundles with every id's piece "▁w<id>", except the pieces given.
    AsrModels installModels(const std::map<std::int64_t, std::string>& pieces = {}) {
        // The vocabulary is a JSON array whose position is the token id, so all 8,192 entries are
        // written in order, with or without a given piece. It goes in after the bundles and before
        // loadLocal, which reads the finished folder.
        const auto folder = directory_ / "parakeet-tdt-0.6b-v3";
        testsupport::TinyTdtBundles::write(folder);
        nlohmann::json vocabulary = nlohmann::json::array();
        for (std::int64_t id = 0; id < 8192; ++id) {
            const auto piece = pieces.find(id);
            vocabulary.push_back(piece != pieces.end() ? piece->second : "\u2581w" + std::to_string(id));
        }
        directory_.writeFile("parakeet-tdt-0.6b-v3/parakeet_vocab.json", vocabulary.dump());
        return AsrModels::loadLocal(folder, AsrModelVersion::v3);
    }

    // Cuts the samples into 100 ms buffers (1,600 at 16 kHz); the last may be shorter. 3,500
    // samples go in as 1,600, 1,600 and 300, and an empty vector sends nothing.
    static void feed(SlidingWindowAsrManager& manager, const std::vector<float>& samples) {
        for (std::size_t at = 0; at < samples.size(); at += 1600) {
            const auto end = std::min(samples.size(), at + 1600);
            manager.streamAudio(testsupport::monoBuffer(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                                           samples.begin() + static_cast<std::ptrdiff_t>(end))));
        }
    }

    // Declared before environment_, whose initialiser takes this directory's path: members are
    // built in the order of declaration.
    testsupport::TemporaryDirectory directory_;
    testsupport::ScopedEnvironment environment_{{"XDG_DATA_HOME", directory_.path().string()}};
    testsupport::LogCapture log_;
};

TEST_F(SlidingWindowAsrManagerBundleTest, AMinuteOfSpeechInSmallBuffersGivesTheScriptedText) {
    const auto speech = TinyTdtCodec::speech(60.0, 17);
    SlidingWindowAsrManager manager;
    manager.loadModels(installModels());
    // Taken first and then replaced by the second call, so this stream must stay empty while the
    // second one receives the windows.
    const auto earlier = manager.transcriptionUpdates();
    const auto updates = manager.transcriptionUpdates();
    manager.startStreaming(AudioSource::system);
    feed(manager, speech.samples);
    EXPECT_EQ(manager.finish(), speech.text);

    EXPECT_EQ(earlier->bufferedCount(), 0u);
    // finish has already waited for the last window, so what is buffered now is complete and
    // tryReceive can empty it without blocking.
    std::vector<SlidingWindowTranscriptionUpdate> received;
    while (auto update = updates->tryReceive()) received.push_back(std::move(*update));
    ASSERT_EQ(received.size(), 6u) << "windows at 13, 24, 35, 46 and 57 s, and the tail";
    EXPECT_EQ(manager.processedChunks(), 6);
    EXPECT_EQ(manager.failedWindowCount(), 0);
    // Starts at 1 to compare each window with its predecessor. A window without tokens is skipped,
    // since front and back on an empty vector are undefined.
    for (std::size_t i = 1; i < received.size(); ++i) {
        if (received[i].tokenTimings.empty() || received[i - 1].tokenTimings.empty()) continue;
        EXPECT_GE(received[i].tokenTimings.front().startTime, received[i - 1].tokenTimings.back().startTime)
            << "window " << i << " goes on where the one before stopped";
    }
    // The confirmed and volatile parts must join into the same text that finish returned, with no
    // word lost or doubled where they meet.
    EXPECT_EQ(SlidingWindowTranscript::appendingVolatile(manager.confirmedTranscript(), manager.volatileTranscript()),
              speech.text);
}

TEST_F(SlidingWindowAsrManagerBundleTest, VocabularyBoostingRewritesTheWindowText) {
    // "thorn bury today" in the transducer's code, and "thornbury today" spoken character by
    // character for the CTC model in the samples the transducer does not read.
    const std::int64_t thorn = 500, bury = 501, today = 502;
    SlidingWindowAsrManager manager;
    manager.loadModels(installModels({{thorn, "\u2581thorn"}, {bury, "\u2581bury"}, {today, "\u2581today"}}));
    // Lies below the directory that XDG_DATA_HOME names in this fixture, and is passed to the
    // loader explicitly as well.
    const auto ctcFolder = directory_ / "Sonwright" / "Models" / "parakeet-ctc-110m-coreml";
    TinyCtcBundles::writeCharacterModel(ctcFolder);
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("Thornbury");
    manager.configureVocabularyBoosting(vocabulary, CtcModels::load(ctcFolder, CtcModelVariant::ctc110m, CtcModelHub::local()));
    EXPECT_TRUE(log_.contains("Vocabulary boosting configured with 1 terms (isLargeVocab: false)"));

    // One entry per 80 ms transducer frame: 75 frames of 1,280 samples make the 96,000 samples of
    // 6 s. The words start at frames 10, 29 and 48, none a multiple of 15, so none falls on a
    // sample position that both models read.
    std::vector<std::optional<std::int64_t>> script(75);
    script[10] = thorn;
    script[29] = bury;
    script[48] = today;
    auto samples = TinyTdtCodec::encode(script, 6 * 16000);
    // The CTC model reads the first sample of every 2,400-sample frame: blank everywhere but
    // for the characters, which sit on odd frames so that the frames the two models share
    // (every 19,200 samples) stay blank for both.
    const auto said = TinyCtcBundles::characterUtterance({{"thorn", " thorn"}, {"bury", "bury"}, {"today", " today"}});
    // Runs over frames 0 to 39, because frame 40 would begin at sample 96,000, one past the end.
    // Frame 5 begins at 0.75 s, close to the transducer's first word at 0.8 s, so the two models
    // place the words at similar times.
    for (std::size_t frame = 0; frame * 2400 < samples.size(); ++frame) {
        // Wraps to a huge value for frames 0 to 4; the test for frame >= 5 comes first in the
        // condition, so the wrapped index is never used.
        const std::size_t at = frame - 5;
        samples[frame * 2400] = static_cast<float>(frame >= 5 && at < said.frameTokens.size() ? said.frameTokens[at]
                                                                                                : TinyCtcBundles::characterBlankId);
    }

    const auto updates = manager.transcriptionUpdates();
    manager.startStreaming();
    feed(manager, samples);
    // 6 s is short of the 13 s that the first streaming window needs, so the whole text comes from
    // the single tail window decoded here.
    EXPECT_EQ(manager.finish(), "Thornbury today");
    const auto update = updates->tryReceive();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->text, "Thornbury today");
    EXPECT_EQ(update->ctcAppliedTerms, std::vector<std::string>{"Thornbury"});
    EXPECT_EQ(update->ctcDetectedTerms, std::vector<std::string>{"Thornbury"});
    // Boosting rewrites the text alone: the ids and token strings are still the three the
    // transducer gave, so they no longer spell the text word for word.
    EXPECT_EQ(update->tokenIds, (std::vector<std::int64_t>{thorn, bury, today}));
    EXPECT_EQ(update->tokens(), (std::vector<std::string>{" thorn", " bury", " today"}));
}

}  // namespace
}  // namespace sonwright
