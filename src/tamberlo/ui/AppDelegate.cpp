/*
 * Runs the tray program through a table of replaceable functions, which live() binds to the
 * program's shared objects. The launch sequence creates the history, tray item and menu and starts
 * the timers, and from then on everything is driven by the event loop: timer ticks, menu openings
 * and clicks. The menu holds no state of its own. It is refilled from the parts at each opening,
 * and the entries of the history carry only an id, which item() looks up again when one is
 * clicked.
 */
#include "tamberlo/ui/AppDelegate.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDateTime>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTextBoundaryFinder>

#include <cmath>

#include "tamberlo/core/Dictation.hpp"
#include "tamberlo/core/HUDPanel.hpp"
#include "tamberlo/core/LentavoModel.hpp"
#include "tamberlo/core/Log.hpp"
#include "tamberlo/core/LoginItem.hpp"
#include "tamberlo/core/SingleInstance.hpp"
#include "tamberlo/core/SpeechEngine.hpp"
#include "tamberlo/core/Vocabulary.hpp"
#include "tamberlo/ui/DesktopCommands.hpp"
#include "tamberlo/ui/Figure.hpp"
#include "tamberlo/ui/SetupModel.hpp"
#include "tamberlo/ui/SetupWindow.hpp"
#include "tamberlo/ui/TrayIcons.hpp"
#include "tamberlo/x11/KeyListener.hpp"
#include "tamberlo/x11/X11Session.hpp"

