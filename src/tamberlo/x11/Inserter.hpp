#pragma once
// Text insertion into whatever window has the keyboard focus.
//
// paste() reads the user's clipboard first, off the main thread, waiting for its owner as
// long as the owner keeps answering; then, with the server held for a moment so that nothing
// can change in between, it checks that the window the text is meant for still has the focus,
// puts the text on the clipboard, marked so that clipboard managers skip it, and sends a
// synthetic Ctrl+V through XTest, with Ctrl alone whatever modifiers the user holds (those are
// let go for the paste and pressed again while still held). It then waits for the window's
// program to fetch the text, however busy that program is, and puts the user's clipboard back
// one second after the fetch; a program that has not fetched the text once
// Options::fetchDeadline has passed, or whose window closed, is given up: the user's
// clipboard comes back then, and the outcome says so. A fetch counts when the program of the
// window the keys went to asks (a clipboard manager asking meanwhile does not).
// Later pastes need not wait for that: each text is held for its own program while the next
// is pasted, and the user's clipboard comes back once, after the last. Who gets what when a
// request comes late is ClipboardTimeline's to say: a program gets the text whose Ctrl+V it is
// handling, or (once that text was given up) nothing, never the user's clipboard in its place.
// A copy the user makes while a text is awaited is read and held by this program from then on
// (as of the moment it was made), so that the busy program still gets the text it was sent
// and the user's copy stays what the clipboard holds; a copy that must not be held (marked
// concealed) or cannot be read ends the wait instead.
// Whether the clipboard changed hands while it was read is told by the server's count of its
// owners (XFixes), so that a program that copies again, with the window that owned it before,
// is noticed too. A clipboard that cannot be read whole in time is never taken over: nothing
// is pasted then, and the user's content stays where it is. Content that a password manager
// marked as concealed, or another program as transient, is never copied: the clipboard is
// emptied instead.
// copyForTerminal() leaves the text where terminals paste from, which they do with their own
// keys: the clipboard (Ctrl+Shift+V) and the primary selection (Shift+Insert, the middle
// button); what the user had selected comes back one second after a program pasted the text
// from the primary selection, as the clipboard's content does after a paste.
// inPasswordField() and target() classify the focused element through a FocusProbe
// (AT-SPI in the program), so that nothing is pasted into a password field; keyboardGrabbed()
// tells when another program holds the whole keyboard, where keys would go to it rather than
// to the focus. inspect() asks all three off the main thread, with the name of the active
// program and the focused window: a busy program's accessibility answers can take a good part
// of a second, and the main thread must meanwhile take the next key press.
//
// The clipboard and the synthetic keys belong to the named display (empty: the session's).
// Main thread only; completions and the restore run on the same thread, through `post` and
// the scheduler (by default the Qt application's event loop, which must then run).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamberlo/core/InsertionTarget.hpp"
#include "tamberlo/core/PasteOutcome.hpp"
#include "tamberlo/x11/ClipboardTimeline.hpp"
#include "tamberlo/x11/FocusProbe.hpp"
#include "tamberlo/x11/SyntheticKey.hpp"
#include "tamberlo/x11/X11Clipboard.hpp"
#include "tamberlo/x11/X11Session.hpp"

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
    // (nullopt: whichever has it). `sent` runs on the main thread once the keys went out: the
    // next paste may come then. `done` runs on the main thread with the outcome: `pasted` once
    // the window's program fetched the text, `notFetched` or `targetClosed` when it did not in
    // time (the user's clipboard is back then, unless they copied meanwhile); otherwise no keys
    // were sent (and `sent` never runs), so that the previous clipboard content is never pasted
    // in the text's place, and the clipboard was left as it was.
    using Sent = std::function<void()>;
    void paste(const std::string& text, std::optional<std::uint64_t> window, Sent sent, Done done);

    // Times a paste tries again when the clipboard changed hands while it was being read.
    static constexpr int pasteAttempts = 3;

    // Puts `text` on the clipboard as plain text, unmarked, to stay there (also after the
    // pastes under way).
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
        std::optional<std::uint64_t> window;
        Sent sent;
        Done done;
        int attempts = 0;
    };
    // The user's content found on the clipboard before a paste: what must come back afterwards
    // (null: nothing that may be copied back), and since when it was there (when known).
    struct Found {
        ClipboardTimeline::ContentPointer content;
        std::optional<unsigned long> since;
    };
    void startPaste(Paste paste);
    void takeOver(Paste paste, std::optional<Found> found, unsigned long expectedOwner, std::uint64_t expectedChanges);
    Found found(const X11Clipboard::Reading& reading) const;
    void adopt(const Found& found);
    Target targetOf(const FocusProbe::Focus& focus, const std::optional<X11Session::FocusedWindow>& window) const;
    void readAsync(const std::string& selection, std::function<void(std::optional<X11Clipboard::Reading>)> done);
    // Runs `work` on a thread of its own, kept in readers_ until it has finished.
    void runOffThread(std::function<void(std::stop_token)> work);
    bool sendPasteKeys(X11Display& display) const;

    // The texts awaited by their programs, and what answers a request meanwhile.
    std::optional<X11Clipboard::Answer> choose(const X11Clipboard::Request& request);
    void served(std::uint64_t tag, unsigned long requestor, const std::string& target);
    void tell(std::uint64_t number, Outcome outcome);
    void scheduleChecks();
    void check();
    void giveUp(std::uint64_t number, Outcome outcome);
    void restoreIfDue();
    void ownerChanged();
    void holdForeignCopy();

    void selectForTerminal(const std::string& text, std::optional<X11Clipboard::Content> previous);
    void primaryServed(std::uint64_t ownership);

    std::string displayName_;
    std::shared_ptr<FocusProbe> probe_;
    Scheduler scheduler_;
    Post post_;
    X11Clipboard::ReadLimits readLimits_;
    std::chrono::milliseconds fetchDeadline_;
    std::function<void(const std::vector<SyntheticKey>&)> announceKeys_;
    std::unique_ptr<X11Clipboard> clipboard_;
    std::unique_ptr<X11Clipboard> primary_;

    ClipboardTimeline timeline_;
    // The clipboard's ownership while it holds what the timeline says it holds now.
    std::uint64_t ownership_ = 0;
    // The outcomes still to tell, by the number of the text.
    std::map<std::uint64_t, Done> outcomes_;
    bool checking_ = false;
    // Another program took the clipboard: its owner and when (from the server's notice).
    unsigned long foreignOwner_ = 0;
    unsigned long foreignSince_ = 0;
    bool holdingForeign_ = false;  // its content is being read to be held
    bool foreignAgain_ = false;    // and it changed hands again meanwhile

    // The primary selection's restore, from the terminal's text until it runs; its number is
    // set once a paste from the selection scheduled it.
    struct PrimaryRestore {
        std::uint64_t ownership = 0;
        std::optional<X11Clipboard::Content> previous;
        std::uint64_t number = 0;
    };
    std::optional<PrimaryRestore> pendingPrimary_;
    std::uint64_t lastPrimaryRestore_ = 0;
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
