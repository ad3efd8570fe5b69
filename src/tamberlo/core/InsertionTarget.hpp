#pragma once
// Classification of the element that has the keyboard focus, as text insertion finds it
// (Inserter::Target in tamberlo/x11) and the dictation controller reads it: it takes typed
// text; it is not known to (nothing focused, no text caret); it could not be inspected (the
// lookup failed, or the program has no accessibility support); it is a terminal, which pastes
// with Ctrl+Shift+V or Shift+Insert and takes Ctrl+V as a key of its own.

namespace tamberlo {

enum class InsertionTarget : int { editable = 0, notEditable = 1, unavailable = 2, terminal = 3 };

}  // namespace tamberlo
