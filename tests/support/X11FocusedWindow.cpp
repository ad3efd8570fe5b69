#include "support/X11FocusedWindow.hpp"

#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace testsupport {

X11FocusedWindow::X11FocusedWindow(const std::string& displayName, const std::string& instanceName,
                                   const std::string& className)
    : display_(XOpenDisplay(displayName.c_str())) {
    if (!display_) throw std::runtime_error("X11FocusedWindow: cannot open " + displayName);
    XSetWindowAttributes attributes{};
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
    while (!mapped && std::chrono::steady_clock::now() < deadline) {
        if (XCheckTypedWindowEvent(display_, window_, MapNotify, &event)) {
            mapped = true;
            break;
        }
        pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
        poll(&descriptor, 1, 100);
    }
    if (!mapped) {
        XCloseDisplay(display_);
        throw std::runtime_error("X11FocusedWindow: the window did not appear");
    }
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

void X11FocusedWindow::close() {
    if (!window_) return;
    keyPresses();
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
}

}  // namespace testsupport
