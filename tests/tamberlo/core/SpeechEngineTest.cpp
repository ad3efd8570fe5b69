/*
 * Runs the speech engine on a tiny model written to a temporary support folder, whose path the
 * engine gets from a callback. Loading requires the marker file, happens once even with concurrent
 * callers, and can be tried again after a failure; transcribe loads the model itself if needed.
 * The asynchronous calls work on a worker thread and hand their completion to the caller's post
 * function, with errors passed as exception pointers.
 */
#include "tamberlo/core/SpeechEngine.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>
#include <future>

#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyTdtBundles.hpp"
#include "support/TinyTdtModels.hpp"
#include "tamberlo/core/TamberloError.hpp"

using tamberlo::SpeechEngine;
using tamberlo::TamberloError;
using testsupport::TemporaryDirectory;
using testsupport::ThrowsKind;
using testsupport::TinyTdtBundles;
using testsupport::TinyTdtCodec;
namespace fs = std::filesystem;

namespace {

// A support folder holding an installed tiny model.
void installTinyModel(const TemporaryDirectory& support, bool marked = true) {
    // The optional marker is what separates an installed model from a folder that merely has the
    // model's files.
    const auto model = support / "lentavo-sv";
    TinyTdtBundles::write(model);
    support.writeFile("lentavo-sv/parakeet_vocab.json", TinyTdtBundles::vocabularyJson(8192));
    if (marked) support.writeFile("lentavo-sv/.klar", "");
}

}  // namespace

// At 16 kHz, 4,800 zeros (0.3 s) go before and after the speech, and the end is extended if the
// total is below 24,000. So 10,000 samples become 19,600 and are filled up to 24,000, 14,400 hit
// the minimum exactly, and 20,000 become 29,600.
TEST(SpeechEngine, PadsWithSilenceToAtLeastOneAndAHalfSeconds) {
    for (const auto& [count, expected] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 24000}, {10000, 24000}, {14400, 24000}, {20000, 29600}}) {
        const std::vector<float> samples(count, 0.5f);
        const auto input = SpeechEngine::paddedInput(samples);
        ASSERT_EQ(input.size(), expected) << count;
        EXPECT_EQ(std::count(input.begin(), input.end(), 0.5f), static_cast<std::ptrdiff_t>(count));
        // With no speech the whole input is silence, and the boundary checks would not apply.
        if (count > 0) {
            EXPECT_EQ(input[4799], 0.0f);
            EXPECT_EQ(input[4800], 0.5f);
            EXPECT_EQ(input[4800 + count - 1], 0.5f);
            EXPECT_EQ(input[4800 + count], 0.0f);
        }
    }
}

TEST(SpeechEngine, TrimsUnicodeWhiteSpaceAndLineBreaks) {
    EXPECT_EQ(SpeechEngine::trimmed(" hej då\n"), "hej då");
    // These characters take several bytes in UTF-8, so a trim that tests single bytes as ASCII
    // space would miss them. Spaces inside the text stay, as the last case shows.
    EXPECT_EQ(SpeechEngine::trimmed("\u00a0\u2003hej\u2028\r\n\t"), "hej");
    EXPECT_EQ(SpeechEngine::trimmed(" \n\t "), "");
    EXPECT_EQ(SpeechEngine::trimmed("a  b"), "a  b");
}

TEST(SpeechEngine, WithoutTheMarkerTheModelIsNotInstalled) {
    TemporaryDirectory support;
    installTinyModel(support, false);
    SpeechEngine engine([&] { return support.path(); });
    EXPECT_THAT([&] { engine.load(); }, ThrowsKind<TamberloError>(TamberloError::Kind::notInstalled));
    EXPECT_FALSE(engine.isLoaded());
}

