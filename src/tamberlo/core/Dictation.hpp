#pragma once
// The dictation controller: turns the dictation key, the penguin's clicks and Escape into
// recordings, and finished recordings into text where the user was typing.
//
//     Dictation& dictation = Dictation::shared();      // the program's, wired to the session's keys
//     dictation.needsSetup = [] { SetupWindow::shared().open(); };
//     dictation.click();                               // the penguin: start or end hands-free
//     dictation.retry(item);                           // the menu: transcribe a history item again
//     if (dictation.state() == Dictation::State::recording) ...
//     dictation.hud().show(HUDModel::Done{"Kopierat"}, 1.5s);
//
// Gestures with a dictation key: hold it while speaking and let go; or tap it twice quickly to
// record hands-free until the next press. A single short tap records nothing. Another key
// pressed within 1.5 s of the press, or Escape, throws the recording away. A press while the
// last text is still being written starts the next recording at once; the texts are written
// in the order they were spoken, each into the window that had the focus when its recording
// ended, and while a recording runs the pill keeps showing it rather than an earlier text's
// outcome. A text is written once its Ctrl+V has gone out: the next one does not wait for
// the last one's program to fetch it, and that outcome is told when it is known. A dictation
// key that
// also types characters with other keys (right Alt as AltGr) records from its press but stays
// silent and unseen until it has been held alone for a quarter of a second, so that typing @
// or { never flashes the pill. Every outcome is told in the status pill in Swedish for a fixed
// time; nothing is retried by itself.
//
// Main thread only. Everything outside the controller (main loop, clock, pill, sound system,
// recogniser, word list, history, insertion, log, sounds) comes in through Services, so the
// rules run the same against the program's parts and against a test's fakes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.hpp"
#include "tamberlo/core/HUDModel.hpp"
#include "tamberlo/core/History.hpp"
#include "tamberlo/core/InsertionTarget.hpp"
#include "tamberlo/core/MainLoop.hpp"
#include "tamberlo/core/PasteOutcome.hpp"

namespace tamberlo {

class AudioInput;
class HUDPanel;
class KeyListener;
class Recorder;

class Dictation {
public:
    enum class State { idle, recording, writing };
    using Seconds = MainLoop::Seconds;

    // A press released sooner is a tap.
    static constexpr Seconds tapLimit{0.3};
    // How long after a first tap's release the second may come.
    static constexpr Seconds doubleTapWindow{0.5};
    // Another key this soon after the press is a shortcut, not part of the dictation.
    static constexpr Seconds chordWindow{1.5};
    // How long a key that also types characters must be held alone before its recording shows.
    static constexpr Seconds quietStartDelay{0.25};
    // Shorter recordings (one third of a second at 16 kHz) are dropped.
    static constexpr std::size_t minimumSamples = 5334;

    // Completions of the recogniser and of a paste run on the main thread.
    using LoadDone = std::function<void(std::exception_ptr error)>;
    using TranscriptionDone = std::function<void(std::string text, std::exception_ptr error)>;
    using PasteSent = std::function<void()>;
    using PasteDone = std::function<void(PasteOutcome outcome)>;
    using InspectDone = std::function<void(InsertionFocus focus)>;

