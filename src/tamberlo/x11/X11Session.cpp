/*
 * Asks an X server about the session in one-off queries: which extensions it has, whether the
 * keyboard is held, which window has the focus and which program is active. The queries that take
 * a display name open a connection and let it close on return, so no state is kept between calls;
 * those that take an X11Display use the caller's connection. Window lookups run inside checked(),
 * as a window can vanish between two requests.
 */
#include "tamberlo/x11/X11Session.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "tamberlo/x11/X11Display.hpp"

#include <cstring>

namespace tamberlo {

// Reports the first thing missing, in the order display, XTest, XInput, so a server without both
// extensions yields noXTest.
X11Session::Readiness X11Session::check(const std::string& displayName) {
    auto display = X11Display::open(displayName);
    if (!display) return Readiness::noDisplay;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display->raw(), &event, &error, &major, &minor)) return Readiness::noXTest;
    int opcode = 0;
    if (!XQueryExtension(display->raw(), "XInputExtension", &opcode, &event, &error)) return Readiness::noXInput2;
    // The numbers go in as the version this client supports and come back as the server's answer:
    // 2.2 and 3.0 pass, 2.1 gives noXInput2.
    major = 2;
    minor = 2;
    if (XIQueryVersion(display->raw(), &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
        return Readiness::noXInput2;
    return Readiness::ready;
}

std::string X11Session::description(Readiness readiness) {
    switch (readiness) {
        case Readiness::ready:
            return "Tamberlo kan läsa kortkommandot och klistra in text.";
        case Readiness::noDisplay:
            return "Ingen X11-skärm hittades. Kortkommandot och inklistringen kräver en X11-session "
                   "(eller XWayland).";
        case Readiness::noXTest:
            return "X-servern saknar tillägget XTest, så texten kan inte klistras in av sig själv.";
        case Readiness::noXInput2:
            return "X-servern saknar XInput 2.2, så kortkommandot kan inte läsas i alla program.";
    }
    return {};
}

std::string X11Session::noDisplayLine(const std::optional<std::string>& display) {
    const std::string value = display && !display->empty() ? "DISPLAY=" + *display : "DISPLAY är inte satt";
    return "Tamberlo behöver en X11-session, men ingen X-skärm kunde öppnas (" + value + ").";
}

bool X11Session::keyboardGrabbedElsewhere(const std::string& displayName) {
    auto display = X11Display::open(displayName);
    if (!display) return false;
    // A grab of our own succeeds unless someone else holds the keyboard; it is released at
    // once, before any key can reach us.
    int result = XGrabKeyboard(display->raw(), display->root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) {
        XUngrabKeyboard(display->raw(), CurrentTime);
        // The ungrab is only queued until now; the sync sends it and waits, so the keyboard is
        // free again before the caller gets its answer.
        XSync(display->raw(), False);
        return false;
    }
    // Other refusals, such as GrabNotViewable, say nothing about another holder and count as not
    // grabbed.
    return result == AlreadyGrabbed || result == GrabFrozen;
}

namespace {

// The property as bytes (format 8) or as longs (format 32); nullopt when it is missing.
std::optional<std::string> readProperty(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so at most 4096 * 4 = 16384 bytes are read and a longer value
    // is cut short.
    if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format, &count, &after,
                           &data) != Success || !data)
        return std::nullopt;
    std::optional<std::string> value;
    if (actualType == type && format == 8) value = std::string(reinterpret_cast<const char*>(data), count);
    if (actualType == type && format == 32 && count > 0) {
        // Xlib hands format 32 items over as longs, 8 bytes each where long is 64 bits wide, and
        // only the first is kept.
        const auto first = *reinterpret_cast<const unsigned long*>(data);
        value = std::string(reinterpret_cast<const char*>(&first), sizeof first);
    }
    XFree(data);
    return value;
}

}  // namespace

std::optional<X11Session::FocusedWindow> X11Session::focusedWindow(const std::string& displayName) {
    auto connection = X11Display::open(displayName);
    if (!connection) return std::nullopt;
    return focusedWindow(*connection);
}

// Finds the focus window, then climbs towards the root. With a focus window inside a program's
// window inside a frame, topLevel takes these three in turn and ends as the frame.
X11Session::FocusedWindow X11Session::focusedWindow(X11Display& connection) {
    Display* display = connection.raw();
    FocusedWindow focused;
    // A window that goes away while it is looked at ends the walk; what was found stands.
    connection.checked([&] {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        if (focus == PointerRoot) {
            // The focus follows the pointer: keys go to the deepest window under it.
            focused.followsPointer = true;
            focus = connection.root();
            // Each pass goes one level down, to the child that contains the pointer. Over the bare
            // root there is no child, so focus stays the root and topLevel 0.
            for (;;) {
                Window root = None, child = None;
                int rootX = 0, rootY = 0, x = 0, y = 0;
                unsigned mask = 0;
                if (!XQueryPointer(display, focus, &root, &child, &rootX, &rootY, &x, &y, &mask) || child == None)
                    break;
                focus = child;
            }
        }
        // Set before the climb, so that the focus window itself is still reported if the first
        // XQueryTree fails.
        focused.topLevel = focus == connection.root() ? None : focus;
        if (focus == None || focus == connection.root()) return;
        for (Window window = focus; window != None && window != connection.root();) {
            // Stops asking once a window has given either string, so the nearest one wins over its
            // ancestors.
            if (focused.className.empty() && focused.instanceName.empty()) {
                XClassHint hint{};
                if (XGetClassHint(display, window, &hint)) {
                    if (hint.res_name) focused.instanceName = hint.res_name;
                    if (hint.res_class) focused.className = hint.res_class;
                    if (hint.res_name) XFree(hint.res_name);
                    if (hint.res_class) XFree(hint.res_class);
                }
            }
            Window root = None, parent = None, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
            if (children) XFree(children);
            focused.topLevel = window;
            window = parent;
        }
    });
    return focused;
}

bool X11Session::windowExists(X11Display& connection, unsigned long window) {
    XWindowAttributes attributes{};
    bool found = false;
    // A missing id raises a protocol error, which checked() turns into false; on a dead connection
    // the request is not run and found stays false.
    const bool clean = connection.checked([&] { found = XGetWindowAttributes(connection.raw(), window, &attributes) != 0; });
    return clean && found;
}

std::optional<std::string> X11Session::activeApplicationName(const std::string& displayName) {
    auto connection = X11Display::open(displayName);
    if (!connection) return std::nullopt;
    Display* display = connection->raw();
    std::optional<std::string> name;
    connection->checked([&] {
        const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        const auto windowBytes = readProperty(display, connection->root(), active, XA_WINDOW);
        // The format 32 branch returns exactly one long; bytes of another length or a missing
        // property end the search with no name.
        if (!windowBytes || windowBytes->size() != sizeof(unsigned long)) return;
        unsigned long window = 0;
        std::memcpy(&window, windowBytes->data(), sizeof window);
        if (window == 0) return;
        XClassHint hint{};
        if (XGetClassHint(display, window, &hint)) {
            if (hint.res_class && *hint.res_class) name = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        if (name) return;
        const Atom title = XInternAtom(display, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        // The title is asked for as UTF8_STRING; with another type readProperty gives nullopt and
        // name stays unset.
        if (auto text = readProperty(display, window, title, utf8); text && !text->empty()) name = *text;
    });
    return name;
}

}  // namespace tamberlo
