/*
 * Runs the tray icon, its menu and the launch sequence with the surroundings replaced. The fixture
 * hands the delegate a set of callbacks that either answer from plain flags or note the call, so a
 * test changes a flag, ticks a timer or triggers a menu action and then compares the notes. Time
 * moves only through the manual clock and timers. The history comes into being during launch, so a
 * test must launch the delegate before it adds items. The last tests use the live callbacks on a
 * temporary config folder.
 */
#include "tamberlo/ui/AppDelegate.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QDateTime>
#include <QMenu>
#include <QSystemTrayIcon>

#include <cmath>

#include "FakeSetupSystem.hpp"
#include "ManualTimers.hpp"
#include "support/ManualClock.hpp"
#include "support/QtEventLoop.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "tamberlo/core/LoginItem.hpp"
#include "tamberlo/ui/SetupModel.hpp"
#include "tamberlo/ui/SetupWindow.hpp"

namespace tamberlo {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::TemporaryDirectory;

// A menu as lines: titles, "---" for separators, "[x] " or "[ ] " before checkable items,
// "(off) " before disabled ones.
std::vector<std::string> lines(const QMenu* menu) {
    std::vector<std::string> result;
    for (const QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            result.push_back("---");
            continue;
        }
        std::string line;
        if (!action->isEnabled()) line += "(off) ";
        if (action->isCheckable()) line += action->isChecked() ? "[x] " : "[ ] ";
        line += action->text().toStdString();
        result.push_back(line);
    }
    return result;
}

// Matches the whole title and gives null when there is none. Most callers use the result at once,
// so a renamed item ends the test in a crash and not in a failed check.
QAction* find(const QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions())
        if (action->text() == title) return action;
    return nullptr;
}

QMenu* recent(const QMenu* menu) {
    QAction* action = find(menu, "Senaste (sparas i 2 timmar)");
    return action ? action->menu() : nullptr;
}

// The order of the members matters: setup needs fake, window needs setup and timers, and start
// needs clock. A test's delegate is a local of the test body, so it is gone before the members its
// callbacks point to.
struct DelegateFixture : ::testing::Test {
    Gate gate;  // outlives the setup model's installer thread
    TemporaryDirectory folder;
    testsupport::ManualTimers timers;
    testsupport::FakeSetupSystem fake;
    SetupModel setup{fake.system()};
    SetupWindow window{setup, timers.start()};
    std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
    const History::Date start = History::dateOf(clock->now());
    // Empty until the delegate asks for it, because the history needs the timer function that
    // comes with that request. addItems uses it without a check.
    std::optional<History> history;

    // What happened, in order.
    std::vector<std::string> events;
    bool granted = false;
    // What startKeys answers. Together with granted it separates "not allowed yet" from "allowed,
    // but the start failed".
    bool keysStart = true;
    int keyStarts = 0;
    bool figureShown = true;
    bool recording = false;
    bool loginOn = false;
    std::vector<std::string> retried;
    std::vector<std::pair<std::string, double>> pill;
    std::vector<std::string> clipboard;
    std::vector<std::filesystem::path> opened;
    // The route that the delegate hands to the controller at launch. Calling it plays the part of
    // a controller that finds the setup incomplete.
    std::function<void()> needsSetup;