    // Every member is needed, except `load` (no early load), `keyboardGrabbed` and
    // `focusedWindow` (no such check before pasting), `inspect` (then `inPasswordField`,
    // `keyboardGrabbed`, `target`, `mayPaste`, `frontmostApplication` and `focusedWindow` are
    // asked one by one on the main thread; with it only `focusedWindow` is, as a recording ends)
    // and `holdEscape` (listen() sets it).
    struct Services {
        std::shared_ptr<MainLoop> loop;
        std::shared_ptr<const platform::Clock> clock;
        std::shared_ptr<HUDPanel> hud;
        // The recorder's sound system.
        std::shared_ptr<AudioInput> audioInput;
        // The model is installed and the microphone may be used; otherwise needsSetup runs.
        std::function<bool()> isSetUp;
        // The recogniser (SpeechEngine in the program): both asynchronous, failures as errors.
        std::function<void(LoadDone done)> load;
        std::function<void(std::vector<float> samples, TranscriptionDone done)> transcribe;
        // The user's word list applied to a text.
        std::function<std::string(std::string_view text)> applyWordList;
        std::function<History&()> history;
        // Text insertion (Inserter in the program).
        std::function<bool()> inPasswordField;
        // Another program holds the whole keyboard (a prompt, an open menu): keys would go there.
        std::function<bool()> keyboardGrabbed;
        std::function<InsertionTarget()> target;
        // Asynchronous: inPasswordField, keyboardGrabbed, target, mayPaste, frontmostApplication
        // and the focused window asked together off the main thread, so that a slow answer never
        // holds up the next press.
        std::function<void(InspectDone done)> inspect;
        // Asynchronous: pastes into `window` only (nullopt: whichever has the focus); `sent` once
        // Ctrl+V went out, `done` with the outcome (without `sent` when nothing was sent), see
        // Inserter::paste().
        std::function<void(const std::string& text, std::optional<std::uint64_t> window, PasteSent sent,
                           PasteDone done)>
            paste;
        std::function<bool(const std::string& text)> copy;
        // copy() for a terminal: also where terminals paste from with their own keys.
        std::function<bool(const std::string& text)> copyForTerminal;
        // Synthetic keys may be sent to other programs (the session offers what pasting needs).
        std::function<bool()> mayPaste;
        // The name of the application that has the focus; nullopt when there is none.
        std::function<std::optional<std::string>()> frontmostApplication;
        // Which window has the keyboard focus, as a number that stays the window's while it is
        // open; nullopt when it cannot be told (the focus moved just as the key went up, say).
        // The text is pasted only into the window that had the focus when the recording ended,
        // and not at all when that cannot be told. May be null (no such check).
        std::function<std::optional<std::uint64_t>()> focusedWindow;
        std::function<void(std::string_view message)> log;
        std::function<void(std::string_view name, float volume)> play;
        // Called with true while a recording runs, so that Escape can be taken from others.
        std::function<void(bool held)> holdEscape;
    };

    // The program's controller, made on first use: the pill on screen, the session's keys
    // (wired, not started), the default microphone, the shared speech engine and history.
    static Dictation& shared();

    explicit Dictation(Services services);
    ~Dictation();
    Dictation(const Dictation&) = delete;
    Dictation& operator=(const Dictation&) = delete;

    // Sets the four callbacks of `keys` to the key rules below, holding this controller
    // weakly, and lets the controller hold Escape through it while recording. Starts nothing.
    // Like shared(), defined with the program's wiring in tamberlo/ui: the listener is X11's.
    void listen(KeyListener& keys);

    // The key rules: a dictation key went down, went up, another key went down while it was
    // held; Escape went down (true: it was used and must not reach other programs).
    // `typesCharacters`: the key also types with other keys (AltGr); the start stays quiet
    // until the key has been held alone for quietStartDelay.
    void press(bool typesCharacters = false);
    void released();
    void chord();
    bool escape();

    // The penguin's click: idle starts a hands-free recording, recording ends it.
    void click();

    // Transcribes a history item's audio again and puts the text on the clipboard. Only when
    // idle; an item whose audio is gone is ignored.
    void retry(const History::Item& item);

    // recording while the microphone runs; else writing while a text is being transcribed or
    // inserted, or waits for its program to fetch it; else idle.
    State state() const;
    bool isHandsfree() const { return handsfree_; }
    HUDPanel& hud() { return *services_.hud; }

    // Runs when a recording is asked for but setup is incomplete (the setup window opens).
    std::function<void()> needsSetup;

