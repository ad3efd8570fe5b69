/*
 * Injects key, button and motion events through XTest, either as the server's own devices or as
 * the XTest device. The constructor settles the choice: with Source::keyboard it opens a slave
 * keyboard and pointer, otherwise both device pointers stay null, and the send functions branch on
 * that. Physical key names are resolved to key codes at each press, so callers never handle codes.
 * Sending only flushes; sync() is the separate step that waits for the server.
 */
#include "support/XTestKeyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <stdexcept>

#include "support/ChildProcess.hpp"

namespace testsupport {

namespace {

// XTest devices are recognised by a property the server puts on them. The atom is looked up
// without being created: if it does not exist, no device can carry it.
bool isXTestDevice(Display* display, int device) {
    Atom marker = XInternAtom(display, "XTEST Device", True);
    if (marker == None) return false;
    int count = 0;
    Atom* properties = XIListProperties(display, device, &count);
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || properties[i] == marker;
    if (properties) XFree(properties);
    return found;
}

// The first device of `use` (a slave keyboard or pointer) that is not an XTest device.
XDevice* openServerDevice(Display* display, int use) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    XDevice* opened = nullptr;
    // A device that fails to open leaves the pointer null, so the search goes on to the next
    // match.
    for (int i = 0; i < count && !opened; ++i)
        if (devices[i].use == use && !isXTestDevice(display, devices[i].deviceid))
            opened = XOpenDevice(display, static_cast<XID>(devices[i].deviceid));
    if (devices) XIFreeDeviceInfo(devices);
    return opened;
}

}  // namespace

XTestKeyboard::XTestKeyboard(const std::string& displayName, Source source) : displayName_(displayName) {
    display_ = XOpenDisplay(displayName.c_str());
    if (!display_) throw std::runtime_error("XTestKeyboard: cannot open " + displayName);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        XCloseDisplay(display_);
        throw std::runtime_error("XTestKeyboard: no XTest on " + displayName);
    }
    if (source == Source::keyboard) {
        int opcode = 0;
        if (!XQueryExtension(display_, "XInputExtension", &opcode, &event, &error)) {
            XCloseDisplay(display_);
            throw std::runtime_error("XTestKeyboard: no XInput on " + displayName);
        }
        // In: the XInput version this client supports, 2.2; out: the one the server will use. It
        // is announced before the device queries that depend on it.
        major = 2;
        minor = 2;
        XIQueryVersion(display_, &major, &minor);
        keyboard_ = openServerDevice(display_, XISlaveKeyboard);
        mouse_ = openServerDevice(display_, XISlavePointer);
        // Both devices are required. Whichever did open is closed before the connection, because
        // the destructor does not run after a throw.
        if (!keyboard_ || !mouse_) {
            if (keyboard_) XCloseDevice(display_, keyboard_);
            if (mouse_) XCloseDevice(display_, mouse_);
            XCloseDisplay(display_);
            throw std::runtime_error("XTestKeyboard: the server of " + displayName + " has no keyboard and mouse");
        }
    }
}

XTestKeyboard::~XTestKeyboard() {
    if (keyboard_) XCloseDevice(display_, keyboard_);
    if (mouse_) XCloseDevice(display_, mouse_);
    XCloseDisplay(display_);
}

unsigned XTestKeyboard::keycode(const std::string& keyName) const {
    // Asking for no map components still yields a descriptor with the key code range, which is
    // enough to attach the names to.
    XkbDescPtr keyboard = XkbGetMap(display_, 0, XkbUseCoreKbd);
    unsigned result = 0;
    if (keyboard && XkbGetNames(display_, XkbKeyNamesMask, keyboard) == Success && keyboard->names) {
        // XKB names hold four bytes, padded with zeros and unterminated when full, so the
        // comparison is bounded: "ESC" matches through its padding, "AC01" by all four bytes.
        // Characters of keyName past the fourth are ignored.
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code)
            if (std::strncmp(keyboard->names->keys[code].name, keyName.c_str(), XkbKeyNameLength) == 0) {
                result = static_cast<unsigned>(code);
                break;
            }
    }
    if (keyboard) XkbFreeKeyboard(keyboard, 0, True);
    // Zero can mean "not found" because X key codes start at 8.
    if (result == 0) throw std::runtime_error("XTestKeyboard: no key named " + keyName);
    return result;
}

void XTestKeyboard::press(const std::string& keyName) { sendKey(keycode(keyName), true); }
void XTestKeyboard::release(const std::string& keyName) { sendKey(keycode(keyName), false); }
void XTestKeyboard::pressButton(unsigned button) { sendButton(button, true); }
void XTestKeyboard::releaseButton(unsigned button) { sendButton(button, false); }

void XTestKeyboard::sendKey(unsigned code, bool down) {
    if (keyboard_)
        XTestFakeDeviceKeyEvent(display_, keyboard_, code, down ? True : False, nullptr, 0, CurrentTime);
    else
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XFlush(display_);
}

void XTestKeyboard::sendButton(unsigned button, bool down) {
    if (mouse_)
        XTestFakeDeviceButtonEvent(display_, mouse_, button, down ? True : False, nullptr, 0, CurrentTime);
    else
        XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
    XFlush(display_);
}

// Goes through the XTest pointer whatever the source; -1 keeps the pointer's current screen.
void XTestKeyboard::movePointer(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
}

void XTestKeyboard::sync() { XSync(display_, False); }

void XTestKeyboard::awaitLaterServerTime() {
    // The server stamps the notice of a property change with its clock.
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    const Window window = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent,
                                        InputOnly, CopyFromParent, CWEventMask, &attributes);
    const Atom property = XInternAtom(display_, "TEST_SERVER_TIME", False);
    // Appending zero bytes leaves the property as it is but still produces a PropertyNotify.
    // XWindowEvent flushes the request and blocks until that notice arrives, so each call is one
    // round trip.
    auto now = [&] {
        XChangeProperty(display_, window, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        XWindowEvent(display_, window, PropertyChangeMask, &event);
        return event.xproperty.time;
    };
    const Time start = now();
    // If start is 5000, the loop repeats while notices still say 5000 and ends at the first other
    // value, such as 5001. Testing for inequality also copes with the server's clock wrapping
    // round.
    while (now() == start) {
    }
    XDestroyWindow(display_, window);
    XSync(display_, False);
}

void XTestKeyboard::setLayout(const std::string& layout) {
    ChildProcess setxkbmap({.arguments = {"setxkbmap", "-display", displayName_, layout}, .captureOutput = false});
    if (setxkbmap.wait(std::chrono::milliseconds(10000)) != 0) throw std::runtime_error("XTestKeyboard: setxkbmap " + layout + " failed");
    // Our own view of the keyboard map follows the server's.
    XEvent event;
    // Brings the server's mapping notices into the queue. Xlib caches the keyboard map, so without
    // the refresh keysymName() could still answer for the old layout. The loop drains every
    // notice, as one change may send several.
    XSync(display_, False);
    while (XCheckTypedEvent(display_, MappingNotify, &event)) XRefreshKeyboardMapping(&event.xmapping);
}

std::string XTestKeyboard::keysymName(const std::string& keyName) const {
    // Group 0, level 0 is the unshifted symbol of the first layout: "AC01" gives "a" under "us". A
    // key without a symbol yields an empty string, while an unknown key name throws in keycode().
    KeySym keysym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode(keyName)), 0, 0);
    const char* name = XKeysymToString(keysym);
    return name ? name : "";
}

}  // namespace testsupport
