#pragma once
// Text insertion into whatever window has the keyboard focus.
//
// paste() reads the user's clipboard first, off the main thread, waiting for its owner as
// long as the owner keeps answering; then, with the server held for a moment so that nothing
// can change in between, it checks that the window the text is meant for still has the focus,
// puts the text on the clipboard, marked so that clipboard managers skip it, and sends a
// synthetic Ctrl+V through XTest, with Ctrl alone whatever modifiers the user holds (those are
// let go for the paste and pressed again while still held). Unless told to keep the text there
// it waits for the window's program to fetch the text, however busy that program is, and puts
// the previous clipboard back one second after the fetch, provided nobody wrote to the
// clipboard in the meantime; a program that has not fetched the text once Options::fetchDeadline
// has passed, or whose window closed, gets no more time: the previous clipboard comes back then,
// and the outcome says so. A fetch counts when the program of the window the keys went to asks
// (a clipboard manager asking meanwhile does not). Whether the clipboard changed hands while it
// was read is told by the server's count of its owners (XFixes), so that a program that copies
// again, with the window that owned it before, is noticed too. A clipboard that cannot be read
// whole in time, or could not be served back whole, is never taken over: nothing is pasted
// then, and the user's content stays where it is.
// A paste that follows another within that second keeps what the user had, not the text of
// the first paste, and puts it back once, after the last paste; a text that a paste kept on
// the clipboard comes back too. Content that a password manager marked as concealed, or
// another program as transient, is never copied: the clipboard is emptied instead.
// copyForTerminal() leaves the text where terminals paste from, which they do with their own
// keys: the clipboard (Ctrl+Shift+V) and the primary selection (Shift+Insert, the middle
// button); what the user had selected comes back one second after a program pasted the text
// from the primary selection, as the clipboard's content does after a paste.
// inPasswordField() and target() classify the focused element through a FocusProbe
// (AT-SPI in the program), so that nothing is pasted into a password field and the text is
// left on the clipboard when the focus may not take it; keyboardGrabbed() tells when another
// program holds the whole keyboard, where keys would go to it rather than to the focus.
// inspect() asks all three off the main thread: a busy program's accessibility answers can
// take a good part of a second, and the main thread must meanwhile take the next key press.
//
// The clipboard and the synthetic keys belong to the named display (empty: the session's).
// Main thread only; completions and the restore run on the same thread, through `post` and
// the scheduler (by default the Qt application's event loop, which must then run).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamberlo/core/InsertionTarget.hpp"
#include "tamberlo/core/PasteOutcome.hpp"
#include "tamberlo/x11/FocusProbe.hpp"
#include "tamberlo/x11/SyntheticKey.hpp"
#include "tamberlo/x11/X11Clipboard.hpp"

namespace tamberlo {

class X11Display;

class Inserter {
public:
    // Classification of the focused element.
    using Target = InsertionTarget;
    static constexpr Target allTargets[] = {Target::editable, Target::notEditable, Target::unavailable,
                                            Target::terminal};
    static std::optional<Target> targetFromRawValue(int rawValue);

    // Runs `work` on the main thread after `delay`.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;
    // Runs `work` on the main thread soon; called from other threads.
    using Post = std::function<void(std::function<void()> work)>;
    using Outcome = PasteOutcome;
    using Done = std::function<void(Outcome outcome)>;

    struct Options {
        std::string displayName;            // empty: the session's display
        std::shared_ptr<FocusProbe> probe;  // null: every lookup fails
        Scheduler scheduler;                // null: a Qt timer on the main thread
        // Told of the synthetic keys just before they are sent (the key listener, so that
        // they do not count as the user's); may be null.
        std::function<void(const std::vector<SyntheticKey>& keys)> announceKeys;
        Post post;                          // null: the Qt application's event loop
        // How long the user's clipboard is waited for before a paste.
        X11Clipboard::ReadLimits readLimits = {};
        // How long a program that has the keys is waited for to fetch the text, counted in
        // fetchCheckInterval steps of the scheduler, while its window is open.
        std::chrono::milliseconds fetchDeadline{15000};
    };

    static constexpr const char* concealedType = "org.nspasteboard.ConcealedType";
    static constexpr const char* transientType = "org.nspasteboard.TransientType";
    // KDE's clipboard manager, and those that follow it, skip content carrying this hint.
    static constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";
    static constexpr const char* passwordManagerSecret = "secret";
    static constexpr std::chrono::milliseconds restoreDelay{1000};
    // How often a paste looks whether the window it went to is still open and the time is up.
    static constexpr std::chrono::milliseconds fetchCheckInterval{1000};
    // Roles that take typed text, in the order of the check.
    static const std::vector<std::string>& textRoles();

    // The inserter of the program: the session's display and its accessibility bus.
    static Inserter& shared();

    explicit Inserter(Options options);

    // True when the focus is a password field, as the accessibility layer shows it.
    bool inPasswordField() const;

    // True while another program holds the whole keyboard: a password prompt, an open menu,
    // a screenshot tool. A synthetic paste would go to that program, not to the focus.
    bool keyboardGrabbed() const;

    // `terminal` for a terminal window (by its WM_CLASS, or its accessibility role), where
    // Ctrl+V does not paste; `unavailable` when the lookup failed or the focused program cannot
    // be inspected (no accessibility support); `notEditable` when nothing has the focus;
    // `editable` for a text role, an editable element or one with a text caret.
    Target target() const;

