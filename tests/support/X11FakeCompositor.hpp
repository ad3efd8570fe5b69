#pragma once
// A compositing manager as other programs see it: the owner of the selection "_NET_WM_CM_S0"
// for as long as the object lives (it composites nothing). Not thread safe.

#include <X11/Xlib.h>

#include <stdexcept>
#include <string>

namespace testsupport {

class X11FakeCompositor {
public:
    explicit X11FakeCompositor(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
        if (!display_) throw std::runtime_error("X11FakeCompositor: cannot open " + displayName);
        Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False), window, CurrentTime);
        XSync(display_, False);
    }
    // Quitting gives the selection up with the connection.
    ~X11FakeCompositor() { XCloseDisplay(display_); }
    X11FakeCompositor(const X11FakeCompositor&) = delete;
    X11FakeCompositor& operator=(const X11FakeCompositor&) = delete;

private:
    Display* display_;
};

}  // namespace testsupport
