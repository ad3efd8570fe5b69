#pragma once
// Classification of the element that has the keyboard focus, as text insertion finds it
// (Inserter::Target in tamberlo/x11) and the dictation controller reads it.

namespace tamberlo {

enum class InsertionTarget : int { editable = 0, notEditable = 1, unavailable = 2 };

}  // namespace tamberlo