    // The callbacks read the fixture's members when they are called, not when they are made, so a
    // test can change a flag after the delegate is built and see the effect at the next tick or
    // menu update.
    AppDelegate::Parts parts() {
        AppDelegate::Parts p;
        p.ensureWordList = [this] { events.push_back("word list"); };
        p.wordListFile = [this] { return folder / "ordlista.txt"; };
        p.openWordList = [this](const std::filesystem::path& file) { opened.push_back(file); };
        p.history = [this](const History::RepeatingTimer& startTimer) -> History& {
            // Noted at each request, though the history is made only once. A second request during
            // launch would show up as an extra entry in the expected order.
            events.push_back("history");
            if (!history) history.emplace(folder / "Senaste", clock, startTimer);
            return *history;
        };
        p.controller.create = [this](std::function<void()> route) {
            events.push_back("controller");
            needsSetup = std::move(route);
        };
        p.controller.isRecording = [this] { return recording; };
        p.controller.retry = [this](const History::Item& item) { retried.push_back(item.id); };
        p.controller.showDone = [this](const std::string& text, double after) { pill.emplace_back(text, after); };
        p.figure.isShown = [this] { return figureShown; };
        p.figure.storeShown = [this](bool shown) {
            events.push_back(shown ? "store shown" : "store hidden");
            figureShown = shown;
        };
        p.figure.show = [this] { events.push_back("figure shown"); };
        p.figure.orderOut = [this] { events.push_back("figure hidden"); };
        p.accessGranted = [this] { return granted; };
        p.startKeys = [this] {
            ++keyStarts;
            events.push_back("keys");
            return keysStart;
        };
        p.modelInstalled = [this] { return fake.state->modelInstalled; };
        p.preloadEngine = [this] { events.push_back("preload"); };
        p.setupModel = [this]() -> SetupModel& { return setup; };
        p.setupWindow = [this]() -> SetupWindow& {
            events.push_back("setup window");
            return window;
        };
        p.loginEnabled = [this] { return loginOn; };
        p.setLoginEnabled = [this](bool on) { loginOn = on; };
        p.copyToClipboard = [this](const std::string& text) { clipboard.push_back(text); };
        p.log = [this](std::string_view line) { events.push_back("log " + std::string(line)); };
        p.quit = [this] { events.push_back("quit"); };
        p.startTimer = timers.start();
        // "12:mm", mm the minutes since the test began.
        p.formatTime = [this](History::Date date) {
            // Rounding to whole minutes absorbs small errors in the floating-point dates, and the
            // remainder keeps the text within the hour. An item added three minutes after the
            // start reads "12:03".
            const auto minutes = static_cast<int>(std::lround((date - start).count() / 60.0)) % 60;
            return std::string("12:") + (minutes < 10 ? "0" : "") + std::to_string(minutes);
        };
        return p;
    }

    // The clock moves before each add, so in a fresh test item i gets minute i + 1: "text 0" is at
    // 12:01 and "text 19" at 12:20. Distinct times also give the items a clear order.
    void addItems(int count, const std::string& prefix = "text ") {
        for (int i = 0; i < count; ++i) {
            clock->advance(1min);
            history->add(prefix + std::to_string(i), std::vector<float>(160, 0.0F));
        }
    }

    // Meets the conditions of the setup model and refreshes it so that it sees them. The delegate
    // asks about access through granted, which a test must set itself.
    void makeReady() {
        fake.state->modelInstalled = true;
        fake.state->microphone = true;
        fake.state->accessProblem = std::nullopt;
        setup.refresh();
    }
};

TEST_F(DelegateFixture, AFirstLaunchWithNothingInPlaceRunsTheLaunchOrderAndOpensSetup) {
    AppDelegate delegate(parts());
    EXPECT_EQ(AppDelegate::current(), &delegate);
    delegate.applicationDidFinishLaunching();

    // No "keys" and no "preload" here: access is not granted and no model is installed. The
    // controller comes after the history, and the setup window comes last.
    const std::vector<std::string> expected = {"word list", "history", "controller", "log Start – Hjälpmedel: NEJ",
                                               "figure shown", "setup window"};
    EXPECT_EQ(events, expected);
    // One running timer means that launch starts the pruning, and does so only once.
    EXPECT_EQ(timers.running(History::pruneInterval), 1u);
    ASSERT_NE(delegate.statusItem(), nullptr);
    EXPECT_EQ(delegate.statusItem()->contextMenu(), delegate.statusMenu());
    EXPECT_EQ(delegate.shownRecording(), false);
    EXPECT_FALSE(delegate.statusItem()->icon().isNull());
    EXPECT_TRUE(delegate.awaitingAccess());
    EXPECT_EQ(timers.running(AppDelegate::iconInterval), 1u);
    ASSERT_NE(window.window(), nullptr);
    EXPECT_TRUE(window.window()->isVisible());

    // The controller's route for an incomplete setup opens the window.
    window.window()->hide();
    needsSetup();
    EXPECT_TRUE(window.window()->isVisible());

    delegate.menuNeedsUpdate(delegate.statusMenu());
    EXPECT_EQ(lines(delegate.statusMenu()).front(), "(off) Inte klar – öppna Inställningar");
}

