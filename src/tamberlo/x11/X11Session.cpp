#include "tamberlo/x11/X11Session.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "tamberlo/x11/X11Display.hpp"

namespace tamberlo {

X11Session::Readiness X11Session::check(const std::string& displayName) {
    auto display = X11Display::open(displayName);
    if (!display) return Readiness::noDisplay;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display->raw(), &event, &error, &major, &minor)) return Readiness::noXTest;
    int opcode = 0;
    if (!XQueryExtension(display->raw(), "XInputExtension", &opcode, &event, &error)) return Readiness::noXInput2;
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

bool X11Session::keyboardGrabbedElsewhere(const std::string& displayName) {
    auto display = X11Display::open(displayName);
    if (!display) return false;
    // A grab of our own succeeds unless someone else holds the keyboard; it is released at
    // once, before any key can reach us.
    int result = XGrabKeyboard(display->raw(), display->root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) {
        XUngrabKeyboard(display->raw(), CurrentTime);
        XSync(display->raw(), False);
        return false;
    }
    return result == AlreadyGrabbed || result == GrabFrozen;
}

}  // namespace tamberlo
