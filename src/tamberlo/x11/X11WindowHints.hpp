#pragma once
// Window manager hints that Qt does not offer, for the program's own windows on X11.
// Without an X11 connection of Qt's (another platform, offscreen drawing) nothing is done.
// Main thread only (Qt's connection).

namespace tamberlo {

class CompositorWatch;

class X11WindowHints {
public:
    // Whether the transparent parts of the program's windows show as transparent: always off X11
    // (offscreen drawing), on X11 only while a compositing manager runs. Asks `compositor` only
    // on X11.
    static bool showsTransparency(CompositorWatch& compositor);

    // Whether Qt draws the program's windows on X11 (the xcb platform).
    static bool onX11();

    // Asks the window manager to show the not yet mapped `window` on every desktop and to leave
    // it out of task bars and pagers (_NET_WM_DESKTOP 0xFFFFFFFF; _NET_WM_STATE sticky,
    // skip-taskbar, skip-pager). False when there is no X11 connection.
    static bool showOnAllDesktops(unsigned long window);
};

}  // namespace tamberlo