TEST_F(DelegateFixture, WithEverythingInPlaceTheKeysStartAndTheEnginePreloadsWithoutSetup) {
    // These must be set before launch, since that is when the delegate decides about keys,
    // preloading, the figure and the setup window.
    makeReady();
    granted = true;
    figureShown = false;
    AppDelegate delegate(parts());
    delegate.applicationDidFinishLaunching();
    const std::vector<std::string> expected = {"word list", "history", "controller", "log Start – Hjälpmedel: ja",
                                               "keys", "preload"};
    EXPECT_EQ(events, expected);
    EXPECT_FALSE(delegate.awaitingAccess());
    // No window at all, not just a hidden one: with the setup complete it is never built.
    EXPECT_EQ(window.window(), nullptr);
}

TEST_F(DelegateFixture, TheKeysAreRetriedEveryTickUntilTheyStartAndThenNoMore) {
    AppDelegate delegate(parts());
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(keyStarts, 0) << "not tried without access";
    timers.tick(AppDelegate::accessRetryInterval);
    EXPECT_EQ(keyStarts, 0);
    granted = true;
    // Access alone does not end the waiting. The attempt is counted, but while startKeys answers
    // false the delegate must keep its timer and try again at the next tick.
    keysStart = false;  // the server refused once
    timers.tick(AppDelegate::accessRetryInterval);
    EXPECT_EQ(keyStarts, 1);
    EXPECT_TRUE(delegate.awaitingAccess());
    keysStart = true;
    timers.tick(AppDelegate::accessRetryInterval);
    EXPECT_EQ(keyStarts, 2);
    EXPECT_FALSE(delegate.awaitingAccess());
    EXPECT_EQ(timers.running(AppDelegate::accessRetryInterval), 1u) << "only the setup view's refresh is left";
    timers.tick(AppDelegate::accessRetryInterval);
    // One more tick after the success adds no third attempt, so the retry has really stopped.
    EXPECT_EQ(keyStarts, 2);
}

TEST_F(DelegateFixture, TheIconChangesOnlyWhenTheRecordingStateChanges) {
    AppDelegate delegate(parts());
    delegate.applicationDidFinishLaunching();
    // Qt gives a newly made icon a new cache key. An equal key therefore shows that the icon was
    // left alone, which a comparison of pictures could not tell.
    const auto idleKey = delegate.statusItem()->icon().cacheKey();
    timers.tick(AppDelegate::iconInterval);
    EXPECT_EQ(delegate.statusItem()->icon().cacheKey(), idleKey) << "not set again while idle";
    recording = true;
    timers.tick(AppDelegate::iconInterval);
    EXPECT_EQ(delegate.shownRecording(), true);
    const auto recordingKey = delegate.statusItem()->icon().cacheKey();
    // Two ticks in a row with the same state must leave this key as it is; only the change of
    // state sets an icon.
    EXPECT_NE(recordingKey, idleKey);
    timers.tick(AppDelegate::iconInterval);
    EXPECT_EQ(delegate.statusItem()->icon().cacheKey(), recordingKey);
    recording = false;
    timers.tick(AppDelegate::iconInterval);
    EXPECT_EQ(delegate.shownRecording(), false);
}

