#pragma once
// The focused element of the desktop, as the accessibility layer describes it.
//
// The text insertion asks two things before it pastes: is the focus a password field, and
// does the focused element take typed text. Those questions go through this small
// interface so that the rules stay apart from the accessibility bus (AT-SPI on Linux,
// AtspiFocusProbe) that answers them. Implementations bound every call into another
// program (0.2 s) and report failure instead of waiting longer.

#include <optional>
#include <string>

namespace tamberlo {

class FocusProbe {
public:
    // `notInspectable`: no program on the accessibility bus has the active window (a program
    // without accessibility support, or none at all).
    enum class Lookup { found, nothingFocused, notInspectable, failed };

    struct Element {
        // The accessibility role name ("text", "entry", "password text", "combo box"), or
        // nullopt when it could not be read.
        std::optional<std::string> role;
        // The element's text can be changed (the "editable" state).
        bool editable = false;
        // The element answers for a text selection or caret.
        bool hasTextSelection = false;
    };

    struct Focus {
        Lookup lookup = Lookup::failed;
        Element element;  // meaningful when lookup is `found`
    };

    virtual ~FocusProbe() = default;
    virtual Focus focusedElement() = 0;
};

}  // namespace tamberlo
