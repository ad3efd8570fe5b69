#include "tamberlo/x11/Inserter.hpp"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QCoreApplication>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "tamberlo/core/MainLoop.hpp"
#include "tamberlo/x11/AtspiFocusProbe.hpp"
#include "tamberlo/x11/HeldModifiers.hpp"
#include "tamberlo/x11/KeyListener.hpp"
#include "tamberlo/x11/X11Display.hpp"
#include "tamberlo/x11/X11Session.hpp"

namespace tamberlo {

namespace {

Inserter::Scheduler mainThreadTimer() {
    return [](std::chrono::milliseconds delay, std::function<void()> work) {
        if (auto* application = QCoreApplication::instance())
            QTimer::singleShot(delay, application, std::move(work));
    };
}

// The programs (X clients) of the window `topLevel` and of what it holds (a window manager's
// frame holds the program's window), and of the window with the focus: one of them fetches a
// text pasted there. Empty when no window is known.
std::set<unsigned long> programsOf(X11Display& display, unsigned long topLevel) {
    std::set<unsigned long> programs;
    if (topLevel == None) return programs;
    Display* dpy = display.raw();
    display.checked([&] {
        programs.insert(display.clientOf(topLevel));
        Window focus = None;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        if (focus != None && focus != PointerRoot && focus != display.root()) programs.insert(display.clientOf(focus));
        Window root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy, topLevel, &root, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) programs.insert(display.clientOf(children[i]));
        if (children) XFree(children);
    });
    return programs;
}

// Whether every target of `content` can be served back whole.
bool servable(const X11Clipboard::Content& content, std::size_t maximumBytes) {
    return std::all_of(content.begin(), content.end(),
                       [&](const X11Clipboard::Format& format) { return format.data.size() <= maximumBytes; });
}

}  // namespace

std::optional<Inserter::Target> Inserter::targetFromRawValue(int rawValue) {
    for (Target target : allTargets)
        if (tamberlo::rawValue(target) == rawValue) return target;
    return std::nullopt;
}

const std::vector<std::string>& Inserter::textRoles() {
    // Single-line field, multi-line text, combo box, and the secure field's own role.
    static const std::vector<std::string> roles{"entry", "text", "combo box", "password text"};
    return roles;
}

Inserter& Inserter::shared() {
    static auto* inserter = new Inserter(
        {.displayName = {},
         .probe = std::make_shared<AtspiFocusProbe>(),
         .scheduler = {},
         .announceKeys = [](const std::vector<SyntheticKey>& keys) { KeyListener::shared().expectOwnKeys(keys); }});
    // lives until the process ends
    return *inserter;
}

Inserter::Inserter(Options options)
    : displayName_(std::move(options.displayName)),
      probe_(std::move(options.probe)),
      scheduler_(options.scheduler ? std::move(options.scheduler) : mainThreadTimer()),
      post_(options.post ? std::move(options.post)
                         : [loop = QtMainLoop::shared()](std::function<void()> work) { loop->post(std::move(work)); }),
      readLimits_(options.readLimits),
      fetchDeadline_(options.fetchDeadline),
      announceKeys_(std::move(options.announceKeys)),
      clipboard_(std::make_unique<X11Clipboard>(displayName_)),
      primary_(std::make_unique<X11Clipboard>(displayName_, "PRIMARY")) {
    primary_->onServed = [this](std::uint64_t ownership, unsigned long, const std::string&) {
        primaryServed(ownership);
    };
    clipboard_->onServed = [this](std::uint64_t ownership, unsigned long requestor, const std::string& target) {
        served(ownership, requestor, target);
    };
}

namespace {
bool isPasswordField(const FocusProbe::Focus& focus) {
    return focus.lookup == FocusProbe::Lookup::found && focus.element.role == "password text";
}
}  // namespace

bool Inserter::inPasswordField() const { return isPasswordField(probe_ ? probe_->focusedElement() : FocusProbe::Focus{}); }

bool Inserter::keyboardGrabbed() const { return X11Session::keyboardGrabbedElsewhere(displayName_); }

