#pragma once
// How a paste ended, as text insertion (Inserter in tamberlo/x11) tells the dictation
// controller.

namespace tamberlo {

enum class PasteOutcome {
    pasted,           // the text is on the clipboard and Ctrl+V went to the window it was meant for
    clipboardBusy,    // the user's clipboard could not be read whole in time, or could not be put back
                      // whole: it was left as it was, and nothing was sent
    clipboardFailed,  // the clipboard could not be taken: nothing was sent
    focusMoved,       // another window had the focus when the keys were to go out: nothing was
                      // taken or sent
};

}  // namespace tamberlo
