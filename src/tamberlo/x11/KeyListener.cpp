#include "tamberlo/x11/KeyListener.hpp"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QCoreApplication>
#include <QMetaObject>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>

#include "tamberlo/x11/X11Display.hpp"
#include "tamberlo/x11/X11EventLoopHook.hpp"
#include "tamberlo/x11/X11Session.hpp"

namespace tamberlo {

namespace {

// Physical positions of the keys on evdev servers, for servers that do not name their keys.
constexpr unsigned evdevRightAlt = 108;
constexpr unsigned evdevRightControl = 105;
constexpr unsigned evdevEscape = 9;

// Lock states (Caps Lock, Num Lock) that must not keep the Escape grab from matching.
constexpr unsigned lockSets[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Announced keys that never came back are forgotten beyond this many.
constexpr std::size_t ownKeysKept = 32;

// The raw input the listener takes from the master devices: keys and buttons, and the
// pointer's motion when asked for.
void setRawInputBits(unsigned char* bits, bool motion) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    if (motion) XISetMask(bits, XI_RawMotion);
}

}  // namespace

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

    // Raw input of the master devices tells which slave device it came from; the hierarchy
    // tells when devices come and go.
    unsigned char inputBits[XIMaskLen(XI_LASTEVENT)] = {};
    setRawInputBits(inputBits, false);
    unsigned char hierarchyBits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchyBits, XI_HierarchyChanged);
    XIEventMask masks[] = {{XIAllMasterDevices, sizeof inputBits, inputBits},
                           {XIAllDevices, sizeof hierarchyBits, hierarchyBits}};
    if (!display->checked([&] { XISelectEvents(display->raw(), display->root(), masks, 2); })) return false;

    display_ = std::move(display);
    // Whatever may move the focus: the window manager's active window, the focus falling back
    // to the root, a top-level window going away.
    activeWindowAtom_ = XInternAtom(display_->raw(), "_NET_ACTIVE_WINDOW", False);
    XSelectInput(display_->raw(), display_->root(), PropertyChangeMask | SubstructureNotifyMask | FocusChangeMask);
    pendingLooks_.clear();
    lastLook_ = 0;
    watchingPointer_ = false;
    // Layout changes (setxkbmap, a layout switch of the desktop) move keys between modifiers.
    int opcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (XkbQueryExtension(display_->raw(), &opcode, &xkbEventBase_, &xkbError, &xkbMajor, &xkbMinor)) {
        unsigned which = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(display_->raw(), XkbUseCoreKbd, which, which);
    } else {
        xkbEventBase_ = -1;
    }
    readKeyboardLayout();
    readDevices();
    ownKeys_.clear();
    hook_ = X11EventLoopHook::create(ConnectionNumber(display_->raw()), [this] { processPendingEvents(); });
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
    rightAlt_ = rightAlt ? rightAlt : evdevRightAlt;
    keys_.insert(rightAlt_);
    keys_.insert(rightControl ? rightControl : evdevRightControl);

    // Right Alt is AltGr in a group (a layout of the keyboard) whose first level shifts to the
    // third: it then types characters together with other keys.
    rightAltGroups_ = 0;
    altGrGroups_.reset();
    if (XkbDescPtr keyboard = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
        if (rightAlt_ >= keyboard->min_key_code && rightAlt_ <= keyboard->max_key_code) {
            rightAltGroups_ = std::min<int>(XkbKeyNumGroups(keyboard, rightAlt_), int(altGrGroups_.size()));
            for (int group = 0; group < rightAltGroups_; ++group) {
                KeySym symbol = XkbKeySymEntry(keyboard, rightAlt_, 0, group);
                altGrGroups_.set(static_cast<std::size_t>(group), symbol == XK_ISO_Level3_Shift || symbol == XK_Mode_switch);
            }
        }
        XkbFreeKeyboard(keyboard, 0, True);
    }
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

void KeyListener::readDevices() {
    Display* dpy = display_->raw();
    xtestDevices_.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &count);
    for (int i = 0; i < count; ++i)
        if (devices[i].use == XISlaveKeyboard && display_->isXTestDevice(devices[i].deviceid, devices[i].name))
            xtestDevices_.insert(devices[i].deviceid);
    if (devices) XIFreeDeviceInfo(devices);
}

KeyListener::Key KeyListener::pressedKey(unsigned code) {
    if (code != rightAlt_) return Key::rightControl;
    if (altGrGroups_.none()) return Key::rightAlt;
    // The group in use now: a desktop may switch layouts at any time.
    XkbStateRec state{};
    int group = 0;
    if (XkbGetState(display_->raw(), XkbUseCoreKbd, &state) == Success && rightAltGroups_ > 0)
        group = state.group % rightAltGroups_;  // out-of-range groups wrap, as XKB does by default
    return altGrGroups_.test(static_cast<std::size_t>(group)) ? Key::altGr : Key::rightAlt;
}