TEST_F(DelegateFixture, TheMenuHoldsItsItemsInOrderWithTheRecentDictations) {
    makeReady();
    loginOn = true;
    AppDelegate delegate(parts());
    delegate.applicationDidFinishLaunching();
    addItems(2);
    // A menu of the test's own: menuNeedsUpdate fills the menu it is given and is not tied to the
    // one in the tray.
    QMenu menu;
    delegate.menuNeedsUpdate(&menu);
    const std::vector<std::string> expected = {
        "(off) Redo · klicka på pingvinen eller håll in höger Alt eller Ctrl",
        "---",
        "Senaste (sparas i 2 timmar)",
        "[x] Visa pingvinen",
        "Ordlista …",
        "Inställningar …",
        "[x] Starta vid inloggning",
        "---",
        "(off) Brusk Lentavo · helt lokalt",
        "Avsluta Tamberlo",
    };
    EXPECT_EQ(lines(&menu), expected);
    EXPECT_EQ(find(&menu, "Avsluta Tamberlo")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_TRUE(find(&menu, "Ordlista …")->shortcut().isEmpty());

    // Newest first. The second item was added at minute 2 and so stands above the one from minute
    // 1.
    EXPECT_EQ(lines(recent(&menu)), (std::vector<std::string>{"12:02  text 1", "12:01  text 0", "---", "Radera alla nu"}));
    QMenu* entry = find(recent(&menu), "12:02  text 1")->menu();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(lines(entry), (std::vector<std::string>{"Kopiera texten", "Kör Lentavo igen på ljudet"}));
    // The actions carry the item's id, not its place in the list, so they still mean the same item
    // after newer ones arrive or older ones are pruned.
    for (const QAction* action : entry->actions()) EXPECT_EQ(action->data().toString().toStdString(), history->items()[0].id);

    // Built anew each time: nothing piles up.
    delegate.menuNeedsUpdate(&menu);
    // The first update already filled this menu, so an update that did not clear it would double
    // the lines here.
    EXPECT_EQ(lines(&menu), expected);
    EXPECT_EQ(lines(recent(&menu)).size(), 4u);
}

TEST_F(DelegateFixture, OpeningTheTrayMenuBuildsItAnew) {
    AppDelegate delegate(parts());
    delegate.applicationDidFinishLaunching();
    addItems(1);
    // A click on the icon and the menu's own aboutToShow are two ways to open it, and both must
    // rebuild it. The signals are emitted by hand, so no real tray is needed.
    emit delegate.statusItem()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(delegate.statusMenu()->isVisible());
    EXPECT_EQ(lines(recent(delegate.statusMenu())),
              (std::vector<std::string>{"12:01  text 0", "---", "Radera alla nu"}));
    delegate.statusMenu()->hide();

    addItems(1);
    emit delegate.statusMenu()->aboutToShow();
    // Two items, the separator and the clear entry make four lines. The menu built earlier had
    // three.
    EXPECT_EQ(lines(recent(delegate.statusMenu())).size(), 4u);
}

TEST_F(DelegateFixture, TheStatusLineFollowsTheDownload) {
    AppDelegate delegate(parts());
    delegate.applicationDidFinishLaunching();
    // The installer waits at the gate, which holds the download in progress while the menu is
    // read.
    fake.state->install = [&](const LentavoModel::Progress&, std::stop_token) { gate.wait(); };
    setup.downloadModel();
    // 42.7 percent is shown as 42: the number is cut, not rounded up.
    setup.setProgress(0.427);
    QMenu menu;
    delegate.menuNeedsUpdate(&menu);
    EXPECT_EQ(lines(&menu).front(), "(off) Hämtar Brusks modell … 42 %");
    // The installer thread uses the gate and the fake system, so the test lets it go and waits for
    // the end of the download, handling Qt events meanwhile, for at most ten seconds.
    gate.open();
    EXPECT_TRUE(testsupport::spinUntil([&] { return !setup.downloading(); }, std::chrono::seconds(10)));
}

TEST_F(DelegateFixture, TheSubmenuShowsTheFifteenNewestAndCutsLongTexts) {
    AppDelegate delegate(parts());
    delegate.applicationDidFinishLaunching();
    QMenu menu;
    delegate.menuNeedsUpdate(&menu);
    // Without items there is one disabled line, with no separator and nothing to clear.
    EXPECT_EQ(lines(recent(&menu)), std::vector<std::string>{"(off) Inga dikteringar än"});

    addItems(20);
    delegate.menuNeedsUpdate(&menu);
    const auto entries = lines(recent(&menu));
    // Fifteen items, a separator and the clear entry make 17 lines. Of "text 0" to "text 19" the
    // newest fifteen are 19 down to 5, so the last one shown is from minute 6.
    ASSERT_EQ(entries.size(), 17u);
    EXPECT_EQ(entries.front(), "12:20  text 19");
    EXPECT_EQ(entries[14], "12:06  text 5");
    EXPECT_EQ(entries[15], "---");
    EXPECT_EQ(entries[16], "Radera alla nu");

    // Characters as the user sees them: "å" written as a + combining ring counts once.
    const std::string sixty = std::string(58, 'x') + "a\u030A" + "!";
    // 58 letters, one å and one "!" are 60 characters to the user but 61 code points and 62 bytes.
    // Exactly 60 stays whole; one more is cut to 60, and the ellipsis is added on top of the
    // limit.
    EXPECT_EQ(AppDelegate::shortened(sixty, 60), sixty);
    EXPECT_EQ(AppDelegate::shortened(sixty + "y", 60), sixty + " …");
    EXPECT_EQ(AppDelegate::shortened(std::string(61, 'z'), 60), std::string(60, 'z') + " …");
    EXPECT_EQ(AppDelegate::shortened("", 60), "");
}

TEST_F(DelegateFixture, CopyAndRetryActOnTheirItemAndAPrunedItemDoesNothing) {
    AppDelegate delegate(parts());
    delegate.applicationDidFinishLaunching();
    addItems(1, "hej ");
    QMenu menu;
    delegate.menuNeedsUpdate(&menu);
    // The first entry is the newest item. Its actions come in a fixed order, copy and then retry,
    // and the indexes rely on that.
    QMenu* entry = recent(&menu)->actions().front()->menu();
    QAction* copy = entry->actions()[0];
    QAction* retry = entry->actions()[1];

    copy->trigger();
    EXPECT_EQ(clipboard, std::vector<std::string>{"hej 0"});
    ASSERT_EQ(pill.size(), 1u);
    EXPECT_EQ(pill[0].first, "Kopierad – tryck Ctrl+V");
    EXPECT_EQ(pill[0].second, 1.5);
    retry->trigger();
    EXPECT_EQ(retried, std::vector<std::string>{history->items()[0].id});

    // Two hours later the item is pruned while the menu still shows it.
    clock->advance(2h + 1s);
    history->prune();
    ASSERT_TRUE(history->items().empty());
    // The id is looked up in the history at the time of the click. With no match there is no item,
    // and both actions end without touching the clipboard, the pill or the retry list.
    EXPECT_FALSE(delegate.item(copy));
    copy->trigger();
    retry->trigger();
    EXPECT_EQ(clipboard.size(), 1u);
    EXPECT_EQ(pill.size(), 1u);
    EXPECT_EQ(retried.size(), 1u);

    // An action without an id, as on the menu's ordinary items, must also give no item.
    QAction plain("x");
    EXPECT_FALSE(delegate.item(&plain));
}

TEST_F(DelegateFixture, ClearingTheHistoryRemovesItemsAndAudio) {
    AppDelegate delegate(parts());
    delegate.applicationDidFinishLaunching();
    addItems(3);
    QMenu menu;
    delegate.menuNeedsUpdate(&menu);
    find(recent(&menu), "Radera alla nu")->trigger();
    EXPECT_TRUE(history->items().empty());
    // The folder itself must remain, or the iterator would throw. Other files may stay behind, but
    // no recording may.
    for (const auto& file : std::filesystem::directory_iterator(history->dir()))
        EXPECT_NE(file.path().extension(), ".wav");
}

TEST_F(DelegateFixture, TheOtherItemsDoWhatTheySay) {
    AppDelegate delegate(parts());
    delegate.applicationDidFinishLaunching();
    // Drops the launch entries, so that the exact comparisons below see only what the menu actions
    // cause.
    events.clear();
    QMenu menu;

    delegate.menuNeedsUpdate(&menu);
    find(&menu, "Visa pingvinen")->trigger();
    // The check mark is set while the menu is built, so a new state shows only after an update.
    // The action is looked up again afterwards, because the rebuild replaces the old ones.
    delegate.menuNeedsUpdate(&menu);
    EXPECT_FALSE(find(&menu, "Visa pingvinen")->isChecked());
    find(&menu, "Visa pingvinen")->trigger();
    // The wish is stored before the figure is shown or hidden, in both directions.
    EXPECT_EQ(events, (std::vector<std::string>{"store hidden", "figure hidden", "store shown", "figure shown"}));

    events.clear();
    find(&menu, "Ordlista …")->trigger();
    EXPECT_EQ(events, std::vector<std::string>{"word list"}) << "the file is made again if it went missing";
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{folder / "ordlista.txt"});

    // The launch has already opened this window, so it is hidden first to prove that the menu item
    // brings it back.
    window.window()->hide();
    delegate.menuNeedsUpdate(&menu);
    find(&menu, "Inställningar …")->trigger();
    EXPECT_TRUE(window.window()->isVisible());

    delegate.menuNeedsUpdate(&menu);
    find(&menu, "Starta vid inloggning")->trigger();
    EXPECT_TRUE(loginOn);
    delegate.menuNeedsUpdate(&menu);
    EXPECT_TRUE(find(&menu, "Starta vid inloggning")->isChecked());

    events.clear();
    find(&menu, "Avsluta Tamberlo")->trigger();
    EXPECT_EQ(events, std::vector<std::string>{"quit"});
}