    // The Swedish texts of the outcomes.
    static constexpr const char* cancelledText = "Avbrutet – inget skrevs";
    static constexpr const char* microphoneText = "Mikrofonen startade inte. Välj mikrofon i skrivbordets ljudinställningar.";
    static constexpr const char* noSpeechText = "Jag hörde inget tal";
    static constexpr const char* passwordFieldText = "Lösenordsfält – inget inklistrat. Texten finns under Senaste.";
    static constexpr const char* keyboardGrabbedText =
        "Ett annat program håller tangentbordet – inget inklistrat. Texten finns under Senaste.";
    static constexpr const char* clipboardOnlyText =
        "Texten ligger i urklipp – tryck Ctrl+V. Slå på Tamberlo under Hjälpmedel så klistras den in själv.";
    static constexpr const char* retryDoneText = "Ny text i urklipp – tryck Ctrl+V";
    static constexpr const char* clipboardFailedText = "Urklipp gick inte att använda – texten finns under Senaste.";
    static constexpr const char* terminalText =
        "Texten ligger i urklipp – tryck Ctrl+Shift+V eller Shift+Insert i terminalen.";
    static constexpr const char* focusMovedText =
        "Annat fönster i fokus – inget inklistrat. Texten finns under Senaste.";
    static constexpr const char* notFetchedText =
        "Fönstret hämtade aldrig texten – inget inklistrat. Texten finns under Senaste.";
    static constexpr const char* targetClosedText =
        "Fönstret stängdes innan texten hämtades – inget inklistrat. Texten finns under Senaste.";
    static constexpr const char* clipboardBusyText =
        "Urklippet kunde inte sparas undan – inget inklistrat. Texten finns under Senaste.";

    // The words of `text`: the non-empty pieces between spaces (U+0020 only).
    static std::size_t wordCount(std::string_view text);

    // What the pill says after a paste of `words` words: "1 ord inklistrat", "3 ord inklistrade".
    static std::string pastedText(std::size_t words);

private:
    // A recording (or a history item) on its way to text, in the order they were asked for.
    struct Job {
        std::uint64_t number = 0;
        std::vector<float> samples;
        std::optional<std::string> retryOf;  // the id of a history item transcribed again
        // The window the text is for, looked up when the recording ended (when there is a
        // focusedWindow service).
        std::optional<std::uint64_t> focus;
        bool answered = false;
        std::string text;  // the recogniser's, then the text as written (the word list applied)
        std::exception_ptr error;
        bool inserting = false;
    };

    void startRecording(bool handsfree);
    void startQuietly();
    void quietStartEnded();
    bool startRecorder();
    // The recording shows and sounds: Tink, Escape taken, `shown` in the pill, the recogniser loading.
    void announce(std::optional<HUDModel::Phase> shown = std::nullopt);
    void finish();
    void cancel();
    // After a recording ended without a text to write: the pill shows what is still being written.
    void recordingGone();
    void tapWindowEnded();
    void transcribe(Job job);
    void transcribed(std::uint64_t number, std::string text, std::exception_ptr error);
    // Writes the texts whose turn it is.
    void writeNext();
    // False when the job waits for its paste.
    bool write(Job& job);
    void writeRetry(const std::string& id, const std::string& text);
    // What the focus turned out to be, for the job `number` (the first).
    void inspected(std::uint64_t number, const InsertionFocus& focus);
    bool insert(Job& job, const InsertionFocus& focus);
    void pasted(PasteOutcome outcome, std::size_t words, const std::string& application);
    void jobDone();
    void copyInstead(const std::string& text, HUDModel::Phase shown, Seconds shownFor, std::string logLine,
                     bool forTerminal = false);
    // An outcome in the pill, unless a recording runs: then the recording keeps the pill.
    void tell(HUDModel::Phase phase, Seconds shownFor);
    void setRecording(bool recording);
    platform::Clock::TimePoint now() const;

    Services services_;
    std::unique_ptr<Recorder> recorder_;
    bool recording_ = false;
    bool handsfree_ = false;
    platform::Clock::TimePoint pressedAt_{};
    std::optional<platform::Clock::TimePoint> firstTapAt_;
    MainLoop::DelayedTask tapCheck_;
    // A quiet start: the recorder may run, but nothing has been shown or played yet.
    bool quiet_ = false;
    MainLoop::DelayedTask quietStart_;
    std::deque<Job> jobs_;
    std::uint64_t lastJob_ = 0;
    // Texts whose Ctrl+V went out and whose program has not fetched them yet.
    int awaitingFetch_ = 0;
    // Work queued on the main loop (levels, completions, the tap window) checks this first.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace tamberlo
