#pragma once
// Real key presses for tests: synthetic keys sent through XTest on a connection of the
// test's own, so that every X client of the display sees them as it would a keyboard.
// Keys are named by their physical XKB names ("RALT", "LCTL", "ESC", "AC01"), which do
// not depend on the layout. Not thread safe.

#include <X11/Xlib.h>

#include <string>

namespace testsupport {

class XTestKeyboard {
public:
    // Throws std::runtime_error when the display cannot be opened or lacks XTest.
    explicit XTestKeyboard(const std::string& displayName);
    ~XTestKeyboard();
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    unsigned keycode(const std::string& keyName) const;  // throws when unknown

    void press(const std::string& keyName);
    void release(const std::string& keyName);
    void tap(const std::string& keyName) { press(keyName); release(keyName); }

    // Returns once the server has processed every key sent so far.
    void sync();

    // Switches the server's keyboard layout (setxkbmap), e.g. "se" or "us"; returns once the
    // server uses it. Throws when setxkbmap fails.
    void setLayout(const std::string& layout);

    // The name of the first keysym of the key in the current layout ("ISO_Level3_Shift").
    std::string keysymName(const std::string& keyName) const;

    Display* display() const { return display_; }
    const std::string& displayName() const { return displayName_; }

private:
    Display* display_ = nullptr;
    std::string displayName_;
};

}  // namespace testsupport
