// The program's first run and the run after it, on a real X server with the real word list,
// history, log, installer (from a model hub on the loopback interface), speech engine, key
// listener and setup window. The dictation controller and the penguin are stand-ins here.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <X11/Xlib.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tamberlo/x11/X11TestDisplay.hpp"
#include "ManualTimers.hpp"
#include "support/ChildProcess.hpp"
#include "support/QtEventLoop.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "tamberlo/core/CommandLine.hpp"
#include "tamberlo/core/LentavoModel.hpp"
#include "tamberlo/core/LentavoRepository.hpp"
#include "tamberlo/core/Log.hpp"
#include "tamberlo/core/SpeechEngine.hpp"
#include "tamberlo/core/Vocabulary.hpp"
#include "tamberlo/ui/AppDelegate.hpp"
#include "tamberlo/ui/SetupModel.hpp"
#include "tamberlo/ui/SetupView.hpp"
#include "tamberlo/ui/SetupWindow.hpp"
#include "tamberlo/x11/KeyListener.hpp"

namespace tamberlo {
namespace {

using namespace std::chrono_literals;
using testsupport::TemporaryDirectory;

// Opens the file anew on every call, so a later call sees the lines of all runs so far. A log that
// does not exist cannot be opened and gives an empty list.
std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::ifstream in(Log::file());
    // Only the first pair of spaces separates: "12:00:00  Start" gives "Start", and two spaces
    // further on stay in the message.
    std::string line;
    // Each line is the time, two spaces and the message.
    while (std::getline(in, line)) lines.push_back(line.substr(line.find("  ") + 2));
    return lines;
}

// Folders of a user who has never run the program.
struct FreshUser {
    // Must stay above the environment, whose initializer asks it for its path. Members are
    // destroyed in reverse, so the folder also outlives the variables that point into it.
    TemporaryDirectory home;
    testsupport::ScopedEnvironment environment{{{"HOME", home.path().string()},
                                                {"XDG_DATA_HOME", (home / "data").string()},
                                                {"XDG_STATE_HOME", (home / "state").string()},
                                                {"XDG_CONFIG_HOME", (home / "config").string()}},
                                               true};
    // Only the state folder is made beforehand. The data folder is left for the launch to create,
    // which the checks on the word list and "Senaste" rely on.
    FreshUser() { std::filesystem::create_directories(home / "state"); }
};

// Both runs take place in this one process, as two AppDelegates that share the setup model,
// window, engine and key listener. What the first run installs on disk is what the second one
// finds.
TEST(AppLaunch, AFirstRunShowsSetupInstallsWithVisibleProgressAndTheNextRunIsReady) {
    // Stands first because the model, log and word list paths used below depend on its variables,
    // and so that it is destroyed last.
    FreshUser user;
    testsupport::LentavoRepository repository;
    testsupport::ManualTimers timers;
    KeyListener keys(testsupport::testDisplayName());
    SpeechEngine engine([] { return LentavoModel::appSupport(); });
    auto* application = QCoreApplication::instance();
    // Used both by the setup model after a download and by the launch's preload. The engine's
    // completion is queued to the application object, so it runs in the main thread and only while
    // the event loop spins. The exception is dropped and done is called after a failed load too,
    // so the result has to be read from engine.isLoaded().
    const auto loadEngine = [&](std::function<void()> done) {
        engine.loadAsync([application](std::function<void()> work) {
            QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
        }, [done = std::move(done)](std::exception_ptr) { if (done) done(); });
    };

    // Starts from the live functions and replaces only those the test must control. The
    // replacements capture the repository and the engine by reference, so both have to be declared
    // before the setup model that uses them.
    SetupModel::System system = SetupModel::System::live();
    system.microphoneReady = [] { return true; };  // no sound server on the test machine
    // Runs the real installer on the repository's release. The options are a copy, so the stop
    // token of this download is not left behind in the repository.
    system.install = [&](const LentavoModel::Progress& progress, std::stop_token stop) {
        auto options = repository.options();
        options.stop = std::move(stop);
        LentavoModel::install(repository.release(), progress, options, LentavoModel::appSupport());
    };
    system.loadEngine = loadEngine;
    // An empty optional means there is no reason against installing.
    system.installUnavailable = [] { return std::optional<std::string>(); };  // the test's own release is pinned
    SetupModel setup(system);
    SetupWindow window(setup, timers.start());

    int preloads = 0;
    int controllers = 0;
    // Builds a new set of parts for each AppDelegate, while the objects behind them are captured
    // by reference. That is why the counters add up over both runs.
    const auto parts = [&] {
        auto p = AppDelegate::Parts::live();
        p.history = [](const History::RepeatingTimer& startTimer) -> History& {
            // Created on the first call, with the folder and timer of that moment. The second run
            // gets the same object, and its own startTimer goes unused.
            static History history(LentavoModel::appSupport() / History::folderName,
                                   std::make_shared<platform::SystemClock>(), startTimer);
            return history;
        };
        // Counts how often a controller is asked for and ignores the callback it is handed.
        p.controller.create = [&](std::function<void()>) { ++controllers; };
        p.figure.isShown = [] { return false; };
        p.startKeys = [&] { return keys.start(); };
        // Passes an empty function, which is why loadEngine tests done before calling it.
        p.preloadEngine = [&] {
            ++preloads;
            loadEngine({});
        };
        p.setupModel = [&]() -> SetupModel& { return setup; };
        p.setupWindow = [&]() -> SetupWindow& { return window; };
        // Does nothing, so that a delegate cannot end the test process.
        p.quit = [] {};
        p.startTimer = timers.start();
        return p;
    };

    // First run: no model, so the setup window opens; the session allows the keys.
    AppDelegate first(parts());
    first.applicationDidFinishLaunching();
    // Compares the whole log, so an extra line from the launch fails the test as well.
    EXPECT_EQ(logLines(), std::vector<std::string>{"Start – Hjälpmedel: ja"});
    EXPECT_TRUE(std::filesystem::exists(Vocabulary::file()));
    EXPECT_TRUE(std::filesystem::is_directory(LentavoModel::appSupport() / "Senaste"));
    EXPECT_EQ(controllers, 1);
    EXPECT_TRUE(keys.isRunning());
    EXPECT_FALSE(first.awaitingAccess());
    // With no model on disk there is nothing to preload, and the launch opens the setup window
    // instead.
    EXPECT_EQ(preloads, 0);
    // An assertion that stops the test, because the next line dereferences the pointer.
    ASSERT_NE(window.window(), nullptr);
    EXPECT_TRUE(window.window()->isVisible());
    EXPECT_FALSE(setup.modelReady());
    EXPECT_TRUE(setup.accessReady()) << setup.accessProblem();
    // The test refreshes the menu itself before reading its first entry, here and again after the
    // download, since nobody opens the menu.
    first.menuNeedsUpdate(first.statusMenu());
    EXPECT_EQ(first.statusMenu()->actions().front()->text(), "Inte klar – öppna Inställningar");

    // What the window shows while the model downloads.
    auto* view = window.view();
    auto* bar = view->findChild<QProgressBar*>("modelProgress");
    // Searched for below "step1", so that a label of the same name elsewhere in the view cannot be
    // picked up.
    auto* detail = view->findChild<QWidget*>("step1")->findChild<QLabel*>("stepDetail");
    std::vector<int> barValues;
    std::vector<std::string> details;
    // Samples the widgets at each change of the model, as a user would see them. The bar counts
    // only while it is visible, so values it holds when hidden cannot disturb the check on their
    // order.
    QObject::connect(&setup, &SetupModel::changed, [&] {
        if (bar->isVisible()) barValues.push_back(bar->value());
        details.push_back(detail->text().toStdString());
    });
    auto* download = view->findChild<QPushButton*>("downloadButton");
    ASSERT_TRUE(download->isVisible());
    // The click is delivered before mouseClick returns, so the next two checks see the view's
    // immediate answer, before the event loop has run.
    QTest::mouseClick(download, Qt::LeftButton);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(download->isVisible());
    // Spinning the loop is also what lets the queued completion of the engine load arrive.
    // Sleeping here instead would leave that callback undelivered.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !setup.downloading(); }, 120s));

    EXPECT_EQ(setup.downloadError(), std::nullopt);
    EXPECT_TRUE(setup.modelReady());
    EXPECT_TRUE(LentavoModel::isInstalled());
    // The only check that notices a failed load, since loadEngine reports no error to the setup
    // model.
    EXPECT_TRUE(engine.isLoaded()) << "loaded before the download counts as done";
    // Fewer samples would make the checks on order and on values in between nearly empty.
    ASSERT_GE(barValues.size(), 3u);
    // The bar may stand still but not go back: 0, 400, 400, 1000 passes and 0, 400, 300 does not.
    EXPECT_TRUE(std::is_sorted(barValues.begin(), barValues.end()));
    // Asks for at least one value strictly in between. A bar that jumped from 0 to 1000 would
    // fail.
    EXPECT_TRUE(std::any_of(barValues.begin(), barValues.end(), [](int v) { return v > 0 && v < 1000; }));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text for 0 % is excluded, so the label must have moved on from where it began.
    EXPECT_TRUE(std::any_of(details.begin(), details.end(), [](const std::string& text) {
        return text.rfind("Hämtar ", 0) == 0 && text != "Hämtar 0 % – ungefär 690 MB, en gång.";
    }));
    EXPECT_EQ(detail->text(), "Hämtad och kontrollerad.");
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(view->findChild<QWidget*>("ready")->isVisible());
    first.menuNeedsUpdate(first.statusMenu());
    EXPECT_EQ(first.statusMenu()->actions().front()->text(),
              "Redo · klicka på pingvinen eller håll in höger Alt eller Ctrl");

    // The next run finds everything in place: it preloads the engine and opens no window.
    window.window()->hide();
    AppDelegate second(parts());
    second.applicationDidFinishLaunching();
    // The second run adds to the log of the first, which gives the same line twice.
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Start – Hjälpmedel: ja", "Start – Hjälpmedel: ja"}));
    EXPECT_EQ(preloads, 1);
    EXPECT_FALSE(window.window()->isVisible());
    // Let the preload finish before the engine goes away.
    EXPECT_TRUE(testsupport::spinUntil([&] { return engine.isLoaded(); }, 10s));
}

// The top-level windows of the display with this name that are mapped.
int mappedWindowsNamed(const std::string& displayName, const char* name) {
    // Uses a connection of its own for each call. A display that cannot be opened counts as no
    // windows, so a result of 0 alone does not prove that the display was reachable.
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return 0;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int found = 0;
    // Looks only at direct children of the root window. A window manager that puts windows into
    // frames of its own would hide them from this search.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            char* title = nullptr;
            XWindowAttributes attributes;
            if (XFetchName(display, children[i], &title) && title) {
                // The attributes are filled in only if the call succeeds, so map_state has to be
                // tested last. IsViewable demands that the window and its ancestors are all
                // mapped; one that is hidden but still exists is not counted.
                if (std::string(title) == name && XGetWindowAttributes(display, children[i], &attributes) &&
                    attributes.map_state == IsViewable)
                    ++found;
                // The title belongs to the caller whether or not it matched.
                XFree(title);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

// Runs the built program itself in a process of its own, so what it does can be seen only from
// outside: its windows on the display and its files under the temporary home.
TEST(AppLaunch, TheProgramStartsAsATrayProgramAndOpensSetupWhenNothingIsInstalled) {
    TemporaryDirectory home;
    std::filesystem::create_directories(home / "state");
    // The sound server and session bus addresses lead nowhere, so the program has to start without
    // either of them.
    testsupport::ChildProcess program({
        .arguments = {TAMBERLO_PATH},
        .environment = {{"HOME", home.path().string()},
                        {"XDG_DATA_HOME", (home / "data").string()},
                        {"XDG_STATE_HOME", (home / "state").string()},
                        {"XDG_CONFIG_HOME", (home / "config").string()},
                        {"XDG_RUNTIME_DIR", (home / "run").string()},
                        {"DISPLAY", testsupport::testDisplayName()},
                        {"QT_QPA_PLATFORM", "xcb"},
                        {"PULSE_SERVER", "unix:/nonexistent/pulse/native"},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
        .inheritedFds = {},
        .captureOutput = false,
    });
    // A separate process cannot be awaited through our event loop: its window and its log
    // are looked for until they appear.
    const auto logFile = home / "state" / "Tamberlo" / "Tamberlo.log";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool windowShown = false;
    std::string log;
    // Stops early if the program ends, instead of waiting out the full 30 seconds.
    while (std::chrono::steady_clock::now() < deadline && program.running()) {
        log = std::filesystem::exists(logFile) ? testsupport::readFile(logFile) : std::string();
        windowShown = mappedWindowsNamed(testsupport::testDisplayName(), "Tamberlo") > 0;
        // Waits for both signs, because the window and the first log line may appear in either
        // order.
        if (windowShown && !log.empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(program.running()) << "the program keeps running with no window of its own closed";
    EXPECT_TRUE(windowShown);
    // The leading spaces and the line break are part of the search, so a line that is only half
    // written or goes on after "ja" does not match.
    EXPECT_NE(log.find("  Start – Hjälpmedel: ja\n"), std::string::npos) << log;
    // The path is spelled out here instead of asking Vocabulary::file(), so a change of where the
    // program keeps its files is noticed.
    EXPECT_TRUE(std::filesystem::exists(home / "data" / "Tamberlo" / "ordlista.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(home / "data" / "Tamberlo" / "Senaste"));
    program.stop();
}

// Asks the windows of the display with this name to close, as their close button does.
void closeWindowsNamed(const std::string& displayName, const char* name) {
    Display* display = XOpenDisplay(displayName.c_str());
    ASSERT_NE(display, nullptr);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            char* title = nullptr;
            // Without a title there is nothing to compare and nothing to free.
            if (!XFetchName(display, children[i], &title) || !title) continue;
            if (std::string(title) == name) {
                XEvent event{};
                event.xclient.type = ClientMessage;
                event.xclient.window = children[i];
                event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
                event.xclient.format = 32;
                event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
                event.xclient.data.l[1] = CurrentTime;
                // With an empty event mask the event goes to the client that created the window,
                // which decides for itself how to close it.
                XSendEvent(display, children[i], False, NoEventMask, &event);
            }
            XFree(title);
        }
        if (children) XFree(children);
    }
    // Closing the connection also sends what is still buffered. Without it, or a flush, the
    // requests might never reach the server.
    XCloseDisplay(display);
}

// Looks for what a separate process does until it shows (its events are not ours to await).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(AppLaunch, ASecondStartHandsOverToTheRunningProgramAndEnds) {
    TemporaryDirectory home;
    std::filesystem::create_directories(home / "state");
    const std::string display = testsupport::testDisplayName();
    // Each process gets the same home and display, so they all count as one user's program. Only
    // the arguments and the runtime folder vary.
    auto start = [&](std::vector<std::string> arguments, std::string runtime = {}) {
        if (runtime.empty()) runtime = (home / "run").string();
        return std::make_unique<testsupport::ChildProcess>(testsupport::ChildProcess::Options{
            .arguments = std::move(arguments),
            .environment = {{"HOME", home.path().string()},
                            {"XDG_DATA_HOME", (home / "data").string()},
                            {"XDG_STATE_HOME", (home / "state").string()},
                            {"XDG_CONFIG_HOME", (home / "config").string()},
                            {"XDG_RUNTIME_DIR", runtime},
                            {"DISPLAY", display},
                            {"QT_QPA_PLATFORM", "xcb"},
                            {"PULSE_SERVER", "unix:/nonexistent/pulse/native"},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
            .inheritedFds = {},
            .captureOutput = true,
            .captureErrors = true,
        });
    };
    auto setupShown = [&] { return mappedWindowsNamed(display, "Tamberlo") > 0; };

    // Nothing is installed: the first start shows its setup window; the user closes it.
    auto first = start({TAMBERLO_PATH});
    ASSERT_TRUE(eventually(setupShown));
    closeWindowsNamed(display, "Tamberlo");
    // The window must be gone before the second start. Otherwise the later check that it is shown
    // would pass without any handover.
    ASSERT_TRUE(eventually([&] { return !setupShown(); }));

    // A second start (at login and by hand, from a shell whose runtime folder is another) asks
    // the first for its setup window, says so in one line and ends.
    auto second = start({TAMBERLO_PATH}, "relative");
    EXPECT_EQ(second->wait(10s), 0);
    EXPECT_EQ(second->readLine(1s), "Tamberlo körs redan – dess inställningsfönster visas nu.");
    // No further line may follow the message.
    EXPECT_EQ(second->readLine(1s), std::nullopt);
    EXPECT_TRUE(eventually(setupShown));
    EXPECT_TRUE(first->running());

    // A developer mode runs beside it.
    auto icon = start({TAMBERLO_PATH, "--icon", (home / "ikon.png").string()});
    EXPECT_EQ(icon->wait(30s), 0);
    EXPECT_TRUE(std::filesystem::exists(home / "ikon.png"));

    // A crash leaves no lock behind: the next start runs.
    ::kill(first->pid(), SIGKILL);
    first->wait(5s);
    // The first program's setup window was still open when it was killed. Waiting until the X
    // server has removed it ensures that the window seen next belongs to the third start.
    ASSERT_TRUE(eventually([&] { return !setupShown(); }));
    auto third = start({TAMBERLO_PATH});
    EXPECT_TRUE(eventually(setupShown));
    EXPECT_TRUE(third->running());
    third->stop();
}

// "--help", "--version" and a line the program does not understand print and end under X too,
// starting nothing; so does a developer job that cannot be done.
TEST(AppLaunch, TheCommandLineAnswersAndEndsWithoutStartingTheProgram) {
    TemporaryDirectory home;
    struct Outcome {
        std::optional<int> status;
        std::vector<std::string> lines;
    };
    // Puts the program's path in front, so that callers list only the options.
    const auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TAMBERLO_PATH);
        testsupport::ChildProcess program({.arguments = std::move(arguments),
                                           .environment = {{"HOME", home.path().string()},
                                                           {"XDG_DATA_HOME", (home / "data").string()},
                                                           {"XDG_STATE_HOME", (home / "state").string()},
                                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                                           {"DISPLAY", testsupport::testDisplayName()},
                                                           {"QT_QPA_PLATFORM", "xcb"}},
                                           .inheritedFds = {},
                                           .captureOutput = true,
                                           .captureErrors = true});
        // The output is read to its end before the exit is awaited. The other way round, a program
        // with much to print could block on a full pipe and never end.
        Outcome outcome;
        while (auto line = program.readLine(30s)) outcome.lines.push_back(*line);
        outcome.status = program.wait(30s);
        return outcome;
    };
    for (const char* option : {"--help", "-h"}) {
        const auto help = run({option});
        EXPECT_EQ(help.status, 0);
        ASSERT_FALSE(help.lines.empty());
        EXPECT_EQ(help.lines[0], "Användning: tamberlo [ALTERNATIV]");
        EXPECT_NE(std::find_if(help.lines.begin(), help.lines.end(),
                               [](const std::string& line) { return line.find("--ui-shots MAPP") != std::string::npos; }),
                  help.lines.end());
    }
    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // Compares the full output, so the version has to be the one and only line.
    EXPECT_EQ(version.lines, std::vector<std::string>{CommandLine::versionLine()});

    // A line not understood, also an option without its value or an unknown option beside a
    // developer option or help, and two developer options, end with the options and status 2.
    const std::pair<std::vector<std::string>, std::string> refusals[] = {
        {{"--hjälp"}, "tamberlo: okänt alternativ «--hjälp»"},
        {{"--help", "--bogus"}, "tamberlo: okänt alternativ «--bogus»"},
        {{"--icon", (home / "ikon.png").string(), "--test", (home / "saknas.wav").string()},
         "tamberlo: ett utvecklaralternativ åt gången, inte både «--icon» och «--test»"},
        {{"--test"}, "tamberlo: «--test» saknar sitt värde (en ljudfil)"},
        {{"--ui-shots"}, "tamberlo: «--ui-shots» saknar sitt värde (en mapp)"},
        {{"--icon", (home / "ikon.png").string(), "--storlek", "512"}, "tamberlo: okänt alternativ «--storlek»"},
    };
    for (const auto& [arguments, line] : refusals) {
        const auto refused = run(arguments);
        EXPECT_EQ(refused.status, 2) << line;
        // Guards the access to lines[2] below. The line between the message and the usage is not
        // checked.
        ASSERT_GE(refused.lines.size(), 3U);
        EXPECT_EQ(refused.lines[0], line);
        EXPECT_EQ(refused.lines[2], "Användning: tamberlo [ALTERNATIV]");
    }
    // Some of the refused lines also held a valid "--icon" with this file, so its absence shows
    // that no part of a refused line is carried out.
    EXPECT_FALSE(std::filesystem::exists(home / "ikon.png"));

    const auto missing = (home / "saknas.wav").string();
    const auto test = run({"--test", missing});
    // Status 1 stands for a job that was understood but failed, unlike the 2 of a line that was
    // refused.
    EXPECT_EQ(test.status, 1);
    EXPECT_EQ(test.lines, std::vector<std::string>{"FEL: Filen «" + missing + "» finns inte."});

    EXPECT_EQ(mappedWindowsNamed(testsupport::testDisplayName(), "Tamberlo"), 0);
    // This test creates no state folder itself, unlike the others, so any of these three could
    // only come from the program.
    for (const char* folder : {"data", "state", "config"})
        EXPECT_FALSE(std::filesystem::exists(home / folder)) << folder << ": nothing of the program was started";
}

}  // namespace
}  // namespace tamberlo
