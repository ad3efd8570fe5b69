#pragma once
// Text insertion into whatever window has the keyboard focus.
//
// paste() puts the text on the clipboard, marked so that clipboard managers skip it, and
// sends a synthetic Ctrl+V through XTest; unless told to keep the text there it puts the
// previous clipboard back one second later, provided nobody wrote to the clipboard in the
// meantime. Content that a password manager marked as concealed, or another program as
// transient, is never copied: the clipboard is emptied instead of restored.
// inPasswordField() and target() classify the focused element through a FocusProbe
// (AT-SPI in the program), so that nothing is pasted into a password field and the text is
// left on the clipboard when the focus may not take it.
//
// The clipboard and the synthetic keys belong to the named display (empty: the session's).
// Main thread only; the restore runs on the same thread through the scheduler (by default
// a Qt timer, so a Qt event loop must run).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamberlo/core/InsertionTarget.hpp"
#include "tamberlo/x11/FocusProbe.hpp"
#include "tamberlo/x11/X11Clipboard.hpp"

namespace tamberlo {

class Inserter {
public:
    // Classification of the focused element.
    using Target = InsertionTarget;
    static constexpr Target allTargets[] = {Target::editable, Target::notEditable, Target::unavailable};
    static std::optional<Target> targetFromRawValue(int rawValue);

    // Runs `work` on the main thread after `delay`.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

    struct Options {
        std::string displayName;            // empty: the session's display
        std::shared_ptr<FocusProbe> probe;  // null: every lookup fails
        Scheduler scheduler;                // null: a Qt timer on the main thread
    };

    static constexpr const char* concealedType = "org.nspasteboard.ConcealedType";
    static constexpr const char* transientType = "org.nspasteboard.TransientType";
    // KDE's clipboard manager, and those that follow it, skip content carrying this hint.
    static constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";
    static constexpr const char* passwordManagerSecret = "secret";
    static constexpr std::chrono::milliseconds restoreDelay{1000};
    // Roles that take typed text, in the order of the check.
    static const std::vector<std::string>& textRoles();

    // The inserter of the program: the session's display and its accessibility bus.
    static Inserter& shared();

    explicit Inserter(Options options);

    // True when the focus is a password field; when the focus cannot be looked up, true
    // while another program holds the whole keyboard (as password prompts do).
    bool inPasswordField() const;

    // `unavailable` when the lookup failed, `notEditable` when nothing has the focus or it
    // is a terminal (where Ctrl+V does not paste), `editable` for a text role, an editable
    // element or one with a text caret.
    Target target() const;

    // Puts `text` on the clipboard, marked transient, and sends Ctrl+V; unless
    // `keepInClipboard`, schedules the restore of the previous content after restoreDelay.
    // False when the clipboard could not be taken: then no keys are sent either, so that
    // the previous clipboard content is never pasted in the text's place.
    bool paste(const std::string& text, bool keepInClipboard);

    // Puts `text` on the clipboard as plain text, unmarked, to stay there.
    bool copy(const std::string& text);

    // What may be copied of the clipboard's content `current` to put it back later, or
    // nullopt when it must not be copied: marked concealed or transient (also by the
    // password-manager hint "secret"), or unreadable.
    static std::optional<X11Clipboard::Content> snapshot(const std::optional<X11Clipboard::Content>& current);

    X11Clipboard& clipboard() { return *clipboard_; }

private:
    bool sendPasteKeys() const;

    std::string displayName_;
    std::shared_ptr<FocusProbe> probe_;
    Scheduler scheduler_;
    std::unique_ptr<X11Clipboard> clipboard_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

constexpr int rawValue(Inserter::Target target) { return static_cast<int>(target); }

}  // namespace tamberlo