TEST(SpeechEngine, TranscribesEachUtteranceFromAFreshStateAndLoadsOnce) {
    TemporaryDirectory support;
    installTinyModel(support);
    SpeechEngine engine([&] { return support.path(); });
    // Two loads at once read the model once; afterwards the folder is no longer needed.
    auto first = std::async(std::launch::async, [&] { engine.load(); });
    auto second = std::async(std::launch::async, [&] { engine.load(); });
    first.get();
    second.get();
    ASSERT_TRUE(engine.isLoaded());
    // With the files gone, the next load and the transcriptions succeed only if the model is held
    // in memory.
    fs::remove_all(support / "lentavo-sv");
    engine.load();

    const auto hello = TinyTdtCodec::speak({2, 4}, 16000);
    EXPECT_EQ(engine.transcribe(hello), "w2 w4");
    EXPECT_EQ(engine.transcribe(TinyTdtCodec::speak({6}, 16000)), "w6");
    // The first utterance again, after a different one: any decoder state carried over could
    // change its text.
    EXPECT_EQ(engine.transcribe(hello), "w2 w4");
    EXPECT_EQ(engine.transcribe(std::vector<float>{}), "");
}

TEST(SpeechEngine, RetriesALoadThatFailedBefore) {
    TemporaryDirectory support;
    // The marker is there, so the load gets past that check and fails on the contents instead.
    support.writeFile("lentavo-sv/.klar", "");
    support.writeFile("lentavo-sv/parakeet_vocab.json", "trasig");
    SpeechEngine engine([&] { return support.path(); });
    EXPECT_ANY_THROW(engine.transcribe(std::vector<float>(100, 0.0f)));
    EXPECT_FALSE(engine.isLoaded());
    // Replaces the broken files. The same engine must then load afresh and not repeat the
    // remembered failure.
    installTinyModel(support);
    EXPECT_EQ(engine.transcribe(TinyTdtCodec::speak({8}, 8000)), "w8");
}

TEST(SpeechEngine, DeliversAsynchronousResultsThroughTheCallersPost) {
    TemporaryDirectory support;
    SpeechEngine engine([&] { return support.path(); });
    std::promise<std::pair<std::string, std::exception_ptr>> outcome;
    std::vector<std::function<void()>> posted;
    std::mutex postedMutex;
    std::promise<void> wasPosted;
    // Nothing is installed, so the load fails and the error must arrive through the completion,
    // not as an exception from this call.
    engine.transcribeAsync(
        {}, [&](std::function<void()> completion) {
            std::lock_guard lock(postedMutex);
            posted.push_back(std::move(completion));
            // A promise can be set once, so a second post would throw here. The wait below on its
            // future also makes sure that the completion is queued before the test looks.
            wasPosted.set_value();
        },
        [&](std::string text, std::exception_ptr error) { outcome.set_value({text, error}); });
    wasPosted.get_future().wait();
    // The completion runs only where the caller runs it: here, on the test's thread.
    std::lock_guard lock(postedMutex);
    ASSERT_EQ(posted.size(), 1u);
    posted.front()();
    auto [text, error] = outcome.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_THAT([&] { std::rethrow_exception(error); }, ThrowsKind<TamberloError>(TamberloError::Kind::notInstalled));
}

// The recogniser's work never keeps the key listener or the microphone waiting for a processor:
// its worker runs with batch scheduling (which the runtime's threads it starts inherit).
TEST(SpeechEngine, RecognisesWithBatchSchedulingSoThatOtherThreadsNeverWaitForIt) {
    TemporaryDirectory support;
    SpeechEngine engine([&] { return support.path(); });
    std::promise<std::exception_ptr> loaded;
    // This post runs the work at once on the thread that calls it, so the test needs no loop of
    // its own. The failed load is enough: by the time its error arrives, the worker thread exists
    // and can be inspected.
    engine.loadAsync([](std::function<void()> work) { work(); }, [&](std::exception_ptr error) { loaded.set_value(error); });
    ASSERT_TRUE(loaded.get_future().get()) << "nothing is installed";
    int workers = 0;
    // Linux lists one folder per thread here, named by thread id, with the thread's name in comm.
    // The kernel cuts that name to 15 characters, so workerName must fit within them to be found.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != SpeechEngine::workerName) continue;
        ++workers;
        EXPECT_EQ(sched_getscheduler(std::stoi(task.path().filename().string())), SCHED_BATCH);
    }
    // Without this check the test would pass when no thread had the expected name.
    EXPECT_GE(workers, 1);
}