TEST(AppDelegateLiveParts, StartAtLoginTogglesTheAutostartEntryOfTheConfigHome) {
    TemporaryDirectory config;
    testsupport::ScopedEnvironment environment({{"XDG_CONFIG_HOME", config.path().string()}}, true);
    const auto parts = AppDelegate::Parts::live();
    const auto entry = config / "autostart" / "tamberlo.desktop";
    EXPECT_FALSE(parts.loginEnabled());
    // The entry file in the autostart folder is the setting itself. The same parts object answers
    // differently after each change because it looks at the disk again.
    parts.setLoginEnabled(true);
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_TRUE(parts.loginEnabled());
    parts.setLoginEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(parts.loginEnabled());
}

TEST(AppDelegateLiveParts, TheFigureWishIsStoredInTheSettingsFileAndShownWhenMissing) {
    TemporaryDirectory config;
    testsupport::ScopedEnvironment environment({{"XDG_CONFIG_HOME", config.path().string()}}, true);
    const auto parts = AppDelegate::Parts::live();
    // The config folder is still empty, so a missing setting must mean that the figure is shown.
    // The later reads prove that a stored false is not mistaken for a missing value.
    EXPECT_TRUE(parts.figure.isShown());
    parts.figure.storeShown(false);
    EXPECT_FALSE(parts.figure.isShown());
    parts.figure.storeShown(true);
    EXPECT_TRUE(parts.figure.isShown());
}

TEST(AppDelegateLiveParts, HistoryTimesAreLocalHoursAndMinutes) {
    const auto parts = AppDelegate::Parts::live();
    // Dates count seconds from the start of 2001, which is 978,307,200 seconds after the Unix
    // epoch. 9,000 whole days plus 3,723.4 seconds is 01:02:03 in UTC. The expected text goes
    // through Qt's local time, so the test holds in any time zone.
    const History::Date date{86'400.0 * 9000 + 3723.4};
    const auto expected =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((date.count() + 978'307'200.0) * 1000.0)).toString("HH:mm");
    EXPECT_EQ(parts.formatTime(date), expected.toStdString());
}

}  // namespace
}  // namespace tamberlo
