#pragma once
// A plain X window of another client that holds the keyboard focus and records the key presses
// it receives: a stand-in for another program's window (an xterm, an editor) in the tests of
// keys and paste. Not managed by a window manager, so that no shortcut or focus rule of one gets
// in the way. Not thread safe.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class X11FocusedWindow {
public:
    // Maps the window with this WM_CLASS and gives it the keyboard focus. Throws
    // std::runtime_error when the display cannot be opened or the window does not appear.
    explicit X11FocusedWindow(const std::string& displayName, const std::string& instanceName = "testwindow",
                              const std::string& className = "TestWindow");
    ~X11FocusedWindow();
    X11FocusedWindow(const X11FocusedWindow&) = delete;
    X11FocusedWindow& operator=(const X11FocusedWindow&) = delete;

    Window id() const { return window_; }

    // The key codes of every key press received so far, in order (after a round trip, so that
    // everything the server delivered before now is counted).
    const std::vector<unsigned>& keyPresses();
    int pressesOf(unsigned keycode);

    // Closes the window now; the focus goes back to where the server puts it.
    void close();

    // Fetches the clipboard's UTF-8 text as the window's program does when it pastes: asked
    // for by this window, on its own connection, while this thread serves its Qt event loop
    // (the clipboard's owner may be on it). nullopt when nobody answers within 5 s.
    std::optional<std::string> pasteClipboard();

private:
    Display* display_;
    Window window_ = 0;
    std::vector<unsigned> presses_;
};

}  // namespace testsupport
