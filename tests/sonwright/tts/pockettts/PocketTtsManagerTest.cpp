// The PocketTTS manager over the loopback hub's tiny repository: its lifecycle, its synthesis
// roads on every placement, files and cloned voices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsManager.hpp"
#include "sonwright/tts/pockettts/PocketTtsSession.hpp"
#include "support/AudioFixtures.hpp"
#include "support/PredictionRecorder.hpp"
#include "support/ThrowsKind.hpp"
#include "tests/sonwright/tts/pockettts/PocketTtsHubFixture.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testsupport::ThrowsKind;
using testsupport::TinyPocketTtsRepository;
using testsupport::WhatIs;
using Placement = PocketTtsModelPlacement;

// This sentence gives five frames in every test. With the 44 header bytes and 1920 two-byte
// samples per frame, the WAV size below is 44 + 19200 = 19244 bytes.
const std::string helloText = "Hello there.";
// Speech ends at the first step; a short text pads it with three frames and two more.
constexpr std::size_t helloWavBytes = 44 + 5 * 1920 * 2;

// Matches both kind and message, so a failed download cannot pass for the refusal of an
// uninitialized manager.
const auto notInitialized = ThrowsKind<PocketTTSError>(PocketTTSError::Kind::modelNotFound,
                                                       WhatIs("Model PocketTTS model not initialized not found"));

// Binary mode keeps the bytes and their count exact on every platform. A file that cannot be
// opened reads as an empty string.
std::string writtenBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Adds a manager factory, a list of synthesis calls and an output folder to the hub fixture, whose
// server and log the tests inspect.
class PocketTtsManagerTest : public testsupport::PocketTtsHubFixture {
protected:
    // Returns the manager uninitialized, since several tests check what it does before
    // initialize().
    static std::unique_ptr<PocketTtsManager> manager(Placement placement = Placement::gpu, std::string voice = "alba") {
        return std::make_unique<PocketTtsManager>(std::move(voice), PocketTtsLanguage::english, std::nullopt,
                                                  PocketTtsPrecision::fp16, placement);
    }

    // Every synthesis road of `m`, each run to its end.
    std::vector<std::pair<std::string, std::function<void()>>> roads(PocketTtsManager& m) {
        // A made-up voice of 2 prompt frames with 1024 values each, 2048 floats in all, and no
        // cache snapshot.
        const PocketTtsVoiceData clone{std::vector<float>(2 * 1024, 0.25F), 2, std::nullopt};
        // Pulls frames until next() returns none, so an error raised partway through a stream also
        // reaches the caller.
        const auto drain = [](PocketTtsFrameStream frames) { while (frames.next()) {} };
        // The lambdas hold the manager by reference, so the list must not outlive it. The voice is
        // copied because the local one ends with this function.
        return {
            {"synthesize", [&m] { m.synthesize(helloText); }},
            {"synthesize with voice data", [&m, clone] { m.synthesize(helloText, clone); }},
            {"synthesizeDetailed", [&m] { m.synthesizeDetailed(helloText); }},
            {"synthesizeStreaming", [&m, drain] { drain(m.synthesizeStreaming(helloText)); }},
            {"synthesizeStreaming with voice data", [&m, clone, drain] { drain(m.synthesizeStreaming(helloText, clone)); }},
            {"makeSession", [&m] { m.makeSession()->cancel(); }},
            {"makeSession with voice data", [&m, clone] { m.makeSession(clone)->cancel(); }},
            {"synthesizeToFile", [this, &m] { m.synthesizeToFile(helloText, output_.path() / "out.wav"); }},
        };
    }

    testsupport::TemporaryDirectory output_;
};

TEST_F(PocketTtsManagerTest, SynthesisNeedsInitializeWhichCleanupUndoesWithoutUnloading) {
    auto m = manager();
    EXPECT_FALSE(m->isAvailable());
    for (const auto& [name, road] : roads(*m)) EXPECT_THAT(road, notInitialized) << name;
    EXPECT_EQ(log_.count(), 0u) << "a refused call logs nothing";
    // The refusal comes before any network use, so a forgotten initialize() does not start a
    // download.
    EXPECT_EQ(server_.connectionCount(), 0u);

    m->initialize();
    EXPECT_TRUE(m->isAvailable());
    EXPECT_TRUE(log_.containsExactly("PocketTtsManager initialized", platform::LogType::defaultType));
    for (const auto& [name, road] : roads(*m)) EXPECT_NO_THROW(road()) << name;

    m->cleanup();
    EXPECT_FALSE(m->isAvailable());
    for (const auto& [name, road] : roads(*m)) EXPECT_THAT(road, notInitialized) << name;
    // Taken after the refused calls and just before the second initialize(), so an equal count
    // afterwards means that nothing was fetched again. The log is cleared for the same reason: the
    // first load's messages would hide the answer.
    const auto connections = server_.connectionCount();
    log_.clear();
    m->initialize();
    EXPECT_EQ(server_.connectionCount(), connections);
    EXPECT_FALSE(log_.contains("Loading PocketTTS CoreML models")) << "the loaded models stay";
    // A full synthesis shows that the kept models still work after cleanup, not merely that
    // loading was skipped.
    EXPECT_EQ(m->synthesize(helloText).size(), helloWavBytes);
}