namespace tamberlo {
namespace {

// Set by the constructor and cleared by the destructor only while it still points at that same
// object, so destroying an older delegate does not unset a newer one.
AppDelegate* currentDelegate = nullptr;

// 2001-01-01 00:00:00 UTC in Unix time, the origin of history dates.
constexpr double referenceDateUnix = 978'307'200.0;

std::string localTime(History::Date date) {
    // A date counts seconds from the 2001 origin, so 0.0 becomes 978307200000 ms, shown as 01:00
    // in a zone one hour ahead of UTC. Rounding comes before formatting: 59.9996 s becomes 60.000
    // s and counts to the next minute.
    const auto milliseconds = static_cast<qint64>(std::llround((date.count() + referenceDateUnix) * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(milliseconds).toString("HH:mm").toStdString();
}

QAction* addItem(QMenu* menu, const QString& title) {
    auto* action = menu->addAction(title);
    action->setShortcut(QKeySequence());
    return action;
}

QAction* addDisabled(QMenu* menu, const QString& title) {
    auto* action = addItem(menu, title);
    action->setEnabled(false);
    return action;
}

}  // namespace

// The lambdas look their shared object up when they are called, not when the table is built, so
// building it does not fix the order in which those objects come into use; the launch sequence
// does.
AppDelegate::Parts AppDelegate::Parts::live() {
    Parts parts;
    parts.ensureWordList = [] { Vocabulary::ensureFile(); };
    parts.wordListFile = [] { return Vocabulary::file(); };
    parts.openWordList = [](const std::filesystem::path& file) {
        // The menu has closed by the time an editor fails: the pill says so.
        DesktopCommands::system().openWordList(file, [](std::optional<std::string> problem) {
            // An empty problem means success and shows nothing; a failure stays in the pill for
            // four seconds.
            if (problem) Dictation::shared().hud().show(HUDModel::Problem{*problem}, MainLoop::Seconds(4.0));
        });
    };
    parts.history = [](const History::RepeatingTimer& startTimer) -> History& { return History::shared(startTimer); };
    parts.controller.create = [](std::function<void()> needsSetup) {
        Dictation::shared().needsSetup = std::move(needsSetup);
    };
    parts.controller.isRecording = [] { return Dictation::shared().state() == Dictation::State::recording; };
    parts.controller.retry = [](const History::Item& item) { Dictation::shared().retry(item); };
    parts.controller.showDone = [](const std::string& text, double hideAfter) {
        Dictation::shared().hud().show(HUDModel::Done{text}, MainLoop::Seconds(hideAfter));
    };
    parts.figure.isShown = [] { return tamberlo::Figure::shared().isShown(); };
    parts.figure.storeShown = [](bool shown) { tamberlo::Figure::shared().storeShown(shown); };
    parts.figure.show = [] {
        // The model and both callbacks are in place before the window is shown, so it never
        // appears without them. They are handed over again at each later showing.
        auto& figure = tamberlo::Figure::shared();
        // The penguin's mood follows the pill; its click starts or ends a hands-free dictation.
        figure.setModel(&Dictation::shared().hud().model());
        figure.setOnClick([] { Dictation::shared().click(); });
        // Its right-click menu is the tray menu.
        figure.setMenuFiller([](QMenu& menu) {
            // The delegate is looked up when the menu opens rather than captured, so a figure that
            // outlives it leaves the menu unfilled instead of calling a destroyed object.
            if (auto* delegate = AppDelegate::current()) delegate->menuNeedsUpdate(&menu);
        });
        figure.show();
    };
    parts.figure.orderOut = [] { tamberlo::Figure::shared().hide(); };
    parts.accessGranted = [] { return X11Session::isReady(); };
    parts.startKeys = [] { return KeyListener::shared().start(); };
    parts.modelInstalled = [] { return LentavoModel::isInstalled(); };
    parts.preloadEngine = [] {
        // The application object must exist by now: it is the context that queued calls are posted
        // to.
        auto* application = QCoreApplication::instance();
        SpeechEngine::shared().loadAsync(
            [application](std::function<void()> work) {
                // Queued delivery makes the work run in the application's thread from its event
                // loop, whichever thread hands it over. The empty callback below drops the
                // exception, so a failed pre-load goes unreported here.
                QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
            },
            [](std::exception_ptr) {});
    };
    parts.setupModel = []() -> SetupModel& { return SetupModel::shared(); };
    parts.setupWindow = []() -> SetupWindow& { return SetupWindow::shared(); };
    parts.loginEnabled = [] { return LoginItem::forThisProgram().isEnabled(); };
    parts.setLoginEnabled = [](bool enabled) {
        const auto login = LoginItem::forThisProgram();
        // A failure shows as the unchanged check mark the next time the menu opens.
        if (enabled) {
            login.registerItem();
        } else {
            login.unregister();
        }
    };
    parts.copyToClipboard = [](const std::string& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(text));
    };
    parts.log = [](std::string_view line) { Log::write(line); };
    parts.quit = [] { QCoreApplication::quit(); };
    parts.startTimer = MainLoopTimer::qt();
    parts.formatTime = &localTime;
    return parts;
}

// The order of the locals matters: QApplication must exist before any tray icon, menu or window,
// and as the delegate is declared after it, the delegate is destroyed first. argc is a reference
// because QApplication keeps referring to it for as long as it lives.
int AppDelegate::runAccessoryApplication(int& argc, char** argv, SingleInstance& instance) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Tamberlo");
    // The tray icon does not count as a window, so without this, closing the setup window would
    // end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    AppDelegate delegate(Parts::live());
    delegate.applicationDidFinishLaunching();
    // Listening starts after the launch sequence, so a request from a second start finds the
    // pieces already up.
    instance.listen([&delegate] { delegate.openSetup(); });
    return QApplication::exec();
}

// Only stores the parts; nothing is started or shown until applicationDidFinishLaunching().
AppDelegate::AppDelegate(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {
    currentDelegate = this;
}

AppDelegate::~AppDelegate() {
    if (currentDelegate == this) currentDelegate = nullptr;
}

AppDelegate* AppDelegate::current() { return currentDelegate; }

// Valid only once the launch sequence has set history_. item() checks the pointer itself, because
// it can be called earlier.
History& AppDelegate::history() const { return *history_; }

void AppDelegate::applicationDidFinishLaunching() {
    // 1. The word list the user edits.
    parts_.ensureWordList();
    // 2. The history: loaded, pruned and pruned again every 300 s for as long as the program runs.
    history_ = &parts_.history([this](std::chrono::seconds interval, std::function<void()> action) {
        // The history chooses the interval and the action, but the delegate keeps the handle,
        // since a timer stops when its handle is destroyed.
        historyTimer_ = parts_.startTimer(interval, std::move(action));
    });
    // 3. The controller, which asks for the setup window when a recording cannot start.
    parts_.controller.create([this] { parts_.setupWindow().show(); });
    // 4.–6. The tray item, its icon and its menu, built anew whenever it opens.
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setToolTip("Tamberlo");
    // shownRecording_ is still empty and so differs from false, which makes this first call set
    // the icon. It has to follow the creation of the tray item: called earlier, it would note the
    // state without drawing it, and later calls with false would return at once.
    setIcon(false);
    menu_ = std::make_unique<QMenu>();
    // aboutToShow fires before the menu is drawn, so the refill is what the user sees.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(menu_.get()); });
    // The tray item does not take ownership of the menu; menu_ keeps it alive.
    statusItem_->setContextMenu(menu_.get());
    // A plain click opens the menu as well, as a menu-bar item does; the desktop's tray shows
    // it on a right click by itself.
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
    statusItem_->show();
    // 7. The keys, now or once the session allows them.
    startKeysWhenAllowed();
    // 8. The penguin, when the user wants it.
    if (parts_.figure.isShown()) parts_.figure.show();
    // 9. The engine, so that the first dictation does not wait for the model to load.
    if (parts_.modelInstalled()) parts_.preloadEngine();
    // 10. The setup window, while anything is missing.
    if (!parts_.setupModel().allReady()) parts_.setupWindow().show();
    // 11. The icon follows the recording.
    iconTimer_ = parts_.startTimer(iconInterval, [this] { setIcon(parts_.controller.isRecording()); });
}

// Called every 300 ms by the icon timer, so a change shows up to about 0.3 s late. The comparison
// keeps the tray from being given the same icon at each tick.
void AppDelegate::setIcon(bool recording) {
    if (shownRecording_ == recording) return;
    shownRecording_ = recording;
    if (statusItem_) statusItem_->setIcon(recording ? TrayIcons::recording() : TrayIcons::idle());
}

void AppDelegate::startKeysWhenAllowed() {
    const bool granted = parts_.accessGranted();
    parts_.log(std::string("Start – Hjälpmedel: ") + (granted ? "ja" : "NEJ"));
    // The keys are tried only when access is granted. If either step fails, the timer below
    // repeats both, and awaitingAccess() is true until they succeed. With access coming 4 s after
    // launch, the tries at 1.5 s and 3 s fail and the one at 4.5 s can start the keys.
    if (granted && parts_.startKeys()) return;
    accessTimer_ = parts_.startTimer(accessRetryInterval, [this] {
        if (parts_.accessGranted() && parts_.startKeys()) {
            parts_.log("Kortkommandot lyssnar");
            // Destroying the handle stops the timer; the action is not run again.
            accessTimer_.reset();
        }
    });
}

// Cuts only when there is a character beyond the limit: with limit 3, "abc" comes back unchanged
// and "abcd" becomes "abc …". Empty text has no next boundary and is returned as it is. The limit
// must be at least 1, since the cut is noted when the count reaches it.
std::string AppDelegate::shortened(const std::string& text, std::size_t limit) {
    const QString string = QString::fromStdString(text);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, string);
    std::size_t count = 0;
    qsizetype cut = -1;
    while (graphemes.toNextBoundary() != -1) {
        ++count;
        // The position is in UTF-16 units while the count is in graphemes: an emoji of two units
        // adds 1 to the count but moves the position by 2. Cutting here never splits a character.
        if (count == limit) cut = graphemes.position();
        if (count > limit) return string.left(cut).toStdString() + " …";
    }
    return text;
}

std::string AppDelegate::entryTitle(const History::Item& item) const {
    return parts_.formatTime(item.date) + "  " + shortened(item.text, menuTextLimit);
}

// Fills the tray's own menu as well as the one the penguin passes in, so submenus are parented to
// the given menu, not to menu_.
void AppDelegate::menuNeedsUpdate(QMenu* menu) {
    // Submenus of the previous opening are the menu's children; they go with their items.
    for (auto* submenu : menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) submenu->deleteLater();
    // clear() deletes the actions the menu owns but not the submenu widgets, hence the loop above.
    // The menus of single entries are children of "recent" and go with it.
    menu->clear();

    SetupModel& setup = parts_.setupModel();
    // Refreshed before anything is read, so the status line describes the moment of opening. A
    // running download is tested first and takes precedence over the ready state.
    setup.refresh();
    if (setup.downloading()) {
        // Truncated rather than rounded: 0.999 shows as 99 %, and 100 % appears only when the
        // progress reaches 1.0.
        const auto percent = static_cast<long long>(std::trunc(setup.progress() * 100.0));
        addDisabled(menu, QString("Hämtar Brusks modell … %1 %").arg(percent));
    } else if (setup.allReady()) {
        addDisabled(menu, "Redo · klicka på pingvinen eller håll in höger Alt eller Ctrl");
    } else {
        addDisabled(menu, "Inte klar – öppna Inställningar");
    }
    menu->addSeparator();

    auto* recent = new QMenu("Senaste (sparas i 2 timmar)", menu);
    recent->setObjectName("recent");
    menu->addMenu(recent);
    const auto& items = history().items();
    if (items.empty()) addDisabled(recent, "Inga dikteringar än");
    // With 20 items, indexes 0 to 14 get an entry, in the order the history gives them. The rest
    // stay in the history, and "Radera alla nu" removes them too.
    for (std::size_t i = 0; i < items.size() && i < menuHistoryLimit; ++i) {
        const auto& entry = items[i];
        auto* actions = new QMenu(QString::fromStdString(entryTitle(entry)), recent);
        recent->addMenu(actions);
        // The id is stored instead of an index or a reference, because the history may be pruned
        // while the menu is open and either could then point at the wrong item.
        const QString id = QString::fromStdString(entry.id);
        auto* copy = addItem(actions, "Kopiera texten");
        copy->setData(id);
        // The captured action is also the sender, so the connection ends with it and the pointer
        // is valid whenever the lambda runs.
        connect(copy, &QAction::triggered, this, [this, copy] { copyItem(copy); });
        auto* retry = addItem(actions, "Kör Lentavo igen på ljudet");
        retry->setData(id);
        connect(retry, &QAction::triggered, this, [this, retry] { retryItem(retry); });
    }
    if (!items.empty()) {
        recent->addSeparator();
        connect(addItem(recent, "Radera alla nu"), &QAction::triggered, this, [this] { clearHistory(); });
    }

    auto* figure = addItem(menu, "Visa pingvinen");
    figure->setCheckable(true);
    // Setting the check mark does not emit triggered, so filling the menu does not toggle the
    // figure. The same holds for the login item below.
    figure->setChecked(parts_.figure.isShown());
    connect(figure, &QAction::triggered, this, [this] { toggleFigure(); });
    connect(addItem(menu, "Ordlista …"), &QAction::triggered, this, [this] { openVocabulary(); });
    connect(addItem(menu, "Inställningar …"), &QAction::triggered, this, [this] { openSetup(); });
    auto* login = addItem(menu, "Starta vid inloggning");
    login->setCheckable(true);
    login->setChecked(parts_.loginEnabled());
    connect(login, &QAction::triggered, this, [this] { toggleLogin(); });
    menu->addSeparator();
    addDisabled(menu, "Brusk Lentavo · helt lokalt");
    auto* quitItem = menu->addAction("Avsluta Tamberlo");
    // The one item with a shortcut, which is why it does not go through addItem().
    quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quitItem, &QAction::triggered, this, [this] { quit(); });
}

