/*
 * Creates a mapped, focused window on a private X connection and reads back the events the server
 * sends to it. Waits pick one event type at a time out of Xlib's queue, so key presses that arrive
 * during a paste stay queued for the next count. Recorded presses accumulate in a member that
 * outlives the window. A paste lends the connection to a helper thread, which is joined before the
 * caller uses the connection again.
 */
#include "support/X11FocusedWindow.hpp"

#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <thread>

#include "support/QtEventLoop.hpp"

namespace testsupport {

X11FocusedWindow::X11FocusedWindow(const std::string& displayName, const std::string& instanceName,
                                   const std::string& className)
    : display_(XOpenDisplay(displayName.c_str())) {
    if (!display_) throw std::runtime_error("X11FocusedWindow: cannot open " + displayName);
    XSetWindowAttributes attributes{};
    // Keeps a window manager from intercepting the map request. StructureNotifyMask must be
    // selected before mapping, or the MapNotify awaited below would not be delivered.
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    std::string instance = instanceName, name = className;
    XClassHint hint{instance.data(), name.data()};
    XSetClassHint(display_, window_, &hint);
    XMapWindow(display_, window_);
    XEvent event;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool mapped = false;
    // The check flushes pending requests and reads what has arrived; only when it finds nothing
    // does poll() sleep, for at most 100 ms, so that the deadline is tested again.
    while (!mapped && std::chrono::steady_clock::now() < deadline) {
        if (XCheckTypedWindowEvent(display_, window_, MapNotify, &event)) {
            mapped = true;
            break;
        }
        pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
        poll(&descriptor, 1, 100);
    }
    if (!mapped) {
        // The destructor does not run when a constructor throws, so the connection is closed here.
        XCloseDisplay(display_);
        throw std::runtime_error("X11FocusedWindow: the window did not appear");
    }
    // The server rejects focus for a window that is not viewable, hence the wait above.
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
}

X11FocusedWindow::~X11FocusedWindow() { XCloseDisplay(display_); }

const std::vector<unsigned>& X11FocusedWindow::keyPresses() {
    if (!window_) return presses_;
    XSync(display_, False);
    XEvent event;
    while (XCheckTypedWindowEvent(display_, window_, KeyPress, &event)) presses_.push_back(event.xkey.keycode);
    return presses_;
}

int X11FocusedWindow::pressesOf(unsigned keycode) {
    const auto& presses = keyPresses();
    return static_cast<int>(std::count(presses.begin(), presses.end(), keycode));
}

std::optional<std::string> X11FocusedWindow::pasteClipboard() {
    if (!window_) return std::nullopt;
    std::optional<std::string> text;
    std::atomic<bool> finished = false;
    // Only the fetching thread uses the connection until it is done.
    std::thread fetcher([&] {
        const Atom property = XInternAtom(display_, "TEST_PASTE", False);
        XConvertSelection(display_, XInternAtom(display_, "CLIPBOARD", False),
                          XInternAtom(display_, "UTF8_STRING", False), property, window_, CurrentTime);
        XFlush(display_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        XEvent event;
        bool answered = false;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            if (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event)) {
                answered = true;
                break;
            }
            pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
            poll(&descriptor, 1, 20);
        }
        // None means that the owner refused the conversion or that there is no owner; the result
        // then stays nullopt.
        if (answered && event.xselection.property != None) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // The length counts 32-bit units, so dividing by 4 keeps the byte count within a long.
            // True deletes the property once it is read completely.
            if (XGetWindowProperty(display_, window_, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                                   &format, &count, &after, &data) == Success &&
                data) {
                text = std::string(reinterpret_cast<char*>(data), count);
                XFree(data);
            }
        }
        // Set before the wake-up, so that the woken loop finds its condition true.
        finished = true;
        wakeEventLoop();
    });
    spinUntil([&] { return finished.load(); }, std::chrono::seconds(10));
    // The thread refers to locals of this function, so it must end before they do, even if the
    // spin timed out.
    fetcher.join();
    return text;
}

void X11FocusedWindow::close() {
    if (!window_) return;
    // Collects presses still queued, since keyPresses() only returns the stored ones once window_
    // is 0.
    keyPresses();
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
}

}  // namespace testsupport
