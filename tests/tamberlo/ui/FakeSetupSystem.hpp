#pragma once
// A SetupModel::System whose answers a test sets, recording what the model asked of it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tamberlo/ui/SetupModel.hpp"

namespace testsupport {

struct FakeSetupSystem {
    struct State {
        bool modelInstalled = false;
        bool microphone = false;
        std::optional<std::string> accessProblem = std::string("Ingen X11-skärm hittades.");
        // Run by install() on the installer's thread.
        std::function<void(const tamberlo::LentavoModel::Progress&, std::stop_token)> install;
        // Called with the engine's `done`; runs it at once unless replaced.
        std::function<void(std::function<void()>)> loadEngine = [](std::function<void()> done) { done(); };
        int installs = 0;
        int engineLoads = 0;
        int microphoneSettingsOpened = 0;
        int accessSettingsOpened = 0;
        std::optional<std::string> installUnavailable;
        // What the settings commands report when they have run; nothing by default.
        std::optional<std::string> settingsProblem;
    };

    std::shared_ptr<State> state = std::make_shared<State>();

    tamberlo::SetupModel::System system() const {
        tamberlo::SetupModel::System system;
        auto s = state;
        system.modelInstalled = [s] { return s->modelInstalled; };
        system.microphoneReady = [s] { return s->microphone; };
        system.accessProblem = [s] { return s->accessProblem; };
        system.install = [s](const tamberlo::LentavoModel::Progress& progress, std::stop_token stop) {
            if (s->install) s->install(progress, stop);
        };
        system.loadEngine = [s](std::function<void()> done) {
            ++s->engineLoads;
            s->loadEngine(std::move(done));
        };
        system.openMicrophoneSettings = [s](tamberlo::DesktopCommands::Outcome outcome) {
            ++s->microphoneSettingsOpened;
            if (s->settingsProblem) outcome(s->settingsProblem);
        };
        system.openAccessSettings = [s](tamberlo::DesktopCommands::Outcome outcome) {
            ++s->accessSettingsOpened;
            if (s->settingsProblem) outcome(s->settingsProblem);
        };
        system.installUnavailable = [s] { return s->installUnavailable; };
        return system;
    }
};

// A gate a test opens for a thread that waits at it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace testsupport
