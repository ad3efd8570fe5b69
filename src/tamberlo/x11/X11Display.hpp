#pragma once
// One Xlib connection of the program's own, opened by name.
//
// Xlib's default handlers end the process on a protocol error or a lost server; the program
// must survive both, so every connection opened here reports errors to its owner instead:
// checked() tells whether the requests it wraps failed, and a lost server only marks the
// connection dead. An empty display name means the session's display ("DISPLAY").
// A connection is used from one thread at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Xlib's own header defines macros (Status, Bool, None) that break other headers, so it is
// kept out of this one.
struct _XDisplay;

namespace tamberlo {

class X11Display {
public:
    // nullopt-like: a null pointer when there is no display name or no server answers.
    static std::unique_ptr<X11Display> open(const std::string& displayName);

    // The display name that open() would use for `displayName`, or nullopt when none is set.
    static std::optional<std::string> resolveName(const std::string& displayName);

    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    using KeyCode = unsigned char;
    using KeySym = unsigned long;
    using Window = unsigned long;

    _XDisplay* raw() const { return display_; }
    Window root() const;

    // The client (connection) that created `window`, as a number that only windows of the
    // same client share: every id a client creates carries its client's base.
    unsigned long clientOf(Window window) const;

    // False once the connection to the server is lost; every later request is then ignored.
    bool alive() const { return alive_; }

    // Runs `requests`, waits for the server to process them, and reports whether none of
    // them raised a protocol error.
    bool checked(const std::function<void()>& requests);

    // The key code of the physical key with this XKB name ("RALT", "RCTL", "ESC", "AB04"),
    // or 0 when the server does not name its keys.
    KeyCode keycodeForKeyName(const char* name) const;

    // The key code that produces `keysym` in the current keyboard map, or 0.
    KeyCode keycodeForKeysym(KeySym keysym) const;

    // Whether the server offers this extension.
    bool hasExtension(const char* name) const;

    // Whether the XInput device carries XTest's synthetic input rather than a real keyboard's
    // or mouse's. `name` is the device's name, for servers that do not mark such devices.
    bool isXTestDevice(int deviceId, const char* name) const;

private:
    explicit X11Display(_XDisplay* display);
    static void onConnectionLost(_XDisplay* display, void* self);
    friend struct X11ErrorHandler;

    _XDisplay* display_;
    bool alive_ = true;
    bool failed_ = false;
};

}  // namespace tamberlo
