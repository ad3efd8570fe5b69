/*
 * Sets window manager hints on an X11 window through Qt's own connection, and tells whether
 * transparency can be shown. Off X11 there are no such properties: showOnAllDesktops() returns
 * false, while showsTransparency() returns true without asking the compositor watch.
 */
#include "tamberlo/x11/X11WindowHints.hpp"

#include "tamberlo/x11/CompositorWatch.hpp"

#include <QGuiApplication>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>

namespace tamberlo {

bool X11WindowHints::onX11() { return qGuiApp != nullptr && QGuiApplication::platformName() == QLatin1String("xcb"); }

bool X11WindowHints::showsTransparency(CompositorWatch& compositor) { return !onX11() || compositor.isCompositing(); }

bool X11WindowHints::showOnAllDesktops(unsigned long window) {
    auto* application = qGuiApp;
    if (application == nullptr || window == 0) return false;
    auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->display() == nullptr) return false;
    Display* display = x11->display();

    // Xlib reads format 32 data as longs even where long has 64 bits, so a 32-bit variable would
    // be read past its end. This value is the EWMH one for all desktops.
    const unsigned long allDesktops = 0xFFFFFFFFUL;
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&allDesktops), 1);
    // Appended: Qt adds its own states (above others) to these when it maps the window.
    std::array<Atom, 3> states = {XInternAtom(display, "_NET_WM_STATE_STICKY", False),
                                  XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
                                  XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False)};
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(states.data()), int(states.size()));
    // Sends the queued requests without waiting, so true means they were sent, not that the window
    // manager honours them.
    XFlush(display);
    return true;
}

}  // namespace tamberlo