TEST_F(PocketTtsManagerTest, CallsWithoutAVoiceUseTheLastDefaultVoiceAndStreamsResolveItAtTheCall) {
    auto m = manager(Placement::gpu, "nova");  // not on the hub
    // Initialization must succeed even though the default voice cannot be fetched; the error
    // appears in the first call that needs the voice.
    m->initialize();
    EXPECT_THROW(m->synthesize(helloText), AssetDownloader::Error);
    // The stream is never read here, so the error has to come from the call itself and not from
    // the first next().
    EXPECT_THROW(m->synthesizeStreaming(helloText), AssetDownloader::Error) << "no stream is made";
    // The new default takes effect without another initialize().
    m->setDefaultVoice("alba");
    EXPECT_EQ(m->synthesize(helloText).size(), helloWavBytes);
    EXPECT_THROW(m->synthesize(helloText, std::string("nova")), AssetDownloader::Error) << "a named voice wins";
    // The failed request for "nova" leaves the default at "alba". The five frames are the same
    // five counted in helloWavBytes.
    EXPECT_EQ(m->synthesizeDetailed(helloText).frameCount, 5);

    auto uninitialized = manager();
    EXPECT_THAT([&] { uninitialized->synthesizeStreaming(helloText); }, notInitialized);
}

TEST_F(PocketTtsManagerTest, SynthesizeToFileReplacesTheFileAndLogsOnlyItsName) {
    const auto file = output_.path() / "speech.wav";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // manager touches the file.
    std::ofstream(file) << "earlier audio";
    auto m = manager();
    // A refused call still costs the caller the earlier file, so callers must not count on the old
    // audio surviving a failure.
    EXPECT_THAT([&] { m->synthesizeToFile(helloText, file); }, notInitialized);
    EXPECT_FALSE(fs::exists(file)) << "the earlier file goes before the check";

    m->initialize();
    // Puts a file back, because the refused call removed it and the successful call must be seen
    // to replace one.
    std::ofstream(file) << "earlier audio";
    log_.clear();
    m->synthesizeToFile(helloText, file, std::nullopt, 0.7F, false);
    const auto bytes = writtenBytes(file);
    // The exact size also shows that no earlier text remains. It is fatal because the header is
    // read next.
    ASSERT_EQ(bytes.size(), helloWavBytes);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_TRUE(log_.containsExactly("Saved synthesized audio to: speech.wav", platform::LogType::defaultType));
    // Checks every message since the clear, not just the final one, for the folder's path.
    for (const auto& line : log_.messages()) EXPECT_THAT(line, testing::Not(testing::HasSubstr(output_.path().string())));
}

TEST_F(PocketTtsManagerTest, VoicesCloneBeforeInitializeAndSavedClonesLoadBack) {
    auto m = manager();
    EXPECT_FALSE(m->isVoiceCloningAvailable());
    // Cloning works without initialize(), yet the availability query stays false before and after
    // it.
    const auto voice = m->cloneVoice(cloningReference());
    EXPECT_EQ(voice.promptLength, 25);
    EXPECT_FALSE(m->isVoiceCloningAvailable()) << "answers for the loaded pack only";

    const auto wav = output_.path() / "reference.wav";
    // Writes the same samples that were cloned from memory above, so both routes must reach the
    // same prompt length of 25.
    testsupport::writeAudioFile(wav, cloningReference(), 1, 24000);
    const auto voiceFile = output_.path() / "anna.voice";
    const auto cloned = m->cloneVoiceToFile(wav, voiceFile);
    EXPECT_EQ(cloned.promptLength, 25);
    const auto loaded = m->loadClonedVoice(voiceFile);
    // The floats are compared exactly: saving and loading must not round or rescale the prompt.
    EXPECT_EQ(loaded.audioPrompt, cloned.audioPrompt);
    EXPECT_EQ(loaded.promptLength, 25);
    EXPECT_FALSE(loaded.cacheSnapshot);

    // Saves a voice that was cloned in memory, whereas cloneVoiceToFile() clones and saves in one
    // call. Files from both must load the same way.
    m->saveClonedVoice(voice, output_.path() / "copy.voice");
    const auto copy = m->loadClonedVoice(output_.path() / "copy.voice");
    EXPECT_EQ(copy.audioPrompt, voice.audioPrompt);
    EXPECT_FALSE(copy.cacheSnapshot);

    // Comes last on purpose: everything above has to work on an uninitialized manager.
    m->initialize();
    EXPECT_TRUE(m->isVoiceCloningAvailable());
    EXPECT_EQ(m->synthesize(helloText, loaded).size(), helloWavBytes) << "a cloned voice speaks";
}

TEST_F(PocketTtsManagerTest, EveryPlacementSpeaksASentenceToWavBytes) {
    // Lists the exact bundles that must run for each placement. The first two differ in the
    // conditioner and step models and share both decoders; aneState runs one stateful model plus
    // the mimi decoder.
    const struct {
        Placement placement;
        std::set<std::string> bundles;
    } cases[] = {
        {Placement::gpu,
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc"}},
        {Placement::ane,
         {"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
          "mimi_decoder.mlmodelc"}},
        {Placement::aneState, {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.placement)));
        // The stateful model is not published on the hub: it is placed by hand.
        if (c.placement == Placement::aneState) TinyPocketTtsRepository::writePocketState(languageFolder("english"));
        auto m = manager(c.placement);
        m->initialize();
        // Created after initialize(), so it covers the predictions made by the synthesis below.
        testsupport::PredictionRecorder recorder;
        const auto wav = m->synthesize(helloText);
        // Fatal, because the next line reads four bytes from the start of the buffer.
        ASSERT_EQ(wav.size(), helloWavBytes);
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
        const auto names = recorder.bundleNames();
        // A set removes the repeats from models that run once per step. Comparing for equality
        // catches an unexpected bundle as well as a missing one.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.bundles);
    }
}

}  // namespace
}  // namespace sonwright
