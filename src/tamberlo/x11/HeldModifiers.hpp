#pragma once
// Modifier keys that the user holds while the program sends a key of its own.
//
// A synthetic key carries whatever modifiers are down at the server, from any keyboard: a
// right Alt pressed for the next dictation turns the paste's Ctrl+V into Ctrl+Alt+V (AltGr into
// Ctrl+AltGr+V), which no program takes for a paste. The paste lets such keys go through XTest
// for its own keys and presses again those that a real keyboard still holds afterwards.
//
// Control is left alone (the paste holds it anyway), and so are the locks (Caps Lock, Num
// Lock), whose key going up changes nothing. Main thread only, like the connection.

#include <vector>

namespace tamberlo {

class X11Display;

class HeldModifiers {
public:
    // The keys down at the server now that add a modifier other than Control: Shift, Alt,
    // AltGr (level 3 and 5), Super, Hyper, and any key the modifier map gives one of these.
    static std::vector<unsigned> find(X11Display& display);

    // Those of `keys` that a keyboard other than an XTest device holds down now.
    static std::vector<unsigned> heldByKeyboards(X11Display& display, const std::vector<unsigned>& keys);
};

}  // namespace tamberlo