bool Inserter::isTerminal(const std::string& instanceName, const std::string& className) {
    // Lower-cased WM_CLASS names of the common terminal emulators.
    static const std::set<std::string> terminals{
        "alacritty", "aterm", "contour", "cool-retro-term", "deepin-terminal", "eterm", "foot", "footclient",
        "gnome-terminal", "gnome-terminal-server", "guake", "hyper", "kgx", "kitty", "konsole", "kterm", "lilyterm",
        "lxterminal", "mate-terminal", "mlterm", "org.gnome.console", "org.gnome.ptyxis", "org.wezfurlong.wezterm",
        "pterm", "ptyxis", "qterminal", "roxterm", "rxvt", "sakura", "st", "st-256color", "tabby", "terminator",
        "terminology", "termit", "tilda", "tilix", "urxvt", "uxterm", "wezterm", "x-terminal-emulator",
        "xfce4-terminal", "xterm", "yakuake"};
    auto lower = [](std::string name) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    };
    return terminals.contains(lower(instanceName)) || terminals.contains(lower(className));
}

Inserter::Target Inserter::target() const {
    return targetOf(probe_ ? probe_->focusedElement() : FocusProbe::Focus{});
}

InsertionFocus Inserter::inspectNow() const {
    // One walk of the accessibility tree answers both questions.
    const auto focus = probe_ ? probe_->focusedElement() : FocusProbe::Focus{};
    return {.passwordField = isPasswordField(focus),
            .keyboardGrabbed = keyboardGrabbed(),
            .target = targetOf(focus)};
}