void KeyListener::expectOwnKeys(const std::vector<SyntheticKey>& keys) {
    ownKeys_.insert(ownKeys_.end(), keys.begin(), keys.end());
    while (ownKeys_.size() > ownKeysKept) ownKeys_.pop_front();
}

bool KeyListener::isOwnKey(int sourceDevice, unsigned code, bool press) {
    if (!xtestDevices_.contains(sourceDevice)) return false;
    auto own = std::find(ownKeys_.begin(), ownKeys_.end(), SyntheticKey{code, press});
    if (own == ownKeys_.end()) return false;
    ownKeys_.erase(own);
    return true;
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
        if (hook_) hook_->stop();
        running_ = false;
        isDown_ = false;
        escapeHeld_ = false;
    }
    runDeferred();
}

std::optional<unsigned long> KeyListener::focusAtKey() const {
    if (!delivering_ || delivering_->moved) return std::nullopt;
    return delivering_->window;
}

std::shared_ptr<KeyListener::KeyFocus> KeyListener::lookAtFocus() {
    auto look = std::make_shared<KeyFocus>();
    const auto focused = X11Session::focusedWindow(*display_);
    look->window = focused.topLevel;
    look->followsPointer = focused.followsPointer;
    // The look's round trip brought in every event the server sent before its answer: those
    // that came after the key are in the queue now, and any of them that moves the focus makes
    // the look say more than the moment of the key.
    if (const int queued = XQLength(display_->raw()); queued > 0) pendingLooks_.push_back({look, lastLook_, queued});
    lastLook_ = look->window;
    return look;
}

bool KeyListener::movesFocusFrom(const XEvent& event, unsigned long window) const {
    switch (event.type) {
        case FocusIn:
        case FocusOut:
            // The focus fell back to the root, or left it; a keyboard grab starting or ending
            // (an Escape held for a recording, a menu) moves nothing.
            return event.xfocus.mode == NotifyNormal || event.xfocus.mode == NotifyWhileGrabbed;
        case PropertyNotify:
            return event.xproperty.atom == activeWindowAtom_;  // the window manager activated another
        case UnmapNotify:
            // The window that had the focus went away (a tooltip or a menu closing does not count).
            return window != 0 && event.xunmap.window == window;
        case DestroyNotify:
            return window != 0 && event.xdestroywindow.window == window;
        default:
            return false;
    }
}

void KeyListener::handle(XEvent& event) {
    Display* dpy = display_->raw();
    if (!pendingLooks_.empty()) {
        const bool pointerMoved = event.type == GenericEvent && event.xcookie.extension == xiOpcode_ &&
                                  event.xcookie.evtype == XI_RawMotion;
        for (auto& pending : pendingLooks_) {
            --pending.eventsBefore;
            if (movesFocusFrom(event, pending.before) || (pointerMoved && pending.look->followsPointer))
                pending.look->moved = true;
        }
        std::erase_if(pendingLooks_, [](const PendingLook& pending) { return pending.eventsBefore <= 0; });
    }
    if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_) {
        if (XGetEventData(dpy, &event.xcookie)) {
            int type = event.xcookie.evtype;
            if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
                auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
                bool press = type == XI_RawKeyPress;
                auto code = static_cast<unsigned>(raw->detail);
                // The paste's own Ctrl+V is not the user's: it must not end a recording.
                if (!isOwnKey(raw->sourceid, code, press)) handleRawKey(press, code, (raw->flags & XIKeyRepeat) != 0);
            } else if (type == XI_RawButtonPress) {
                handleRawButton();
            } else if (type == XI_HierarchyChanged) {
                readDevices();
            }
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
        deferKey(press, press ? pressedKey(code) : Key::rightControl);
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

void KeyListener::handleRawButton() {
    // Control-click, Alt-drag, Ctrl+scroll: a shortcut of the mouse, not a dictation.
    keyWentDown();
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
    post([this, callback] {
        if (auto& function = this->*callback) function();
    });
}

void KeyListener::watchPointer(bool watch) {
    if (watch == watchingPointer_ || !display_ || !display_->alive()) return;
    unsigned char inputBits[XIMaskLen(XI_LASTEVENT)] = {};
    setRawInputBits(inputBits, watch);
    XIEventMask mask{XIAllMasterDevices, sizeof inputBits, inputBits};
    XISelectEvents(display_->raw(), display_->root(), &mask, 1);
    XFlush(display_->raw());
    watchingPointer_ = watch;
}

void KeyListener::deferKey(bool press, Key key) {
    auto look = lookAtFocus();
    // Only while the key is down, and only where the pointer decides: motion is plentiful.
    watchPointer(press && look->followsPointer);
    post([this, press, key, focus = std::move(look)] {
        delivering_ = focus.get();
        if (press && onPress) onPress(key);
        if (!press && onRelease) onRelease();
        delivering_ = nullptr;
    });
}

void KeyListener::post(std::function<void()> work) {
    std::weak_ptr<int> alive = lifetime_;
    auto run = [alive, work = std::move(work)] {
        if (!alive.expired()) work();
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