    // inPasswordField(), keyboardGrabbed() and target() together, asked on a thread of its own;
    // `done` runs on the main thread with the answers.
    void inspect(std::function<void(InsertionFocus focus)> done);

    // The same answers, asked here and now.
    InsertionFocus inspectNow() const;

    // Whether a window of this WM_CLASS (instance and class name) is a terminal emulator.
    static bool isTerminal(const std::string& instanceName, const std::string& className);

    // Reads the clipboard, then puts `text` on it, marked transient, and sends Ctrl+V, provided
    // the top-level window `window` (X11Session::FocusedWindow::topLevel) has the focus then
    // (nullopt: whichever has it); unless `keepInClipboard`, schedules the restore of the
    // previous content restoreDelay after the window's program fetched the text. `done` runs on
    // the main thread with the outcome: `pasted` once the text was fetched (at once when it is
    // kept), `notFetched` or `targetClosed` when the keys went out but the program did not fetch
    // it in time (the previous content is back then); otherwise no keys were sent, so that the
    // previous clipboard content is never pasted in the text's place, and the clipboard was left
    // as it was. One paste at a time: the next is asked for once `done` has run.
    void paste(const std::string& text, bool keepInClipboard, std::optional<std::uint64_t> window, Done done);

    // Times a paste tries again when the clipboard changed hands while it was being read.
    static constexpr int pasteAttempts = 3;

    // Puts `text` on the clipboard as plain text, unmarked, to stay there.
    bool copy(const std::string& text);

    // copy(), and `text` in the primary selection as well, marked transient, until a program
    // pastes it from there; the selection the user had comes back restoreDelay after that,
    // under the rules of paste()'s restore. False when the clipboard could not be taken (the
    // primary selection is left alone then).
    bool copyForTerminal(const std::string& text);

    // What may be copied of the clipboard's content `current` to put it back later, or
    // nullopt when it must not be copied: marked concealed or transient (also by the
    // password-manager hint "secret"), or unreadable.
    static std::optional<X11Clipboard::Content> snapshot(const std::optional<X11Clipboard::Content>& current);

    X11Clipboard& clipboard() { return *clipboard_; }
    X11Clipboard& primarySelection() { return *primary_; }

private:
    struct Paste {
        std::string text;
        bool keep = false;
        std::optional<std::uint64_t> window;
        Done done;
        int attempts = 0;
    };
    void startPaste(Paste paste);
    void takeOver(Paste paste, std::optional<X11Clipboard::Content> previous, unsigned long expectedOwner,
                  std::uint64_t expectedChanges);
    Target targetOf(const FocusProbe::Focus& focus) const;
    void readAsync(const std::string& selection, std::function<void(std::optional<X11Clipboard::Reading>)> done);
    // Runs `work` on a thread of its own, kept in readers_ until it has finished.
    void runOffThread(std::function<void(std::stop_token)> work);
    bool sendPasteKeys(X11Display& display) const;
    void awaitFetch(Done done, std::uint64_t ownership, std::optional<X11Clipboard::Content> previous,
                    std::set<unsigned long> programs, unsigned long window);
    void scheduleFetchCheck(std::uint64_t number);
    void served(std::uint64_t ownership, unsigned long requestor, const std::string& target);
    void scheduleRestore(std::uint64_t number);
    void giveBack(std::uint64_t ownership, std::optional<X11Clipboard::Content> previous);
    void selectForTerminal(const std::string& text, std::optional<X11Clipboard::Content> previous);
    void primaryServed(std::uint64_t ownership);

    // The restore that the last paste scheduled, until it runs or another paste takes it over.
    struct PendingRestore {
        std::uint64_t ownership = 0;  // the clipboard still holds the pasted text
        std::optional<X11Clipboard::Content> previous;
        std::uint64_t number = 0;
        // While the window's program has not fetched the text: the paste's completion, the
        // programs (X clients) whose fetch counts (empty: any), the window the keys went to
        // (0: none known) and the checks made so far.
        Done awaiting;
        std::set<unsigned long> programs;
        unsigned long window = 0;
        int checks = 0;
    };
    // The text of the last paste that kept it on the clipboard: it comes back after later
    // pastes, as anything else the user had there does.
    struct KeptText {
        std::uint64_t ownership = 0;
        X11Clipboard::Content content;
    };

    std::string displayName_;
    std::shared_ptr<FocusProbe> probe_;
    Scheduler scheduler_;
    Post post_;
    X11Clipboard::ReadLimits readLimits_;
    std::chrono::milliseconds fetchDeadline_;
    std::function<void(const std::vector<SyntheticKey>&)> announceKeys_;
    std::unique_ptr<X11Clipboard> clipboard_;
    std::unique_ptr<X11Clipboard> primary_;
    std::optional<PendingRestore> pendingRestore_;
    // The primary selection's restore, from the terminal's text until it runs; its number is
    // set once a paste from the selection scheduled it.
    std::optional<PendingRestore> pendingPrimary_;
    std::optional<KeptText> kept_;
    std::uint64_t lastRestore_ = 0;
    // The terminal text to select once the user's selection has been read, while it is.
    std::optional<std::string> primaryRead_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    // Reads of another program's selection and looks at the focus, each on a thread of its
    // own; last, so that they are stopped and joined before anything they report to goes.
    struct Reader {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<Reader> readers_;
};

constexpr int rawValue(Inserter::Target target) { return static_cast<int>(target); }

}  // namespace tamberlo
