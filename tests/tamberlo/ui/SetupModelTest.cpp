/*
 * Runs SetupModel over a scripted FakeSetupSystem: each case fills the fake's state, drives the
 * model, then compares its getters, its changed signal and the fake's counters. An install
 * function may block while the test carries on, so it runs on another thread; what it shares with
 * the test is atomic or a Gate, and spinUntil waits up to ten seconds for the outcome. Variables
 * that such a function captures are declared before the model, so the model is destroyed first and
 * the captures outlive its work.
 */
#include "tamberlo/ui/SetupModel.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>

#include "FakeSetupSystem.hpp"
#include "support/QtEventLoop.hpp"
#include "tamberlo/core/TamberloError.hpp"

namespace tamberlo {
namespace {

using testsupport::FakeSetupSystem;
using testsupport::Gate;
using testsupport::spinUntil;

// Every field the model shows, in one comparable value.
struct Snapshot {
    bool modelReady, downloading;
    double progress;
    std::optional<std::string> error;
    bool operator==(const Snapshot&) const = default;
};

// The braces fill Snapshot by position, so the getters must follow its field order; the two
// leading bools could be swapped without the compiler noticing.
Snapshot snapshot(const SetupModel& model) {
    return {model.modelReady(), model.downloading(), model.progress(), model.downloadError()};
}

TEST(SetupModelTest, StartsFromTheSystemAndAllReadyNeedsAllThree) {
    FakeSetupSystem fake;
    fake.state->modelInstalled = true;
    fake.state->microphone = true;
    fake.state->accessProblem = std::nullopt;
    // The fake is filled before this line because the expectations below read the flags without a
    // refresh() in between.
    SetupModel model(fake.system());
    EXPECT_TRUE(model.modelReady());
    EXPECT_TRUE(model.micReady());
    EXPECT_TRUE(model.accessReady());
    EXPECT_TRUE(model.allReady());
    EXPECT_FALSE(model.downloading());
    EXPECT_EQ(model.progress(), 0.0);
    EXPECT_FALSE(model.downloadError());

    // Each round clears one flag and sets the other two, which also undoes the round before:
    // missing == 1 gives true, false, true.
    for (auto missing : {0, 1, 2}) {
        model.setModelReady(missing != 0);
        model.setMicReady(missing != 1);
        model.setAccessReady(missing != 2);
        EXPECT_FALSE(model.allReady()) << missing;
    }
}

TEST(SetupModelTest, RefreshRereadsTheThreeFlagsAndNotifiesEvenWhenNothingChanged) {
    FakeSetupSystem fake;
    SetupModel model(fake.system());
    EXPECT_FALSE(model.accessReady());
    EXPECT_EQ(model.accessProblem(), "Ingen X11-skärm hittades.");
    // The spy is attached after construction, so the three signals counted come from the refresh
    // alone, although the fake still gives the same answers.
    QSignalSpy changes(&model, &SetupModel::changed);
    model.refresh();
    EXPECT_EQ(changes.count(), 3);

    fake.state->modelInstalled = true;
    fake.state->microphone = true;
    fake.state->accessProblem = std::nullopt;
    model.refresh();
    EXPECT_TRUE(model.allReady());
    EXPECT_EQ(model.accessProblem(), "");
}

TEST(SetupModelTest, AFailedInstallationShowsItsTextAndKeepsTheLastProgress) {
    FakeSetupSystem fake;
    fake.state->install = [](const LentavoModel::Progress& progress, std::stop_token) {
        // Reported before the throw, so this is the value that must survive the failure. 0.25 is
        // exact in binary, which makes the plain equality checks sound.
        progress(0.25);
        throw TamberloError::http("Encoder.mlpackage/Manifest.json", 404);
    };
    SetupModel model(fake.system());
    std::vector<Snapshot> seen;
    // With no context object the lambda runs directly in the emitting thread, so each snapshot
    // holds the fields as they were at that signal and not as they ended up.
    QObject::connect(&model, &SetupModel::changed, [&] { seen.push_back(snapshot(model)); });

    model.downloadModel();
    EXPECT_TRUE(model.downloading());
    // downloadModel() has already returned with downloading() true; the failure reaches the model
    // during this wait.
    ASSERT_TRUE(spinUntil([&] { return !model.downloading(); }, std::chrono::seconds(10)));

    EXPECT_EQ(model.downloadError(), TamberloError::http("Encoder.mlpackage/Manifest.json", 404).what());
    EXPECT_FALSE(model.modelReady());
    EXPECT_EQ(model.progress(), 0.25);
    EXPECT_EQ(fake.state->engineLoads, 0);
    // Starting: downloading, error cleared, progress reset, in this order.
    ASSERT_GE(seen.size(), 3u);
    // On a fresh model the error and the progress already have their starting values, so the first
    // and the third snapshot are equal.
    EXPECT_EQ(seen[0], (Snapshot{false, true, 0.0, std::nullopt}));
    EXPECT_EQ(seen[2], (Snapshot{false, true, 0.0, std::nullopt}));

    // A new attempt clears the error and starts again.
    fake.state->install = [](const LentavoModel::Progress& progress, std::stop_token) { progress(1.0); };
    model.downloadModel();
    // Checked before the wait: the old error goes within downloadModel() itself, not when the new
    // result arrives.
    EXPECT_FALSE(model.downloadError());
    ASSERT_TRUE(spinUntil([&] { return !model.downloading(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(model.modelReady());
}

TEST(SetupModelTest, AFailingEngineLoadAfterASuccessfulInstallationIsSilent) {
    FakeSetupSystem fake;
    fake.state->install = [](const LentavoModel::Progress& progress, std::stop_token) { progress(1.0); };
    std::function<void()> finishLoad;
    // Storing the callback instead of calling it holds the model between "installed" and
    // "finished". The callback carries no result, so calling it tells the model only that the load
    // is over.
    fake.state->loadEngine = [&](std::function<void()> done) { finishLoad = std::move(done); };
    SetupModel model(fake.system());

    model.downloadModel();
    ASSERT_TRUE(spinUntil([&] { return bool(finishLoad); }, std::chrono::seconds(10)));
    // While the engine loads the model is ready and the download still counts as running.
    EXPECT_TRUE(model.modelReady());
    EXPECT_TRUE(model.downloading());
    finishLoad();  // the load failed; the model says nothing about it
    EXPECT_FALSE(model.downloading());
    EXPECT_TRUE(model.modelReady());
    EXPECT_FALSE(model.downloadError());
    EXPECT_EQ(model.progress(), 1.0);
}

TEST(SetupModelTest, ASecondDownloadWhileOneRunsDoesNothing) {
    FakeSetupSystem fake;
    Gate gate;
    std::atomic<int> installs = 0;
    // Only the first call may get here. It stops at the gate after reporting 0.5, which keeps the
    // download running for as long as the test needs.
    fake.state->install = [&](const LentavoModel::Progress& progress, std::stop_token) {
        ++installs;
        progress(0.5);
        gate.wait();
    };
    SetupModel model(fake.system());
    model.downloadModel();
    // Once 0.5 is visible the signals for starting and for that progress have passed, so the spy
    // attached next counts only what the second downloadModel() causes.
    ASSERT_TRUE(spinUntil([&] { return model.progress() == 0.5; }, std::chrono::seconds(10)));
    QSignalSpy changes(&model, &SetupModel::changed);
    model.downloadModel();
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(model.progress(), 0.5);
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return !model.downloading(); }, std::chrono::seconds(10)));
    EXPECT_EQ(installs.load(), 1);
}

TEST(SetupModelTest, DestroyingTheModelStopsARunningInstallation) {
    FakeSetupSystem fake;
    std::atomic<bool> started = false, stopped = false;
    fake.state->install = [&](const LentavoModel::Progress&, std::stop_token stop) {
        started = true;
        // Setting an atomic posts no event, so the loop is woken for spinUntil to look at the flag
        // again.
        testsupport::wakeEventLoop();
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is never true, so only a stop request ends this wait; reaching the next
        // line proves that the token was triggered.
        wake.wait(lock, stop, [] { return false; });
        stopped = true;
    };
    {
        SetupModel model(fake.system());
        model.downloadModel();
        ASSERT_TRUE(spinUntil([&] { return started.load(); }, std::chrono::seconds(10)));
    }
    // Read straight after the scope ends, so the model's destructor must both request the stop and
    // wait for the installation to return.
    EXPECT_TRUE(stopped.load());
}

TEST(SetupModelTest, AskMicOpensTheSoundSettingsOnlyWhenThereIsStillNoMicrophone) {
    for (const bool microphone : {false, true}) {
        FakeSetupSystem fake;
        SetupModel model(fake.system());
        // Changed after the model was constructed, so a true micReady() below must come from
        // askMic() asking the system again.
        fake.state->microphone = microphone;
        QSignalSpy changes(&model, &SetupModel::changed);
        model.askMic();
        ASSERT_TRUE(spinUntil([&] { return changes.count() > 0; }, std::chrono::seconds(10)));
        EXPECT_EQ(model.micReady(), microphone);
        EXPECT_EQ(fake.state->microphoneSettingsOpened, microphone ? 0 : 1);
    }
}

TEST(SetupModelTest, ASettingsCommandThatFailsLeavesItsProblemUntilTheNextPress) {
    FakeSetupSystem fake;
    SetupModel model(fake.system());
    fake.state->settingsProblem = "Inställningarna öppnades inte: xdg-open kunde inte startas.";
    model.askAccess();
    EXPECT_EQ(model.commandProblem(), fake.state->settingsProblem);
    // Each press replaces the stored problem with its own outcome, so a command that succeeds
    // clears the message left by the one before.
    fake.state->settingsProblem = std::nullopt;
    model.askAccess();
    EXPECT_EQ(model.commandProblem(), std::nullopt);
}

TEST(SetupModelTest, ABuildThatCannotInstallNeverStartsAnInstallation) {
    FakeSetupSystem fake;
    fake.state->installUnavailable = LentavoModel::unpinnedReleaseText;
    SetupModel model(fake.system());
    EXPECT_EQ(model.installUnavailable(), LentavoModel::unpinnedReleaseText);
    model.downloadModel();
    EXPECT_FALSE(model.downloading());
    // The program's own answer follows the release file it ships.
    EXPECT_EQ(SetupModel::System::live().installUnavailable().has_value(), !LentavoModel::publishedRelease());
}

TEST(SetupModelTest, AskAccessAlwaysOpensTheSettingsAndLeavesTheFlagToRefresh) {
    for (const bool ready : {false, true}) {
        FakeSetupSystem fake;
        if (ready) fake.state->accessProblem = std::nullopt;
        SetupModel model(fake.system());
        // From here the system reports no problem in both rounds. In the round that began with
        // one, accessReady() must still be false, which shows that askAccess() does not reread the
        // flag.
        fake.state->accessProblem = std::nullopt;
        model.askAccess();
        EXPECT_EQ(fake.state->accessSettingsOpened, 1);
        EXPECT_EQ(model.accessReady(), ready);
    }
}

}  // namespace
}  // namespace tamberlo
