#pragma once
// What must be in place before the first dictation, and the actions that put it there: the
// Swedish model on disk, a microphone (a default PulseAudio source that is not a monitor), and
// an X11 session whose server lets the program read the keys and paste (XTest, XInput 2.2).
//
//   SetupModel& setup = SetupModel::shared();
//   setup.refresh();
//   if (!setup.allReady()) SetupWindow::shared().show();
//   setup.downloadModel();   // progress() rises while downloading() is true
//
// Every assignment to a field emits changed(), also when the value stays the same: the views
// redraw from the current values either way. The installer runs on a thread of its own and
// its progress reaches the model through the main loop. Main thread only.

#include <QObject>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "tamberlo/core/LentavoModel.hpp"
#include "tamberlo/ui/DesktopCommands.hpp"

namespace tamberlo {

class SetupModel : public QObject {
    Q_OBJECT

public:
    // How the model reaches the system. Each may be replaced (tests, staged screenshots).
    struct System {
        std::function<bool()> modelInstalled;  // LentavoModel::isInstalled
        std::function<bool()> microphoneReady;  // a default input exists; may take a moment
        // nullopt when the session lets the program read the keys and paste; otherwise why not,
        // as a Swedish sentence for the user (X11Session::description).
        std::function<std::optional<std::string>()> accessProblem;
        // Installs the model, blocking; called off the main thread. Throws on failure; the
        // error's what() is shown to the user.
        std::function<void(const LentavoModel::Progress& progress, std::stop_token stop)> install;
        // Starts loading the speech engine and calls `done` on the main thread when it is over,
        // failed or not.
        std::function<void(std::function<void()> done)> loadEngine;
        // Open the settings; report a command that could not do so (DesktopCommands::Outcome).
        std::function<void(DesktopCommands::Outcome outcome)> openMicrophoneSettings;
        std::function<void(DesktopCommands::Outcome outcome)> openAccessSettings;
        // Why this build cannot install the model at all (the text install() would fail with),
        // or nullopt when it can. Asked once, when the model is created.
        std::function<std::optional<std::string>()> installUnavailable;

        // The program's own: PulseAudio, the X server, the pinned release, SpeechEngine::shared
        // and the configured desktop commands.
        static System live();
    };

    explicit SetupModel(System system, QObject* parent = nullptr);
    // Stops a running installation and waits for its thread.
    ~SetupModel() override;

    // The program's model, created on first use with System::live().
    static SetupModel& shared();

    bool modelReady() const { return modelReady_; }
    bool downloading() const { return downloading_; }
    double progress() const { return progress_; }
    const std::optional<std::string>& downloadError() const { return downloadError_; }
    bool micReady() const { return micReady_; }
    bool accessReady() const { return accessReady_; }
    // Why access is missing, as the last refresh() found it; empty when it was not asked or
    // nothing is missing.
    const std::string& accessProblem() const { return accessProblem_; }
    // Why the model cannot be installed by this build; nullopt when it can.
    const std::optional<std::string>& installUnavailable() const { return installUnavailable_; }
    // The last settings command that failed to open its settings, as a sentence; cleared when
    // a settings button is pressed again.
    const std::optional<std::string>& commandProblem() const { return commandProblem_; }
    // modelReady, micReady and accessReady, in that order.
    bool allReady() const { return modelReady_ && micReady_ && accessReady_; }

    void setModelReady(bool value);
    void setDownloading(bool value);
    void setProgress(double value);
    void setDownloadError(std::optional<std::string> value);
    void setMicReady(bool value);
    void setAccessReady(bool value);
    void setCommandProblem(std::optional<std::string> value);

    // Re-reads modelReady, micReady and accessReady from the system, in that order.
    void refresh();
    // Starts installing the model unless an installation is running or this build cannot
    // install it. On success modelReady becomes true and the engine is loaded before
    // downloading() turns false; a failing load is not reported. On failure downloadError
    // holds the error's text.
    void downloadModel();
    // Checks the microphone off the main thread; opens the microphone settings when there is
    // still none. A settings command that fails sets commandProblem.
    void askMic();
    // Opens the settings that concern keys and pasting. Leaves accessReady to refresh(). A
    // settings command that fails sets commandProblem.
    void askAccess();

signals:
    void changed();

private:
    void finishInstall(std::optional<std::string> error);
    // Reports a failed settings command to this model, if it still exists by then.
    DesktopCommands::Outcome commandOutcome();

    System system_;
    bool modelReady_ = false;
    bool downloading_ = false;
    double progress_ = 0;
    std::optional<std::string> downloadError_;
    bool micReady_ = false;
    bool accessReady_ = false;
    std::string accessProblem_;
    std::optional<std::string> installUnavailable_;
    std::optional<std::string> commandProblem_;
    std::jthread micCheck_;
    std::jthread installer_;  // last, so that it is stopped and joined first
};

}  // namespace tamberlo
