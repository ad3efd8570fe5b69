/*
 * Works out which held modifier keys would alter a synthetic keystroke, and which of them are
 * still physically down after being released through XTest. find() reads the core keyboard's key
 * state and picks keys by symbol or by their place in the modifier map. The paste code releases
 * those keycodes, sends its own keys, then passes the same list to heldByKeyboards(), which reads
 * the individual keyboards instead. Both return an empty list when the connection is not alive.
 */
#include "tamberlo/x11/HeldModifiers.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <bitset>

#include "tamberlo/x11/X11Display.hpp"

namespace tamberlo {

namespace {

bool isModifierSymbol(KeySym symbol) {
    switch (symbol) {
        case XK_Shift_L:
        case XK_Shift_R:
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
        case XK_ISO_Level3_Shift:
        case XK_ISO_Level5_Shift:
        case XK_Mode_switch:
            return true;
        default:
            return false;
    }
}

bool isControlOrLock(KeySym symbol) {
    switch (symbol) {
        case XK_Control_L:
        case XK_Control_R:
        case XK_Caps_Lock:
        case XK_Shift_Lock:
        case XK_Num_Lock:
        case XK_Scroll_Lock:
            return true;
        default:
            return false;
    }
}

// Keys the modifier map gives Shift, Alt (Mod1), Mod3, Super (Mod4) or AltGr (Mod5).
std::bitset<256> mappedModifierKeys(Display* display) {
    std::bitset<256> keys;
    XModifierKeymap* map = XGetModifierMapping(display);
    // Without a map the set stays empty, and find() then goes by key symbols alone.
    if (!map) return keys;
    // The map is one flat array with max_keypermod slots per modifier, so with 4 slots Mod1 (index
    // 3) fills entries 12 to 15. Keycode 0 marks an unused slot.
    for (int modifier : {ShiftMapIndex, Mod1MapIndex, Mod3MapIndex, Mod4MapIndex, Mod5MapIndex})
        for (int i = 0; i < map->max_keypermod; ++i)
            if (KeyCode code = map->modifiermap[modifier * map->max_keypermod + i]) keys.set(code);
    XFreeModifiermap(map);
    return keys;
}

}  // namespace

std::vector<unsigned> HeldModifiers::find(X11Display& display) {
    std::vector<unsigned> held;
    if (!display.alive()) return held;
    Display* dpy = display.raw();
    char down[32] = {};
    XQueryKeymap(dpy, down);
    XkbStateRec state{};
    // Symbols are looked up in the layout group active now, or in the first group if the state
    // cannot be read.
    const int group = XkbGetState(dpy, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    const auto mapped = mappedModifierKeys(dpy);
    for (unsigned code = 8; code < 256; ++code) {
        // One bit per keycode: code 64 is bit 0 of byte 8.
        if (!(down[code / 8] & (1 << (code % 8)))) continue;
        const KeySym symbol = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), group, 0);
        // Must come before the map test, which would otherwise let in a Control or lock key that
        // also sits in one of the mapped rows.
        if (isControlOrLock(symbol)) continue;
        if (isModifierSymbol(symbol) || mapped.test(code)) held.push_back(code);
    }
    return held;
}

std::vector<unsigned> HeldModifiers::heldByKeyboards(X11Display& display, const std::vector<unsigned>& keys) {
    std::vector<unsigned> held;
    if (keys.empty() || !display.alive() || !display.hasExtension("XInputExtension")) return held;
    Display* dpy = display.raw();
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success) return held;
    std::bitset<256> down;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &count);
    // Each real keyboard keeps its own state; the core keyboard's no longer shows keys the paste let go.
    display.checked([&] {
        for (int i = 0; i < count; ++i) {
            // XTest devices are skipped because their state reflects synthetic keys, not a finger
            // on a key.
            if (devices[i].use != XISlaveKeyboard || display.isXTestDevice(devices[i].deviceid, devices[i].name))
                continue;
            XDevice* device = XOpenDevice(dpy, static_cast<XID>(devices[i].deviceid));
            if (!device) continue;
            if (XDeviceState* deviceState = XQueryDeviceState(dpy, device)) {
                auto* item = deviceState->data;
                for (int c = 0; c < deviceState->num_classes; ++c) {
                    if (item->c_class == KeyClass) {
                        const auto* keyState = reinterpret_cast<const XKeyState*>(item);
                        for (int code = 0; code < keyState->num_keys && code < 256; ++code)
                            if (keyState->keys[code / 8] & (1 << (code % 8))) down.set(static_cast<std::size_t>(code));
                    }
                    // Class records differ in size, so each one's own length leads to the next.
                    item = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(item) + item->length);
                }
                XFreeDeviceState(deviceState);
            }
            XCloseDevice(dpy, device);
        }
    });
    if (devices) XIFreeDeviceInfo(devices);
    // Keeps the order of `keys`; the range check comes first because test() throws for 256 and
    // above.
    std::copy_if(keys.begin(), keys.end(), std::back_inserter(held), [&](unsigned code) { return code < 256 && down.test(code); });
    return held;
}

}  // namespace tamberlo
