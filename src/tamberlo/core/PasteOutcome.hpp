#pragma once
// How a paste ended, as text insertion (Inserter in tamberlo/x11) tells the dictation
// controller.

namespace tamberlo {

enum class PasteOutcome {
    pasted,           // Ctrl+V went to the window the text was meant for, and that window's program
                      // fetched the text
    clipboardBusy,    // the user's clipboard could not be read whole in time: it was left as it was,
                      // and nothing was sent
    clipboardFailed,  // the clipboard could not be taken: nothing was sent
    focusMoved,       // another window had the focus when the keys were to go out: nothing was
                      // taken or sent
    notFetched,       // Ctrl+V went out, but the window's program did not fetch the text in time (or the
                      // user copied something that may not be held meanwhile): what the user had is back
                      // on the clipboard, unless their newer copy is there; a fetch that comes later
                      // gets nothing
    targetClosed,     // Ctrl+V went out, but the window closed before its program fetched the text: what
                      // the user had is back on the clipboard
};

}  // namespace tamberlo
