#include "tamberlo/x11/KeyListener.hpp"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include "tamberlo/x11/X11Display.hpp"

namespace tamberlo {

namespace {

// Physical positions of the keys on evdev servers, for servers that do not name their keys.
constexpr unsigned evdevRightAlt = 108;
constexpr unsigned evdevRightControl = 105;
constexpr unsigned evdevEscape = 9;

// Lock states (Caps Lock, Num Lock) that must not keep the Escape grab from matching.
constexpr unsigned lockSets[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

struct KeyListener::EventLoopHook {
    QSocketNotifier notifier;
    EventLoopHook(int fd, KeyListener* listener) : notifier(fd, QSocketNotifier::Read) {
        QObject::connect(&notifier, &QSocketNotifier::activated, [listener] { listener->processPendingEvents(); });
    }
};

KeyListener& KeyListener::shared() {
    static auto* listener = new KeyListener();  // lives until the process ends
    return *listener;
}

KeyListener::KeyListener(std::string displayName) : displayName_(std::move(displayName)) {}

// Closing the connection drops the Escape grab with it.
KeyListener::~KeyListener() = default;

bool KeyListener::start() {
    if (running_) return true;
    hook_.reset();
    display_.reset();
    keysDown_.reset();
    escapeGrabActive_ = escapeConsulted_ = escapeAnswer_ = false;
    auto display = X11Display::open(displayName_);
    if (!display) return false;
    int event = 0, error = 0;
    if (!XQueryExtension(display->raw(), "XInputExtension", &xiOpcode_, &event, &error)) return false;
    int major = 2, minor = 2;
    if (XIQueryVersion(display->raw(), &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
        return false;

    unsigned char maskBits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(maskBits, XI_RawKeyPress);
    XISetMask(maskBits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof maskBits, maskBits};
    if (!display->checked([&] { XISelectEvents(display->raw(), display->root(), &mask, 1); })) return false;

    display_ = std::move(display);
    // Layout changes (setxkbmap, a layout switch of the desktop) move keys between modifiers.
    int opcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (XkbQueryExtension(display_->raw(), &opcode, &xkbEventBase_, &xkbError, &xkbMajor, &xkbMinor)) {
        unsigned which = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(display_->raw(), XkbUseCoreKbd, which, which);
    } else {
        xkbEventBase_ = -1;
    }
    readKeyboardLayout();
    if (QCoreApplication::instance()) hook_ = std::make_unique<EventLoopHook>(ConnectionNumber(display_->raw()), this);
    running_ = true;
    return true;
}

void KeyListener::readKeyboardLayout() {
    Display* dpy = display_->raw();
    // Released under the old layout's key code and modifiers, taken again under the new.
    bool regrab = escapeHeld_;
    if (regrab) grabEscape(false);
    keys_.clear();
    KeyCode rightAlt = display_->keycodeForKeyName("RALT");
    KeyCode rightControl = display_->keycodeForKeyName("RCTL");
    keys_.insert(rightAlt ? rightAlt : evdevRightAlt);
    keys_.insert(rightControl ? rightControl : evdevRightControl);
    KeyCode escape = display_->keycodeForKeysym(XK_Escape);
    escapeCode_ = escape ? escape : evdevEscape;

    // Keys bound to a modifier change state only, like the left Alt or Shift: they never
    // count as a chord.
    modifierKeys_.reset();
    // Right Control sets Control; right Alt sets Alt (Mod1) or, as AltGr, Level 3 (Mod5),
    // which XKB applies through the key's action without listing the key in the map.
    dictationModifiers_ = {ControlMask, Mod1Mask, Mod5Mask};
    if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            KeyCode code = map->modifiermap[i];
            if (!code) continue;
            modifierKeys_.set(code);
            if (keys_.contains(code)) dictationModifiers_.insert(1u << (i / map->max_keypermod));
        }
        XFreeModifiermap(map);
    }
    if (regrab) grabEscape(true);
}

void KeyListener::setEscapeHeld(bool held) {
    if (!running_ || held == escapeHeld_) return;
    escapeHeld_ = held;
    grabEscape(held);
}

void KeyListener::grabEscape(bool grab) {
    Display* dpy = display_->raw();
    if (grab) {
        // Escape alone or with a dictation key held (the usual case while recording), in
        // every lock state; not with other modifiers, which belong to other programs'
        // shortcuts.
        std::set<unsigned> held{0};
        for (unsigned modifier : dictationModifiers_)
            for (unsigned other : std::set<unsigned>(held)) held.insert(other | modifier);
        grabbedModifiers_.clear();
        for (unsigned modifiers : held)
            for (unsigned locks : lockSets) grabbedModifiers_.push_back(modifiers | locks);
    }
    display_->checked([&] {
        for (unsigned modifiers : grabbedModifiers_) {
            if (grab)
                // Synchronous keyboard: the Escape waits at the server until onEscape has
                // answered, then it is either kept or replayed to the focused window.
                XGrabKey(dpy, static_cast<int>(escapeCode_), modifiers, display_->root(), False, GrabModeAsync,
                         GrabModeSync);
            else
                XUngrabKey(dpy, static_cast<int>(escapeCode_), modifiers, display_->root());
        }
    });
    if (!grab) grabbedModifiers_.clear();
    // The round trip may have queued events without the descriptor becoming readable again.
    if (hook_) {
        std::weak_ptr<int> alive = lifetime_;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive] {
                if (!alive.expired()) processPendingEvents();
            },
            Qt::QueuedConnection);
    }
}

void KeyListener::processPendingEvents(bool roundTrip) {
    if (!display_ || !display_->alive()) return;
    Display* dpy = display_->raw();
    if (roundTrip) XSync(dpy, False);
    while (display_->alive() && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        handle(event);
    }
    if (!display_->alive()) {
        // The server went away: stop watching a closed connection, and let start() try again.
        if (hook_) hook_->notifier.setEnabled(false);
        running_ = false;
        isDown_ = false;
        escapeHeld_ = false;
    }
    runDeferred();
}

void KeyListener::handle(XEvent& event) {
    Display* dpy = display_->raw();
    if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_) {
        if (XGetEventData(dpy, &event.xcookie)) {
            auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
            if (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease)
                handleRawKey(event.xcookie.evtype == XI_RawKeyPress, static_cast<unsigned>(raw->detail),
                             (raw->flags & XIKeyRepeat) != 0);
            XFreeEventData(dpy, &event.xcookie);
        }
        return;
    }
    // Core key events come only through the Escape grab. While a kept Escape is down the
    // grab holds the whole keyboard, and the server sends us no raw events meanwhile.
    if (event.type == KeyPress || event.type == KeyRelease) {
        if (event.xkey.keycode == escapeCode_)
            handleGrabbedEscape(event.type == KeyPress);
        else if (escapeGrabActive_)
            handleRawKey(event.type == KeyPress, event.xkey.keycode, false);
        return;
    }
    if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        readKeyboardLayout();
    } else if (xkbEventBase_ >= 0 && event.type == xkbEventBase_) {
        int kind = reinterpret_cast<XkbAnyEvent&>(event).xkb_type;
        if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify) readKeyboardLayout();
    }
}

