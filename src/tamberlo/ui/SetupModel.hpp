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
        std::function<void()> openMicrophoneSettings;
        std::function<void()> openAccessSettings;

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
    // modelReady, micReady and accessReady, in that order.
    bool allReady() const { return modelReady_ && micReady_ && accessReady_; }

    void setModelReady(bool value);
    void setDownloading(bool value);
    void setProgress(double value);
    void setDownloadError(std::optional<std::string> value);
    void setMicReady(bool value);
    void setAccessReady(bool value);

    // Re-reads modelReady, micReady and accessReady from the system, in that order.
    void refresh();
    // Starts installing the model unless an installation is running. On success modelReady
    // becomes true and the engine is loaded before downloading() turns false; a failing load
    // is not reported. On failure downloadError holds the error's text.
    void downloadModel();
    // Checks the microphone off the main thread; opens the microphone settings when there is
    // still none.
    void askMic();
    // Opens the settings that concern keys and pasting. Leaves accessReady to refresh().
    void askAccess();

signals:
    void changed();

private:
    void finishInstall(std::optional<std::string> error);

    System system_;
    bool modelReady_ = false;
    bool downloading_ = false;
    double progress_ = 0;
    std::optional<std::string> downloadError_;
    bool micReady_ = false;
    bool accessReady_ = false;
    std::string accessProblem_;
    std::jthread micCheck_;
    std::jthread installer_;  // last, so that it is stopped and joined first
};

}  // namespace tamberlo
