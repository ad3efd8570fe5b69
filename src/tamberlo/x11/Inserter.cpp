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
    clipboard_->choose = [this](const X11Clipboard::Request& request) { return choose(request); };
    clipboard_->onServed = [this](std::uint64_t tag, unsigned long requestor, const std::string& target) {
        served(tag, requestor, target);
    };
    clipboard_->onOwnerChanged = [this, alive = std::weak_ptr<int>(lifetime_)](unsigned long owner, unsigned long time) {
        foreignOwner_ = owner;
        foreignSince_ = time;
        // Looked at on the next turn (it may be this program's own change): the clipboard's
        // events are being handled now.
        if (timeline_.active())
            post_([this, alive] {
                if (!alive.expired()) ownerChanged();
            });
    };
}

namespace {
bool isPasswordField(const FocusProbe::Focus& focus) {
    return focus.lookup == FocusProbe::Lookup::found && focus.element.role == "password text";
}
bool isMarker(const std::string& target) {
    return target == Inserter::transientType || target == Inserter::passwordManagerHint;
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
    return targetOf(probe_ ? probe_->focusedElement() : FocusProbe::Focus{}, X11Session::focusedWindow(displayName_));
}

InsertionFocus Inserter::inspectNow() const {
    // One walk of the accessibility tree answers both questions.
    const auto focus = probe_ ? probe_->focusedElement() : FocusProbe::Focus{};
    const auto window = X11Session::focusedWindow(displayName_);
    const auto application = X11Session::activeApplicationName(displayName_);
    return {.passwordField = isPasswordField(focus),
            .keyboardGrabbed = keyboardGrabbed(),
            .target = targetOf(focus, window),
            .mayPaste = X11Session::isReady(displayName_),
            .application = application && !application->empty() ? application : std::nullopt,
            .window = window ? std::optional<std::uint64_t>(window->topLevel) : std::nullopt};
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

Inserter::Target Inserter::targetOf(const FocusProbe::Focus& focus,
                                    const std::optional<X11Session::FocusedWindow>& window) const {
    // Terminals take typed text but paste with keys of their own (Ctrl+Shift+V, Shift+Insert),
    // and take Ctrl+V as a key of their own (the shell's "insert the next key as it is"): they
    // get the text where those keys paste from, and no keys.
    // Most of them cannot be inspected, so their window tells.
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

void Inserter::paste(const std::string& text, std::optional<std::uint64_t> window, Sent sent, Done done) {
    startPaste(Paste{text, window, std::move(sent), std::move(done), 0});
}

Inserter::Found Inserter::found(const X11Clipboard::Reading& reading) const {
    auto copy = snapshot(reading.content);
    Found found{copy ? std::make_shared<const X11Clipboard::Content>(std::move(*copy)) : nullptr, std::nullopt};
    if (reading.owner != 0 && reading.owner == foreignOwner_) found.since = foreignSince_;
    return found;
}

void Inserter::adopt(const Found& found) {
    if (!timeline_.active()) return timeline_.begin(found.content);
    // A copy of the user's made while texts were awaited: it comes back, and a late request of
    // the time it was there gets it.
    if (found.since)
        timeline_.addUserContent(found.content, *found.since);
    else
        timeline_.setUserContent(found.content);
}

void Inserter::startPaste(Paste paste) {
    if (!clipboard_->reachable()) return paste.done(Outcome::clipboardFailed);
    const std::uint64_t changes = clipboard_->changeCount();
    // While earlier texts are on their way, what the user had before them is known already.
    if (timeline_.active() && clipboard_->isOwner(ownership_))
        return takeOver(std::move(paste), std::nullopt, clipboard_->currentOwner(), changes);
    // Somebody copied after the last texts were done with: that is the user's now.
    if (timeline_.active() && !timeline_.anyAwaiting()) timeline_.clear();
    if (auto local = clipboard_->localReading())
        return takeOver(std::move(paste), found(*local), local->owner, changes);
    // Another program owns it: read off the main thread, so that keys and the pill go on
    // meanwhile, for as long as the owner keeps answering.
    std::weak_ptr<int> alive = lifetime_;
    readAsync("CLIPBOARD",
              [this, alive, changes, paste = std::move(paste)](std::optional<X11Clipboard::Reading> reading) mutable {
                  if (alive.expired()) return;
                  if (!reading) return paste.done(Outcome::clipboardBusy);
                  takeOver(std::move(paste), found(*reading), reading->owner, changes);
              });
}

void Inserter::takeOver(Paste paste, std::optional<Found> found, unsigned long expectedOwner,
                        std::uint64_t expectedChanges) {
    auto content = std::make_shared<const X11Clipboard::Content>(X11Clipboard::textContent(
        paste.text, {{transientType, transientType, 8, ""}, {passwordManagerHint, passwordManagerHint, 8, passwordManagerSecret}}));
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
        // Keys that cannot be sent are skipped; the wait for the fetch still ends in time.
        sendPasteKeys(display);
        outcome = Outcome::pasted;
    });
    if (ownerChanged) {
        // Someone copied while the clipboard was read: what they copied is what must come back.
        if (++paste.attempts < pasteAttempts) return startPaste(std::move(paste));
        return paste.done(Outcome::clipboardBusy);
    }
    if (outcome != Outcome::pasted) return paste.done(outcome);
    if (found) adopt(*found);
    ownership_ = ownership;
    const std::uint64_t number = timeline_.addDelivery(content, clipboard_->ownedSince(), std::move(programs), window);
    outcomes_[number] = std::move(paste.done);
    if (paste.sent) paste.sent();
    scheduleChecks();
}

void Inserter::readAsync(const std::string& selection,
                         std::function<void(std::optional<X11Clipboard::Reading>)> done) {
    runOffThread([displayName = displayName_, selection, limits = readLimits_, post = post_,
                  done = std::move(done)](std::stop_token stop) {
        auto reading = X11Clipboard::readFrom(displayName, selection, limits, stop);
        if (!stop.stop_requested()) post([done, reading = std::move(reading)]() mutable { done(std::move(reading)); });
    });
}

std::optional<X11Clipboard::Answer> Inserter::choose(const X11Clipboard::Request& request) {
    if (!timeline_.active()) return std::nullopt;
    auto* display = clipboard_->connection();
    const unsigned long client = display ? display->clientOf(request.requestor) : 0;
    // A text given up is held against the program whose window it was for while that window is
    // open: a program that came later may have been given the same client number.
    if (request.time == CurrentTime && display)
        for (const auto& delivery : timeline_.deliveries())
            if ((delivery.state == ClipboardTimeline::State::owed || delivery.state == ClipboardTimeline::State::refusing) &&
                delivery.programs.contains(client) && delivery.window != None &&
                !X11Session::windowExists(*display, delivery.window))
                timeline_.release(delivery.number);
    auto answer = timeline_.answer(request.time, client);
    // A text given up and now claimed is refused to its program for a moment more: the rest of
    // that paste's requests.
    if (const auto claimed = timeline_.claimed()) {
        std::weak_ptr<int> alive = lifetime_;
        scheduler_(restoreDelay, [this, alive, number = *claimed] {
            if (!alive.expired()) timeline_.release(number);
        });
    }
    return answer;
}

void Inserter::served(std::uint64_t tag, unsigned long requestor, const std::string& target) {
    // The markers are what clipboard managers look at before they leave the text alone.
    if (isMarker(target) || !timeline_.active()) return;
    auto* display = clipboard_->connection();
    const auto number = timeline_.served(tag, display ? display->clientOf(requestor) : 0);
    if (!number) return;
    tell(*number, Outcome::pasted);
    // The user's clipboard comes back a moment after the last fetch.
    std::weak_ptr<int> alive = lifetime_;
    scheduler_(restoreDelay, [this, alive, number = *number] {
        if (alive.expired()) return;
        timeline_.settle(number);
        restoreIfDue();
    });
}

void Inserter::tell(std::uint64_t number, Outcome outcome) {
    auto found = outcomes_.find(number);
    if (found == outcomes_.end()) return;
    // Told on the next turn: the completion may start the next paste, which must not run
    // inside this connection's event handling.
    post_([done = std::move(found->second), outcome] { done(outcome); });
    outcomes_.erase(found);
}

void Inserter::scheduleChecks() {
    if (checking_) return;
    checking_ = true;
    std::weak_ptr<int> alive = lifetime_;
    scheduler_(fetchCheckInterval, [this, alive] {
        if (!alive.expired()) check();
    });
}

void Inserter::check() {
    checking_ = false;
    // Requests that came meanwhile are served first: one may be the fetch.
    clipboard_->processPendingEvents();
    if (!timeline_.anyAwaiting()) return;
    // Without the server's notices of new owners, a copy shows here.
    if (!clipboard_->isOwner(ownership_) && !holdingForeign_) ownerChanged();
    auto* display = clipboard_->connection();
    std::vector<std::pair<std::uint64_t, Outcome>> ended;
    for (const auto& delivery : timeline_.deliveries()) {
        if (delivery.state != ClipboardTimeline::State::awaiting) continue;
        auto* awaited = timeline_.find(delivery.number);
        ++awaited->checks;
        if (display && delivery.window != None && !X11Session::windowExists(*display, delivery.window))
            ended.emplace_back(delivery.number, Outcome::targetClosed);
        else if (awaited->checks * fetchCheckInterval >= fetchDeadline_)
            ended.emplace_back(delivery.number, Outcome::notFetched);
    }
    for (const auto& [number, outcome] : ended) giveUp(number, outcome);
    restoreIfDue();
    if (timeline_.anyAwaiting()) scheduleChecks();
}

void Inserter::giveUp(std::uint64_t number, Outcome outcome) {
    if (timeline_.giveUp(number)) tell(number, outcome);
}

void Inserter::restoreIfDue() {
    if (!timeline_.restoreDue()) return;
    // Whatever anyone else wrote meanwhile (and this program took over) is what stays.
    if (!clipboard_->isOwner(ownership_)) return;
    const auto& user = timeline_.userContent();
    if (user && !user->empty()) {
        ownership_ = clipboard_->own(user);
        if (ownership_ != 0) timeline_.addUserContent(user, clipboard_->ownedSince());
    } else {
        // Nothing to give back: nobody answers a late fetch either.
        clipboard_->clear();
        ownership_ = 0;
        timeline_.clear();
    }
}

void Inserter::ownerChanged() {
    if (!timeline_.active() || clipboard_->isOwner(ownership_)) return;
    // Nothing is awaited: what the user copied stays with the program they copied in.
    if (!timeline_.anyAwaiting()) return timeline_.clear();
    if (holdingForeign_) {
        foreignAgain_ = true;
        return;
    }
    holdForeignCopy();
}

void Inserter::holdForeignCopy() {
    // The user copied while texts are awaited. A busy program that gets to its Ctrl+V now asks
    // whoever holds the clipboard, and many programs answer whatever they hold: the copy is read
    // and held here, as of when it was made, so that the program gets the text it was sent.
    holdingForeign_ = true;
    foreignAgain_ = false;
    const std::uint64_t changes = clipboard_->changeCount();
    std::weak_ptr<int> alive = lifetime_;
    readAsync("CLIPBOARD", [this, alive, changes](std::optional<X11Clipboard::Reading> reading) {
        if (alive.expired()) return;
        holdingForeign_ = false;
        if (!timeline_.active() || clipboard_->isOwner(ownership_)) return;
        // Copied again meanwhile: the newest copy is the one to hold.
        if (foreignAgain_ || clipboard_->changeCount() != changes) return ownerChanged();
        if (!timeline_.anyAwaiting()) return timeline_.clear();
        const Found copy = reading ? found(*reading) : Found{};
        const bool nobody = reading && reading->owner == None;
        const auto held = copy.content ? copy.content : std::make_shared<const X11Clipboard::Content>();
        std::uint64_t ownership = 0;
        if (copy.content || nobody) ownership = clipboard_->own(held, nobody ? std::nullopt : copy.since);
        if (ownership == 0 && reading && (copy.content || nobody) && clipboard_->changeCount() != changes)
            return ownerChanged();  // taken again before it could be held
        if (ownership == 0) {
            // A copy that must not be held (concealed, or unreadable) ends the wait: it stays
            // with its program, and the texts are given up.
            for (const auto& delivery : timeline_.deliveries())
                if (delivery.state == ClipboardTimeline::State::awaiting) giveUp(delivery.number, Outcome::notFetched);
            return timeline_.clear();
        }
        ownership_ = ownership;
        timeline_.addUserContent(held, clipboard_->ownedSince());
    });
}

bool Inserter::copy(const std::string& text) {
    const auto content = std::make_shared<const X11Clipboard::Content>(X11Clipboard::textContent(text));
    const auto ownership = clipboard_->own(content);
    if (ownership == 0) return false;
    // The program's own copy is what stays, also after the texts under way.
    if (timeline_.active()) {
        ownership_ = ownership;
        timeline_.addUserContent(content, clipboard_->ownedSince());
    }
    return true;
}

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
    if (ownership != 0) pendingPrimary_ = PrimaryRestore{ownership, std::move(previous), 0};
}

void Inserter::primaryServed(std::uint64_t ownership) {
    // The first paste from the selection schedules the restore; later ones within the delay
    // still get the text.
    if (!pendingPrimary_ || pendingPrimary_->ownership != ownership || pendingPrimary_->number != 0) return;
    const std::uint64_t number = ++lastPrimaryRestore_;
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
