#pragma once
// The global push-to-talk keys.
//
// KeyListener watches the keyboard of the whole X11 session, whatever window has the focus,
// and turns it into four signals for the dictation controller: a dictation key went down,
// it went up, another key went down while it was held (a chord), and Escape went down. The
// dictation keys are the right Alt key (AltGr, ISO_Level3_Shift, on many layouts) and the
// right Control key, found by their physical position, so the layout does not matter; the
// left-hand modifiers never start a dictation. Where the layout makes right Alt AltGr (it
// types @, { or € with other keys), its press says so, so that the controller can keep quiet
// until it is clear that no character is being typed.
//
// Only the user's input counts: a mouse button pressed while a dictation key is held is a
// chord as a key is, and the keys this program sends itself (expectOwnKeys) are passed over
// when they come back from an XTest device. Other programs' synthetic keys (an on-screen
// keyboard, a remote desktop) count as the user's.
//
// It reads XInput 2 raw key events on a connection of its own. Raw events can be watched
// but not swallowed, so every key reaches the focused program, except Escape while the
// controller holds it (setEscapeHeld, around a recording): then the listener also grabs the
// key (alone or with a dictation key's modifier), the server holds each press until
// onEscape has answered, and the Escape is kept when the answer is true, handed on
// unchanged otherwise. A combination that another program grabbed first (a window
// manager's Alt+Escape) goes there; onEscape is still asked. Autorepeats never consult
// onEscape and never repeat onPress; like any key going down while a dictation key is
// held, they count as chords.
//
// When a dictation key goes down or up, the listener notes which window has the keyboard
// focus, so that the text goes where the user was when the key moved, however late the
// program gets to it; when the session's events show the focus moving between the key and
// that look (a window closing, another activated), the focus at the key counts as unknown.
//
// Threading: everything happens on the thread that calls start(), which must run a Qt
// event loop when one exists (the connection is watched with a socket notifier there).
// onEscape is called synchronously while the key is handled, so it must be quick; the other
// three callbacks are queued to that event loop and run after the key has been handled, in
// order. Without a Qt application they run at the end of processPendingEvents().

#include <bitset>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamberlo/x11/SyntheticKey.hpp"

union _XEvent;

namespace tamberlo {

class X11Display;
class X11EventLoopHook;

class KeyListener {
public:
    // The listener of the session's display, created on first use; it lives until the
    // process ends.
    static KeyListener& shared();

    // A listener of the named display (empty: the session's display). Installs nothing
    // until start().
    explicit KeyListener(std::string displayName = {});
    ~KeyListener();
    KeyListener(const KeyListener&) = delete;
    KeyListener& operator=(const KeyListener&) = delete;

    // The dictation key that went down; right Alt as AltGr when the layout's current group
    // makes it AltGr.
    enum class Key { rightControl, rightAlt, altGr };

    // Assigned by the controller at any time; each is looked up when it is about to run.
    std::function<void(Key key)> onPress;
    std::function<void()> onRelease;
    std::function<void()> onChord;
    std::function<bool()> onEscape;  // true: the Escape was used and must not reach others

    // Connects and starts listening, once. True when the listener runs (or already ran);
    // false when there is no display or its server lacks XInput 2.2. The caller retries.
    bool start();

    bool isRunning() const { return running_; }

    // A dictation key is held, as far as the listener knows.
    bool isDown() const { return isDown_; }

    // While held, Escape is taken from the other programs and given to onEscape first; an
    // Escape that onEscape does not use is handed on to the focused window. Call with true
    // when a recording starts and false when it ends. Ignored while not running.
    void setEscapeHeld(bool held);
    bool isEscapeHeld() const { return escapeHeld_; }

    // Handles every event the connection has received. With `roundTrip` it first waits until
    // the server has sent everything caused by requests made before the call (including
    // other programs' synthetic keys that the server has already processed).
    void processPendingEvents(bool roundTrip = false);

    // The key codes of the dictation keys (right Alt, right Control) on this server; empty
    // until started.
    const std::set<unsigned>& keys() const { return keys_; }

    // Keys this program is about to send through XTest, in order: when they arrive from an
    // XTest device they are passed over. Call before sending them.
    void expectOwnKeys(const std::vector<SyntheticKey>& keys);

    // Whether onPress or onRelease is running now.
    bool deliveringKey() const { return delivering_ != nullptr; }
    // While onPress or onRelease runs: the top-level window that had the keyboard focus when
    // that key went down or up (as X11Session::FocusedWindow::topLevel gives it), or nullopt
    // when the focus moved right then and cannot be told. nullopt outside those callbacks.
    std::optional<unsigned long> focusAtKey() const;

private:
    // The focus as a dictation key event found it.
    struct KeyFocus {
        unsigned long window = 0;
        bool moved = false;
        bool followsPointer = false;  // the window is the one under the pointer (PointerRoot)
    };

    void readKeyboardLayout();
    std::shared_ptr<KeyFocus> lookAtFocus();
    // Pointer motion is reported while a dictation key is down with the focus following the
    // pointer: motion between the key and the look at the focus makes the look unsure.
    void watchPointer(bool watch);
    // Whether `event` moves the focus away from `window`, a top-level that had it.
    bool movesFocusFrom(const _XEvent& event, unsigned long window) const;
    void readDevices();
    Key pressedKey(unsigned code);
    bool isOwnKey(int sourceDevice, unsigned code, bool press);
    void handle(_XEvent& event);
    void handleRawKey(bool press, unsigned code, bool flaggedRepeat);
    void handleRawButton();
    void handleGrabbedEscape(bool press);
    void consultEscape();
    void keyWentDown();
    void defer(std::function<void()> KeyListener::*callback);
    void deferKey(bool press, Key key);
    void post(std::function<void()> run);
    void grabEscape(bool grab);
    void runDeferred();

    std::string displayName_;
    std::unique_ptr<X11Display> display_;
    std::unique_ptr<X11EventLoopHook> hook_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    std::vector<std::function<void()>> deferred_;

    int xiOpcode_ = 0;
    int xkbEventBase_ = -1;
    unsigned escapeCode_ = 0;
    unsigned rightAlt_ = 0;
    std::set<unsigned> keys_;
    int rightAltGroups_ = 0;          // XKB groups (layouts) the right Alt key has
    std::bitset<4> altGrGroups_;      // those in which it is AltGr
    std::set<int> xtestDevices_;      // XInput devices that carry XTest's synthetic input
    std::deque<SyntheticKey> ownKeys_;
    std::bitset<256> modifierKeys_;
    std::set<unsigned> dictationModifiers_;  // modifier masks the dictation keys may set
    std::vector<unsigned> grabbedModifiers_;
    std::bitset<256> keysDown_;

    bool running_ = false;
    bool isDown_ = false;
    bool escapeHeld_ = false;
    bool escapeGrabActive_ = false;  // the grab delivered a press whose release is outstanding
    bool escapeConsulted_ = false;   // onEscape has answered for the Escape that is down
    bool escapeAnswer_ = false;

    unsigned long activeWindowAtom_ = 0;
    // Looks at the focus with the window the look before found and the number of events that
    // came before them still to be handled.
    struct PendingLook {
        std::shared_ptr<KeyFocus> look;
        unsigned long before = 0;
        int eventsBefore = 0;
    };
    std::vector<PendingLook> pendingLooks_;
    bool watchingPointer_ = false;
    unsigned long lastLook_ = 0;
    const KeyFocus* delivering_ = nullptr;
};

}  // namespace tamberlo
