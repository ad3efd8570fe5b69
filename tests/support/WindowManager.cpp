/*
 * Starts openbox on the given display and blocks until it has announced itself through a root
 * window property, using a short-lived X connection of its own to watch for that.
 */
#include "support/WindowManager.hpp"

#include <X11/Xlib.h>
#include <poll.h>

#include <stdexcept>

namespace testsupport {

WindowManager::WindowManager(const std::string& displayName, std::chrono::milliseconds timeout) {
    if (!programAvailable("openbox")) throw std::runtime_error("WindowManager: openbox is not installed");
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) throw std::runtime_error("WindowManager: cannot open " + displayName);
    Window root = DefaultRootWindow(display);
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    // Selected before openbox starts, and synced so that the server has the request by then;
    // otherwise a quick announcement could be missed.
    XSelectInput(display, root, PropertyChangeMask);
    XSync(display, False);

    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .arguments = {"openbox", "--sm-disable"}, .environment = {{"DISPLAY", displayName}}, .captureOutput = false});

    // The manager sets the property on the root window once it manages the screen.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool announced = false;
    while (!announced) {
        // Xlib may already hold events in its own queue, where poll can't see them, so the queue
        // is emptied before each wait.
        while (!announced && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            announced = event.type == PropertyNotify && event.xproperty.atom == check;
        }
        // Rounds down, so less than one millisecond left counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (announced || left.count() <= 0) break;
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        poll(&descriptor, 1, static_cast<int>(left.count()));
    }
    XCloseDisplay(display);
    if (!announced) {
        process_.reset();
        throw std::runtime_error("WindowManager: openbox did not take the display");
    }
}

}  // namespace testsupport