void Inserter::runOffThread(std::function<void(std::stop_token)> work) {
    readers_.remove_if([](const Reader& reader) { return reader.finished->load(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Joined before the inserter goes (readers_ is its last member): `this` outlives the thread.
    std::jthread thread([finished, work = std::move(work)](std::stop_token stop) {
        work(stop);
        finished->store(true);
    });
    readers_.push_back(Reader{std::move(thread), std::move(finished)});
}

void Inserter::inspect(std::function<void(InsertionFocus)> done) {
    runOffThread([this, post = post_, done = std::move(done)](std::stop_token stop) {
        const InsertionFocus focus = inspectNow();
        if (!stop.stop_requested()) post([done, focus] { done(focus); });
    });
}

Inserter::Target Inserter::targetOf(const FocusProbe::Focus& focus) const {
    // Terminals take typed text but paste with keys of their own (Ctrl+Shift+V, Shift+Insert),
    // and take Ctrl+V as a key of their own (the shell's "insert the next key as it is"): they
    // get the text where those keys paste from, and no keys.
    // Most of them cannot be inspected, so their window tells.
    const auto window = X11Session::focusedWindow(displayName_);
    if (window && isTerminal(window->instanceName, window->className)) return Target::terminal;
    switch (focus.lookup) {
        case FocusProbe::Lookup::failed:
            return Target::unavailable;
        case FocusProbe::Lookup::nothingFocused:
            return Target::notEditable;
        case FocusProbe::Lookup::notInspectable:
            // A window has the focus, but its program tells nothing about it.
            return window && window->topLevel > PointerRoot ? Target::unavailable : Target::notEditable;
        case FocusProbe::Lookup::found:
            break;
    }
    const auto& element = focus.element;
    if (element.role == "terminal") return Target::terminal;
    const auto& roles = textRoles();
    if (element.role && std::find(roles.begin(), roles.end(), *element.role) != roles.end()) return Target::editable;
    if (element.editable) return Target::editable;
    return element.hasTextSelection ? Target::editable : Target::notEditable;
}

std::optional<X11Clipboard::Content> Inserter::snapshot(const std::optional<X11Clipboard::Content>& current) {
    if (!current) return std::nullopt;
    for (const auto& format : *current) {
        if (format.target == concealedType || format.target == transientType) return std::nullopt;
        if (format.target == passwordManagerHint && format.data == passwordManagerSecret) return std::nullopt;
    }
    return current;
}

void Inserter::paste(const std::string& text, bool keepInClipboard, std::optional<std::uint64_t> window, Done done) {
    startPaste(Paste{text, keepInClipboard, window, std::move(done), 0});
}

void Inserter::startPaste(Paste paste) {
    if (!clipboard_->reachable()) return paste.done(Outcome::clipboardFailed);
    // What must come back is settled before anything is written. While an earlier paste's text
    // is still there, what the user had before it is what must come back.
    auto pending = std::exchange(pendingRestore_, std::nullopt);
    // One paste at a time: a caller that did not wait for the last one's outcome gets it now.
    if (pending && pending->awaiting) pending->awaiting(Outcome::notFetched);
    const std::uint64_t changes = clipboard_->changeCount();
    if (pending && clipboard_->isOwner(pending->ownership))
        return takeOver(std::move(paste), std::move(pending->previous), clipboard_->currentOwner(), changes);
    if (kept_ && clipboard_->isOwner(kept_->ownership))  // marked like any paste, yet the pill told the user it is there
        return takeOver(std::move(paste), kept_->content, clipboard_->currentOwner(), changes);
    if (auto local = clipboard_->localReading())
        return takeOver(std::move(paste), snapshot(local->content), local->owner, changes);
    // Another program owns it: read off the main thread, so that keys and the pill go on
    // meanwhile, for as long as the owner keeps answering.
    std::weak_ptr<int> alive = lifetime_;
    readAsync("CLIPBOARD",
              [this, alive, changes, paste = std::move(paste)](std::optional<X11Clipboard::Reading> reading) mutable {
                  if (alive.expired()) return;
                  if (!reading) return paste.done(Outcome::clipboardBusy);
                  takeOver(std::move(paste), snapshot(reading->content), reading->owner, changes);
              });
}

void Inserter::takeOver(Paste paste, std::optional<X11Clipboard::Content> previous, unsigned long expectedOwner,
                        std::uint64_t expectedChanges) {
    // Content that could not be served back whole would be lost by the restore.
    if (previous && !servable(*previous, clipboard_->maximumServedBytes())) return paste.done(Outcome::clipboardBusy);
    auto content = X11Clipboard::textContent(paste.text, {{transientType, transientType, 8, ""},
                                                          {passwordManagerHint, passwordManagerHint, 8, passwordManagerSecret}});
    Outcome outcome = Outcome::clipboardFailed;
    bool ownerChanged = false;
    std::uint64_t ownership = 0;
    std::set<unsigned long> programs;
    unsigned long window = 0;
    // Held, nobody can take the clipboard or move the focus between the checks and the keys.
    clipboard_->holdServer([&](X11Display& display) {
        // Same window is not enough: its program may have copied again, or the window id come
        // back with another program.
        if (clipboard_->currentOwner() != expectedOwner || clipboard_->changeCount() != expectedChanges) {
            ownerChanged = true;
            return;
        }
        window = X11Session::focusedWindow(display).topLevel;
        if (paste.window && window != *paste.window) {
            outcome = Outcome::focusMoved;
            return;
        }
        ownership = clipboard_->own(content);
        if (ownership == 0) return;
        programs = programsOf(display, window);
        // Keys that cannot be sent are skipped; the restore below still runs.
        sendPasteKeys(display);
        outcome = Outcome::pasted;
    });
    if (ownerChanged) {
        // Someone copied while the clipboard was read: what they copied is what must come back.
        if (++paste.attempts < pasteAttempts) return startPaste(std::move(paste));
        return paste.done(Outcome::clipboardBusy);
    }
    if (outcome == Outcome::pasted && !paste.keep)
        return awaitFetch(std::move(paste.done), ownership, std::move(previous), std::move(programs), window);
    if (outcome == Outcome::pasted) kept_ = KeptText{ownership, std::move(content)};
    paste.done(outcome);
}

void Inserter::readAsync(const std::string& selection,
                         std::function<void(std::optional<X11Clipboard::Reading>)> done) {
    runOffThread([displayName = displayName_, selection, limits = readLimits_, post = post_,
                  done = std::move(done)](std::stop_token stop) {
        auto reading = X11Clipboard::readFrom(displayName, selection, limits, stop);
        if (!stop.stop_requested()) post([done, reading = std::move(reading)]() mutable { done(std::move(reading)); });
    });
}

void Inserter::awaitFetch(Done done, std::uint64_t ownership, std::optional<X11Clipboard::Content> previous,
                          std::set<unsigned long> programs, unsigned long window) {
    const std::uint64_t number = ++lastRestore_;
    pendingRestore_ = PendingRestore{ownership, std::move(previous), number, std::move(done), std::move(programs),
                                     window, 0};
    scheduleFetchCheck(number);
}

void Inserter::scheduleFetchCheck(std::uint64_t number) {
    std::weak_ptr<int> alive = lifetime_;
    scheduler_(fetchCheckInterval, [this, alive, number] {
        // Each look at the server may serve a fetch that ends the wait.
        const auto waiting = [&] {
            return !alive.expired() && pendingRestore_ && pendingRestore_->number == number && pendingRestore_->awaiting;
        };
        if (!waiting()) return;
        const auto giveUp = [&](Outcome outcome, bool putBack) {
            auto pending = std::move(*std::exchange(pendingRestore_, std::nullopt));
            if (putBack) giveBack(pending.ownership, std::move(pending.previous));
            pending.awaiting(outcome);
        };
        const bool owner = clipboard_->isOwner(pendingRestore_->ownership);
        if (!waiting()) return;
        // Somebody copied meanwhile: that stays, whether or not the program still asks.
        if (!owner) return giveUp(Outcome::notFetched, false);
        auto* display = clipboard_->connection();
        const unsigned long window = pendingRestore_->window;
        const bool closed = display && window != None && !X11Session::windowExists(*display, window);
        clipboard_->processPendingEvents();
        if (!waiting()) return;
        if (closed) return giveUp(Outcome::targetClosed, true);
        if (++pendingRestore_->checks * fetchCheckInterval >= fetchDeadline_) return giveUp(Outcome::notFetched, true);
        scheduleFetchCheck(number);
    });
}

void Inserter::served(std::uint64_t ownership, unsigned long requestor, const std::string& target) {
    if (!pendingRestore_ || !pendingRestore_->awaiting || pendingRestore_->ownership != ownership) return;
    // The markers are what clipboard managers look at before they leave the text alone.
    if (target == transientType || target == passwordManagerHint) return;
    const auto& programs = pendingRestore_->programs;
    auto* display = clipboard_->connection();
    if (!programs.empty() && (!display || !programs.contains(display->clientOf(requestor)))) return;
    // Told on the next turn: the completion may start the next paste, which must not run
    // inside this connection's event handling.
    post_([done = std::exchange(pendingRestore_->awaiting, nullptr)] { done(Outcome::pasted); });
    scheduleRestore(pendingRestore_->number);
}

void Inserter::scheduleRestore(std::uint64_t number) {
    std::weak_ptr<int> alive = lifetime_;
    scheduler_(restoreDelay, [this, alive, number] {
        // A later paste took this restore over.
        if (alive.expired() || !pendingRestore_ || pendingRestore_->number != number) return;
        auto restore = std::move(*std::exchange(pendingRestore_, std::nullopt));
        giveBack(restore.ownership, std::move(restore.previous));
    });
}

void Inserter::giveBack(std::uint64_t ownership, std::optional<X11Clipboard::Content> previous) {
    // Whatever anyone wrote meanwhile (another program or this one) wins.
    if (!clipboard_->isOwner(ownership)) return;
    if (previous && !previous->empty()) {
        const bool keptText = kept_ && kept_->content == *previous;
        const auto restored = clipboard_->own(std::move(*previous));
        if (keptText) kept_->ownership = restored;
    } else
        clipboard_->clear();
}

bool Inserter::copy(const std::string& text) { return clipboard_->own(X11Clipboard::textContent(text)) != 0; }

bool Inserter::copyForTerminal(const std::string& text) {
    if (!copy(text)) return false;
    // While an earlier terminal text is still selected, what the user had before it comes back.
    auto pending = std::exchange(pendingPrimary_, std::nullopt);
    if (pending && primary_->isOwner(pending->ownership)) {
        selectForTerminal(text, std::move(pending->previous));
    } else if (primaryRead_) {
        primaryRead_ = text;  // the read under way selects the latest text
    } else if (auto local = primary_->localReading()) {
        selectForTerminal(text, snapshot(local->content));
    } else {
        // A selection that cannot be read whole in time is left alone: the clipboard has the text.
        primaryRead_ = text;
        std::weak_ptr<int> alive = lifetime_;
        readAsync("PRIMARY", [this, alive](std::optional<X11Clipboard::Reading> reading) {
            if (alive.expired()) return;
            const std::string latest = *std::exchange(primaryRead_, std::nullopt);
            // Selected anew meanwhile: that wins.
            if (reading && primary_->currentOwner() == reading->owner) selectForTerminal(latest, snapshot(reading->content));
        });
    }
    return true;
}

void Inserter::selectForTerminal(const std::string& text, std::optional<X11Clipboard::Content> previous) {
    // Marked, so that the clipboard managers that watch the selection leave it alone: the
    // clipboard keeps the text for them.
    const auto ownership = primary_->own(X11Clipboard::textContent(text, {{transientType, transientType, 8, ""}}));
    if (ownership != 0) pendingPrimary_ = PendingRestore{ownership, std::move(previous), 0};
}

void Inserter::primaryServed(std::uint64_t ownership) {
    // The first paste from the selection schedules the restore; later ones within the delay
    // still get the text.
    if (!pendingPrimary_ || pendingPrimary_->ownership != ownership || pendingPrimary_->number != 0) return;
    const std::uint64_t number = ++lastRestore_;
    pendingPrimary_->number = number;
    std::weak_ptr<int> alive = lifetime_;
    scheduler_(restoreDelay, [this, alive, number] {
        if (alive.expired() || !pendingPrimary_ || pendingPrimary_->number != number) return;
        auto restore = std::move(*std::exchange(pendingPrimary_, std::nullopt));
        // Whatever anyone selected meanwhile wins.
        if (!primary_->isOwner(restore.ownership)) return;
        if (restore.previous && !restore.previous->empty())
            primary_->own(std::move(*restore.previous));
        else
            primary_->clear();
    });
}

bool Inserter::sendPasteKeys(X11Display& display) const {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.raw(), &event, &error, &major, &minor)) return false;
    KeyCode control = display.keycodeForKeysym(XK_Control_L);
    KeyCode v = display.keycodeForKeysym(XK_v);
    // Layouts without a Latin "v" (Cyrillic alone, say) still have the key in its place.
    if (!v) v = display.keycodeForKeyName("AB04");
    if (!control || !v) return false;
    Display* dpy = display.raw();
    auto send = [&](const std::vector<SyntheticKey>& keys) {
        if (keys.empty()) return true;
        if (announceKeys_) announceKeys_(keys);
        return display.checked([&] {
            for (const auto& key : keys) XTestFakeKeyEvent(dpy, key.keycode, key.press ? True : False, CurrentTime);
        });
    };
    // Ctrl alone, whatever else the user holds: a right Alt already down for the next dictation
    // would make it Ctrl+Alt+V. Such keys go up for the paste (after Ctrl is down, so that no
    // program sees an Alt pressed and let go on its own) and down again while the user holds them.
    const std::vector<unsigned> held = HeldModifiers::find(display);
    std::vector<SyntheticKey> keys{{control, true}};
    for (unsigned code : held) keys.push_back({code, false});
    keys.insert(keys.end(), {{v, true}, {v, false}, {control, false}});
    const bool sent = send(keys);
    std::vector<SyntheticKey> again;
    for (unsigned code : HeldModifiers::heldByKeyboards(display, held)) again.push_back({code, true});
    send(again);
    return sent;
}

}  // namespace tamberlo
