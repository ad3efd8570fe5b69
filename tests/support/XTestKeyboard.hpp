#pragma once
// Real key presses and mouse clicks for tests, sent through XTest on a connection of the
// test's own, so that every X client of the display sees them as it would a keyboard.
//
// By default the input comes from the server's own keyboard and mouse (Xvfb's), as a user's
// hands would: a program that sends synthetic keys itself goes through the XTest device, and
// the two can be told apart. Source::xtest sends through the XTest device instead, as another
// program that types for the user does (an on-screen keyboard, a remote desktop).
// Keys are named by their physical XKB names ("RALT", "LCTL", "ESC", "AC01"), which do not
// depend on the layout. Not thread safe.

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>

#include <string>

namespace testsupport {

class XTestKeyboard {
public:
    enum class Source { keyboard, xtest };

    // Throws std::runtime_error when the display cannot be opened or lacks XTest.
    explicit XTestKeyboard(const std::string& displayName, Source source = Source::keyboard);
    ~XTestKeyboard();
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    unsigned keycode(const std::string& keyName) const;  // throws when unknown

    void press(const std::string& keyName);
    void release(const std::string& keyName);
    void tap(const std::string& keyName) { press(keyName); release(keyName); }

    // Mouse buttons (1 left, 2 middle, 3 right), where the pointer is.
    void pressButton(unsigned button);
    void releaseButton(unsigned button);
    void click(unsigned button) { pressButton(button); releaseButton(button); }
    // Moves the pointer to (x, y) on the screen.
    void movePointer(int x, int y);

    // Returns once the server has processed every key sent so far.
    void sync();

    // Returns once the server's clock has moved on from the moment of the call, so that whatever
    // happens afterwards is stamped later than every key sent so far (the server counts whole
    // milliseconds, and a test does in one what a user does in seconds).
    void awaitLaterServerTime();

    // Switches the server's keyboard layout (setxkbmap), e.g. "se" or "us"; returns once the
    // server uses it. Throws when setxkbmap fails.
    void setLayout(const std::string& layout);

    // The name of the first keysym of the key in the current layout ("ISO_Level3_Shift").
    std::string keysymName(const std::string& keyName) const;

    Display* display() const { return display_; }
    const std::string& displayName() const { return displayName_; }

private:
    void sendKey(unsigned code, bool down);
    void sendButton(unsigned button, bool down);

    Display* display_ = nullptr;
    std::string displayName_;
    // The server's own devices; null when input goes through the XTest device.
    XDevice* keyboard_ = nullptr;
    XDevice* mouse_ = nullptr;
};

}  // namespace testsupport