// Returns a copy, so the caller's item survives a later prune or clear. Actions without a string
// id, such as the fixed menu items, give nullopt.
std::optional<History::Item> AppDelegate::item(const QAction* action) const {
    if (!action || !history_) return std::nullopt;
    const QVariant data = action->data();
    if (data.typeId() != QMetaType::QString) return std::nullopt;
    const std::string id = data.toString().toStdString();
    for (const auto& entry : history().items()) {
        if (entry.id == id) return entry;
    }
    return std::nullopt;
}

void AppDelegate::copyItem(const QAction* action) {
    const auto entry = item(action);
    // An entry pruned since the menu opened leaves the clipboard as it was and shows no
    // confirmation.
    if (!entry) return;
    parts_.copyToClipboard(entry->text);
    parts_.controller.showDone("Kopierad – tryck Ctrl+V", copyConfirmationSeconds);
}

void AppDelegate::retryItem(const QAction* action) {
    // The controller receives a reference to this local copy, which is valid only during the call.
    if (const auto entry = item(action)) parts_.controller.retry(*entry);
}

void AppDelegate::clearHistory() {
    // Empties the list, removes the audio no item refers to any more and saves the index.
    history().clear();
}

void AppDelegate::openVocabulary() {
    // Repeated from the launch because the file may have been removed since, and the editor needs
    // something to open.
    parts_.ensureWordList();
    parts_.openWordList(parts_.wordListFile());
}

void AppDelegate::openSetup() { parts_.setupWindow().show(); }

void AppDelegate::toggleFigure() {
    // Read before the new wish is stored, because isShown() answers from the stored wish and would
    // give the new value afterwards.
    const bool wasShown = parts_.figure.isShown();
    parts_.figure.storeShown(!wasShown);
    if (wasShown) {
        parts_.figure.orderOut();
    } else {
        parts_.figure.show();
    }
}

// Goes by the current login state, not by the check mark, which the click has already flipped.
void AppDelegate::toggleLogin() { parts_.setLoginEnabled(!parts_.loginEnabled()); }

void AppDelegate::quit() { parts_.quit(); }

}  // namespace tamberlo
