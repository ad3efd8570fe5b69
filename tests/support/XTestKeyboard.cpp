#include "support/XTestKeyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <stdexcept>

#include "support/ChildProcess.hpp"

namespace testsupport {

XTestKeyboard::XTestKeyboard(const std::string& displayName) : displayName_(displayName) {
    display_ = XOpenDisplay(displayName.c_str());
    if (!display_) throw std::runtime_error("XTestKeyboard: cannot open " + displayName);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        XCloseDisplay(display_);
        throw std::runtime_error("XTestKeyboard: no XTest on " + displayName);
    }
}

XTestKeyboard::~XTestKeyboard() { XCloseDisplay(display_); }

unsigned XTestKeyboard::keycode(const std::string& keyName) const {
    XkbDescPtr keyboard = XkbGetMap(display_, 0, XkbUseCoreKbd);
    unsigned result = 0;
    if (keyboard && XkbGetNames(display_, XkbKeyNamesMask, keyboard) == Success && keyboard->names) {
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code)
            if (std::strncmp(keyboard->names->keys[code].name, keyName.c_str(), XkbKeyNameLength) == 0) {
                result = static_cast<unsigned>(code);
                break;
            }
    }
    if (keyboard) XkbFreeKeyboard(keyboard, 0, True);
    if (result == 0) throw std::runtime_error("XTestKeyboard: no key named " + keyName);
    return result;
}

void XTestKeyboard::press(const std::string& keyName) {
    XTestFakeKeyEvent(display_, keycode(keyName), True, CurrentTime);
    XFlush(display_);
}

void XTestKeyboard::release(const std::string& keyName) {
    XTestFakeKeyEvent(display_, keycode(keyName), False, CurrentTime);
    XFlush(display_);
}

void XTestKeyboard::sync() { XSync(display_, False); }

void XTestKeyboard::setLayout(const std::string& layout) {
    ChildProcess setxkbmap({.arguments = {"setxkbmap", "-display", displayName_, layout}, .captureOutput = false});
    if (setxkbmap.wait(std::chrono::milliseconds(10000)) != 0) throw std::runtime_error("XTestKeyboard: setxkbmap " + layout + " failed");
    // Our own view of the keyboard map follows the server's.
    XEvent event;
    XSync(display_, False);
    while (XCheckTypedEvent(display_, MappingNotify, &event)) XRefreshKeyboardMapping(&event.xmapping);
}

std::string XTestKeyboard::keysymName(const std::string& keyName) const {
    KeySym keysym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode(keyName)), 0, 0);
    const char* name = XKeysymToString(keysym);
    return name ? name : "";
}

}  // namespace testsupport