void KeyListener::handleRawKey(bool press, unsigned code, bool flaggedRepeat) {
    if (code >= keysDown_.size()) return;
    bool repeat = press && (flaggedRepeat || keysDown_.test(code));
    keysDown_.set(code, press);

    if (keys_.contains(code)) {
        // One state for both keys: a change to the state it already has is no news.
        if (press == isDown_) return;
        isDown_ = press;
        defer(press ? &KeyListener::onPress : &KeyListener::onRelease);
        return;
    }
    if (code == escapeCode_) {
        if (!press) {
            escapeConsulted_ = false;
            return;
        }
        if (!repeat) {
            // Answered at once: while held, the grab then delivers the same Escape, frozen,
            // and the answer decides whether it is kept. Should another program's grab have
            // taken it instead, the answer still counts for us.
            if (!escapeConsulted_) consultEscape();
            if (escapeAnswer_) return;
        }
    }
    if (press && !modifierKeys_.test(code)) keyWentDown();
}

void KeyListener::handleGrabbedEscape(bool press) {
    if (!press) {
        escapeGrabActive_ = false;
        escapeConsulted_ = false;
        keysDown_.reset(escapeCode_);
        return;
    }
    if (escapeGrabActive_) {
        keyWentDown();  // a repeat of the kept Escape
        return;
    }
    keysDown_.set(escapeCode_);
    bool answeredHere = !escapeConsulted_;
    if (answeredHere) consultEscape();
    // Kept: the grab stays until the key is released, so its release is ours too.
    // Not kept: the press goes to the focused window as if we had never grabbed it.
    escapeGrabActive_ = escapeAnswer_;
    XAllowEvents(display_->raw(), escapeAnswer_ ? AsyncKeyboard : ReplayKeyboard, CurrentTime);
    XFlush(display_->raw());
    if (answeredHere && !escapeAnswer_) keyWentDown();
}

void KeyListener::consultEscape() {
    escapeConsulted_ = true;
    escapeAnswer_ = false;
    if (onEscape) escapeAnswer_ = onEscape();
}

void KeyListener::keyWentDown() {
    if (isDown_) defer(&KeyListener::onChord);
}

void KeyListener::defer(std::function<void()> KeyListener::*callback) {
    std::weak_ptr<int> alive = lifetime_;
    auto run = [this, alive, callback] {
        if (alive.expired()) return;
        if (auto& function = this->*callback) function();
    };
    if (hook_)
        QMetaObject::invokeMethod(QCoreApplication::instance(), run, Qt::QueuedConnection);
    else
        deferred_.push_back(std::move(run));
}

void KeyListener::runDeferred() {
    auto pending = std::move(deferred_);
    deferred_.clear();
    for (auto& run : pending) run();
}

}  // namespace tamberlo
