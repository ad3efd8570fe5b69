#pragma once
// Classification of the element that has the keyboard focus, as text insertion finds it
// (Inserter::Target in tamberlo/x11) and the dictation controller reads it: it takes typed
// text; it is not known to (nothing focused, no text caret); it could not be inspected (the
// lookup failed, or the program has no accessibility support); it is a terminal, which pastes
// with Ctrl+Shift+V or Shift+Insert and takes Ctrl+V as a key of its own.

#include <cstdint>
#include <optional>
#include <string>

namespace tamberlo {

enum class InsertionTarget : int { editable = 0, notEditable = 1, unavailable = 2, terminal = 3 };

// What is known of the focus before a paste: whether it is a password field, whether another
// program holds the whole keyboard (keys would go there), and the focused element's class;
// with them, when they were looked up together off the main thread, whether the session lets
// keys be sent, the name of the active program and the window that has the focus now.
struct InsertionFocus {
    bool passwordField = false;
    bool keyboardGrabbed = false;
    InsertionTarget target = InsertionTarget::unavailable;
    bool mayPaste = true;
    std::optional<std::string> application;  // nullopt: no active program, or it has no name
    std::optional<std::uint64_t> window;     // nullopt: it cannot be told
};

}  // namespace tamberlo
