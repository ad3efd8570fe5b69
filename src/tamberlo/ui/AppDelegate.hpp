#pragma once
// The running program: brings every piece up in a fixed order at launch, keeps the tray icon in
// step with the recording, and serves the tray menu, which is built anew every time it opens.
//
//   QApplication application(argc, argv);
//   application.setQuitOnLastWindowClosed(false);
//   AppDelegate delegate(AppDelegate::Parts::live());
//   delegate.applicationDidFinishLaunching();
//   return application.exec();
//
// The launch order: the default word list, the history (loaded, pruned, its prune timer
// started), the dictation controller with its route to the setup window, the tray item with
// its icon and menu, the key listener (retried every 1.5 s until it runs), the penguin when
// the user wants it, a pre-load of the speech engine when the model is installed, the setup
// window unless model, microphone and access are all ready, and the 0.3 s icon timer.
//
// The pieces are reached through Parts, so that tests can put stand-ins in place of the
// controller, the figure, the key listener and the timers. Main thread only.

#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlo/core/History.hpp"
#include "tamberlo/ui/MainLoopTimer.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tamberlo {

class SetupModel;
class SetupWindow;
class SingleInstance;

class AppDelegate : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds iconInterval{300};
    static constexpr std::chrono::milliseconds accessRetryInterval{1500};
    static constexpr std::size_t menuHistoryLimit = 15;
    static constexpr std::size_t menuTextLimit = 60;  // user-perceived characters
    static constexpr double copyConfirmationSeconds = 1.5;

    // What the delegate needs of the dictation controller.
    struct Controller {
        // Creates the controller and hands it the callback to run when a recording cannot
        // start because setup is incomplete.
        std::function<void(std::function<void()> needsSetup)> create;
        // True exactly while it records (not while it writes).
        std::function<bool()> isRecording;
        // Transcribes a history item's audio again.
        std::function<void(const History::Item& item)> retry;
        // Shows a done message in the pill, hiding it after `hideAfter` seconds.
        std::function<void(const std::string& text, double hideAfter)> showDone;
    };

    // What the delegate needs of the floating penguin.
    struct Figure {
        std::function<bool()> isShown;               // the stored wish; true when nothing is stored
        std::function<void(bool shown)> storeShown;  // stores the wish
        std::function<void()> show;
        std::function<void()> orderOut;              // hides the window if there is one
    };

    struct Parts {
        std::function<void()> ensureWordList;                    // Vocabulary::ensureFile
        std::function<std::filesystem::path()> wordListFile;     // Vocabulary::file
        std::function<void(const std::filesystem::path&)> openWordList;
        // Creates the history on first call (loading and pruning it, starting its timer).
        std::function<History&(const History::RepeatingTimer& startTimer)> history;
        Controller controller;
        Figure figure;
        std::function<bool()> accessGranted;  // the session allows keys and pasting; never prompts
        std::function<bool()> startKeys;      // KeyListener::shared().start()
        std::function<bool()> modelInstalled;
        std::function<void()> preloadEngine;  // loads the speech engine, ignoring a failure
        std::function<SetupModel&()> setupModel;
        std::function<SetupWindow&()> setupWindow;
        std::function<bool()> loginEnabled;
        std::function<void(bool enabled)> setLoginEnabled;
        std::function<void(const std::string& text)> copyToClipboard;
        std::function<void(std::string_view line)> log;
        std::function<void()> quit;
        MainLoopTimer::Start startTimer;
        // Local wall-clock time of a history date, "HH:mm".
        std::function<std::string(History::Date date)> formatTime;

        // The program's own pieces: the shared dictation controller and the floating figure.
        static Parts live();
    };

    explicit AppDelegate(Parts parts, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Runs the program as a tray application without a main window until the user quits:
    // QApplication, no quitting when the last window closes, the live parts, the launch
    // sequence and the event loop. `instance` holds the session's lock; later starts that ask
    // for the setup window through it get it. Returns the loop's exit status.
    static int runAccessoryApplication(int& argc, char** argv, SingleInstance& instance);

    // The delegate of the running program, or null (the penguin's context menu asks for it).
    static AppDelegate* current();

    // The launch sequence; call once, with the event loop about to run.
    void applicationDidFinishLaunching();

    // Puts the idle or the recording icon on the tray item, unless it already shows it.
    void setIcon(bool recording);
    // Starts the key listener now, or retries every 1.5 s until it starts.
    void startKeysWhenAllowed();
    // Fills `menu` with the tray menu's items, removing what it held.
    void menuNeedsUpdate(QMenu* menu);

    // The history item a menu action stands for, or nullopt (no id, or pruned since).
    std::optional<History::Item> item(const QAction* action) const;
    void copyItem(const QAction* action);
    void retryItem(const QAction* action);
    void clearHistory();
    void openVocabulary();
    void openSetup();
    void toggleFigure();
    void toggleLogin();
    void quit();

    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    QMenu* statusMenu() const { return menu_.get(); }
    std::optional<bool> shownRecording() const { return shownRecording_; }
    bool awaitingAccess() const { return accessTimer_ != nullptr; }

    // The history entry's menu title: "HH:mm", two spaces and the text, cut after 60
    // user-perceived characters with " …".
    std::string entryTitle(const History::Item& item) const;
    static std::string shortened(const std::string& text, std::size_t limit);

private:
    History& history() const;

    Parts parts_;
    History* history_ = nullptr;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<MainLoopTimer::Handle> historyTimer_;
    std::unique_ptr<MainLoopTimer::Handle> accessTimer_;
    std::unique_ptr<MainLoopTimer::Handle> iconTimer_;
    std::optional<bool> shownRecording_;
};

}  // namespace tamberlo
