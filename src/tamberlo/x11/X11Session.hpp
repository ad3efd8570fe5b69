#pragma once
// What the program needs from the desktop session to listen for its keys and paste text:
// an X11 display whose server offers XTest (synthetic keys) and XInput 2.2 (key events of
// the whole session). This takes the place of a permission check: without these the
// setup step says why, in the words of description().
//
// check() opens and closes a connection of its own; it may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace tamberlo {

class X11Display;

class X11Session {
public:
    enum class Readiness : int { ready = 0, noDisplay = 1, noXTest = 2, noXInput2 = 3 };

    // An empty display name means the session's display.
    static Readiness check(const std::string& displayName = {});

    static bool isReady(const std::string& displayName = {}) { return check(displayName) == Readiness::ready; }

    // The Swedish sentence the setup step shows for `readiness`.
    static std::string description(Readiness readiness);

    // The one line the program prints when it is started without an X display it can open,
    // naming the value of DISPLAY (`display`, absent or empty when it is not set).
    static std::string noDisplayLine(const std::optional<std::string>& display);

    // Whether another program holds the whole keyboard, as password prompts do while they
    // are open. False when there is no display.
    static bool keyboardGrabbedElsewhere(const std::string& displayName = {});

    // The window that has the keyboard focus: the top-level window that holds it (the window
    // manager's frame, or the program's own window without one), which identifies the window
    // for as long as it is open, and the program's WM_CLASS from the focus window or its
    // nearest ancestor that has one. When the focus follows the pointer (PointerRoot), the
    // window under the pointer is the one that gets the keys, so it is the one told. `topLevel`
    // is 0 when nothing (or the root window) has the focus. nullopt when there is no display.
    struct FocusedWindow {
        unsigned long topLevel = 0;
        std::string instanceName;  // WM_CLASS's first string ("xterm"), empty when unknown
        std::string className;     // its second ("XTerm")
        bool followsPointer = false;  // the focus is PointerRoot: the keys go where the pointer is
    };
    static std::optional<FocusedWindow> focusedWindow(const std::string& displayName = {});
    // The same, asked on a connection the caller holds (one that holds the server, say).
    static FocusedWindow focusedWindow(X11Display& display);

    // Whether `window` exists, asked on a connection the caller holds.
    static bool windowExists(X11Display& display, unsigned long window);

    // The name of the program whose window is active (the window manager's _NET_ACTIVE_WINDOW):
    // the class of its WM_CLASS ("Firefox"), else its title; nullopt when no window is active,
    // it has no name, or there is no display.
    static std::optional<std::string> activeApplicationName(const std::string& displayName = {});
};

}  // namespace tamberlo
