// The dictation controller with the program's own keys, clipboard, paste and pill, against other
// programs on a private X server: the user's keys and clicks come from the server's keyboard and
// mouse through XTest, from a client of the test's own, apart from the program's own synthetic
// Ctrl+V. The recogniser is scripted and the controller's clock and timers are manual, so each
// case runs in a fixed order.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "platform/ScopeExit.hpp"
#include "support/ManualMainLoop.hpp"
#include "support/BusyProcesses.hpp"
#include "support/PastingWindow.hpp"
#include "support/QtEventLoop.hpp"
#include "support/ScriptedFocusProbe.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/X11Clipboard.hpp"
#include "support/X11FocusedWindow.hpp"
#include "tamberlo/core/Dictation.hpp"
#include "tamberlo/core/FakeAudioInput.hpp"
#include "tamberlo/core/HUDPanel.hpp"
#include "tamberlo/core/History.hpp"
#include "tamberlo/ui/HUDWindow.hpp"
#include "tamberlo/x11/Inserter.hpp"
#include "tamberlo/x11/KeyListener.hpp"
#include "tamberlo/x11/X11Session.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

// Xlib last: its macros clash with Qt's headers.
#include "support/XTestKeyboard.hpp"

using namespace std::chrono_literals;
using tamberlo::Dictation;
using tamberlo::HUDModel;
using testsupport::testDisplayName;
using State = Dictation::State;
using Sounds = std::vector<std::string>;

namespace {

class DictationOnDesktopTest : public testing::Test {
protected:
    DictationOnDesktopTest() {
        audio->state->defaultInput = tamberlo::InputFormat{16000, 1};
        probe->focus = testsupport::ScriptedFocusProbe::found("text");
        EXPECT_TRUE(keys.start());
        inserter.clipboard().clear();
        dictation.listen(keys);
        // Shows of the pill, hidden or not.
        observation = hud->model().observe([this](HUDModel::Change change) {
            if (change == HUDModel::Change::phase && !std::holds_alternative<HUDModel::Hidden>(hud->model().phase()))
                ++pillShows;
        });
    }

    ~DictationOnDesktopTest() override {
        for (const char* key : {"RALT", "RCTL", "AE02"}) keyboard.release(key);
        keyboard.sync();
    }

    // Lets the listener and the controller handle every key and click sent so far.
    void settle() {
        keyboard.sync();
        keys.processPendingEvents(true);
        testsupport::spinOnce();
        loop->runPending();
    }

    // A recording held with right Control for a second of speech, let go: the controller then
    // waits for the recogniser.
    void dictate() {
        keyboard.press("RCTL");
        settle();
        ASSERT_EQ(dictation.state(), State::recording);
        audio->deliver(std::vector<float>(16000, 0.25f));
        loop->advance(1s);
        keyboard.release("RCTL");
        settle();
        ASSERT_EQ(dictation.state(), State::writing);
    }

    // Hands the recogniser's answer to the waiting controller, and waits while it pastes (the
    // focus is looked at and another program's clipboard read on threads of their own first)
    // until the keys went out or nothing is to be sent. `target`, when given, then fetches the
    // text, as the window's program does on Ctrl+V, and the fetch is awaited; with `timePasses`,
    // the paste's checks run until it has ended, as time would run them.
    void answer(const std::string& text, testsupport::X11FocusedWindow* target = nullptr, bool timePasses = false) {
        ASSERT_EQ(transcriptions.size(), 1U);
        auto done = std::move(transcriptions.front());
        transcriptions.clear();
        done(text, nullptr);
        EXPECT_TRUE(
            testsupport::spinUntil([&] { return dictation.state() != State::writing || offered(text); }, 30s));
        if (target && dictation.state() == State::writing) target->pasteClipboard();
        if (!target && !timePasses) return;
        EXPECT_TRUE(testsupport::spinUntil(
            [&] {
                if (timePasses)
                    for (auto& check : std::exchange(restores, {})) check();
                return dictation.state() != State::writing;
            },
            30s));
    }

    // Lets the paste's checks run, as time would run them, until nothing is being written.
    bool untilIdle() {
        return testsupport::spinUntil(
            [&] {
                for (auto& check : std::exchange(restores, {})) check();
                return dictation.state() == State::idle;
            },
            30s);
    }

    // Whether the program's clipboard offers `text` now.
    bool offered(const std::string& text) {
        auto local = inserter.clipboard().localReading();
        return local && std::any_of(local->content.begin(), local->content.end(),
                                    [&](const auto& format) { return format.target == "UTF8_STRING" && format.data == text; });
    }

    HUDModel::Phase phase() const { return hud->model().phase(); }

    std::optional<std::string> clipboardText() { return testsupport::clipboardTextWhileServing(testDisplayName()); }

    testsupport::TemporaryDirectory folder;
    std::shared_ptr<testsupport::ManualMainLoop> loop = std::make_shared<testsupport::ManualMainLoop>();
    std::shared_ptr<testsupport::ManualClock> clock = loop->clock();
    std::shared_ptr<testsupport::FakeAudioInput> audio = std::make_shared<testsupport::FakeAudioInput>();
    std::shared_ptr<testsupport::ScriptedFocusProbe> probe = std::make_shared<testsupport::ScriptedFocusProbe>();
    std::shared_ptr<tamberlo::HUDPanel> hud =
        std::make_shared<tamberlo::HUDPanel>(loop, clock, tamberlo::HUDWindow::factory(clock));
    tamberlo::KeyListener keys{testDisplayName()};
    std::vector<std::function<void()>> restores;
    tamberlo::Inserter inserter{{
        .displayName = testDisplayName(),
        .probe = probe,
        .scheduler = [this](std::chrono::milliseconds, std::function<void()> work) { restores.push_back(std::move(work)); },
        .announceKeys = [this](const std::vector<tamberlo::SyntheticKey>& sent) { keys.expectOwnKeys(sent); },
    }};
    tamberlo::History history{folder / "Senaste", clock};
    std::vector<Dictation::TranscriptionDone> transcriptions;
    Sounds sounds;
    std::vector<std::string> logLines;
    int pillShows = 0;
    HUDModel::Observation observation;
    Dictation dictation{{
        .loop = loop,
        .clock = clock,
        .hud = hud,
        .audioInput = audio,
        .isSetUp = [] { return true; },
        .load = {},
        .transcribe = [this](std::vector<float>, Dictation::TranscriptionDone done) { transcriptions.push_back(std::move(done)); },
        .applyWordList = [](std::string_view text) { return std::string(text); },
        .history = [this]() -> tamberlo::History& { return history; },
        .inPasswordField = [this] { return inserter.inPasswordField(); },
        .keyboardGrabbed = [this] { return inserter.keyboardGrabbed(); },
        .target = [this] { return inserter.target(); },
        .inspect = [this](Dictation::InspectDone done) { inserter.inspect(std::move(done)); },
        .paste = [this](const std::string& text, std::optional<std::uint64_t> window, Dictation::PasteSent sent,
                        Dictation::PasteDone done) { inserter.paste(text, window, std::move(sent), std::move(done)); },
        .copy = [this](const std::string& text) { return inserter.copy(text); },
        .copyForTerminal = [this](const std::string& text) { return inserter.copyForTerminal(text); },
        .mayPaste = [] { return true; },
        .frontmostApplication = [] { return std::optional<std::string>("Program"); },
        // As the program does: at a key, the focus when the key moved.
        .focusedWindow = [this]() -> std::optional<std::uint64_t> {
            if (keys.deliveringKey()) return keys.focusAtKey();
            if (auto window = tamberlo::X11Session::focusedWindow(testDisplayName())) return window->topLevel;
            return std::nullopt;
        },
        .log = [this](std::string_view line) { logLines.emplace_back(line); },
        .play = [this](std::string_view name, float) { sounds.emplace_back(name); },
    }};
    testsupport::XTestKeyboard keyboard{testDisplayName()};
};

}  // namespace

TEST_F(DictationOnDesktopTest, ThePressRightAfterOwnPasteStartsANormalRecording) {
    testsupport::X11FocusedWindow editor(testDisplayName(), "mousepad", "Mousepad");
    dictate();
    // The user presses again before the paste's own Ctrl+V reaches the server, and holds.
    keyboard.press("RCTL");
    keyboard.sync();
    answer("hej");
    settle();
    // The paste went out (its keys are looked for and sent off the main thread first).
    EXPECT_TRUE(testsupport::spinUntil([&] { return editor.pressesOf(keyboard.keycode("AB04")) == 1; }, 10s));
    EXPECT_EQ(dictation.state(), State::recording);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{false}));
    EXPECT_EQ(sounds, (Sounds{"Tink", "Pop", "Tink"}));
    audio->deliver(std::vector<float>(16000, 0.25f));
    loop->advance(1s);
    keyboard.release("RCTL");
    settle();
    EXPECT_EQ(dictation.state(), State::writing);
    restores.clear();
}

TEST_F(DictationOnDesktopTest, ATerminalGetsNoKeysOnlyTheClipboard) {
    testsupport::X11FocusedWindow terminal(testDisplayName(), "xterm", "XTerm");
    dictate();
    answer("ls -l");
    keyboard.tap("AC01");  // the user's next key: everything sent before it has arrived with it
    EXPECT_TRUE(testsupport::spinUntil([&] { return terminal.pressesOf(keyboard.keycode("AC01")) == 1; }));
    EXPECT_EQ(terminal.pressesOf(keyboard.keycode("AB04")), 0);
    EXPECT_EQ(terminal.pressesOf(keyboard.keycode("LCTL")), 0);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Done{Dictation::terminalText}));
    EXPECT_EQ(clipboardText(), "ls -l");
    // Where Shift+Insert and the middle button paste from, in xterm and the like.
    EXPECT_EQ(testsupport::clipboardTextWhileServing(testDisplayName(), "PRIMARY"), "ls -l");
    // No window manager says which program is active.
    EXPECT_EQ(logLines, std::vector<std::string>{"Terminal – texten lagd i urklipp (aktiv app: ?)"});
}

TEST_F(DictationOnDesktopTest, TwoQuickPastesGiveTheUsersClipboardBack) {
    testsupport::X11FocusedWindow editor(testDisplayName(), "mousepad", "Mousepad");
    testsupport::ClipboardOwner original(testDisplayName(), {{"UTF8_STRING", "ORIGINAL"}});
    dictate();
    answer("ett", &editor);
    dictate();
    answer("två", &editor);
    EXPECT_EQ(editor.pressesOf(keyboard.keycode("AB04")), 2);
    for (auto& restore : std::exchange(restores, {})) restore();
    EXPECT_EQ(clipboardText(), "ORIGINAL");
}

TEST_F(DictationOnDesktopTest, AltGrTypingOnASwedishLayoutNeverShowsOrSounds) {
    keyboard.setLayout("se");
    settle();
    keyboard.press("RALT");
    keyboard.tap("AE02");  // @
    keyboard.release("RALT");
    settle();
    loop->advance(2s);
    EXPECT_EQ(dictation.state(), State::idle);
    EXPECT_TRUE(sounds.empty());
    EXPECT_EQ(pillShows, 0);
    EXPECT_FALSE(hud->hasWindow());
    EXPECT_FALSE(audio->isDelivering());

    // Held alone, it dictates; right Control starts at once as before.
    keyboard.press("RALT");
    settle();
    audio->deliver(std::vector<float>(4000, 0.25f));
    EXPECT_TRUE(sounds.empty());
    loop->advance(250ms);
    EXPECT_EQ(sounds, Sounds{"Tink"});
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{false}));
    keyboard.tap("AE02");  // a key still ends it within the chord window
    keyboard.release("RALT");
    settle();
    EXPECT_EQ(dictation.state(), State::idle);
    keyboard.press("RCTL");
    settle();
    EXPECT_EQ(sounds, (Sounds{"Tink", "Tink"}));
    keyboard.release("RCTL");
    keyboard.setLayout("us");
    settle();
}

TEST_F(DictationOnDesktopTest, AMouseClickWhileHoldingCancelsSilently) {
    keyboard.press("RCTL");
    settle();
    ASSERT_EQ(dictation.state(), State::recording);
    audio->deliver(std::vector<float>(8000, 0.25f));
    loop->advance(500ms);
    keyboard.click(1);
    settle();
    EXPECT_EQ(dictation.state(), State::idle);
    EXPECT_TRUE(std::holds_alternative<HUDModel::Hidden>(phase()));
    keyboard.release("RCTL");
    settle();
    loop->advance(5s);
    EXPECT_EQ(sounds, Sounds{"Tink"});
    EXPECT_TRUE(transcriptions.empty());
    EXPECT_TRUE(history.items().empty());
}

TEST_F(DictationOnDesktopTest, AClosedTargetGetsNoTextAndTheNextWindowNoKeys) {
    // The pointer rests on a window behind the one the user dictates into.
    testsupport::X11FocusedWindow behind(testDisplayName());
    keyboard.movePointer(50, 50);
    testsupport::X11FocusedWindow target(testDisplayName(), "mousepad", "Mousepad");
    testsupport::ClipboardOwner user(testDisplayName(), {{"UTF8_STRING", "användarens"}});
    dictate();
    target.close();  // the focus goes to whatever is under the pointer
    sounds.clear();
    answer("hej då");
    keyboard.tap("AC01");
    EXPECT_TRUE(testsupport::spinUntil([&] { return behind.pressesOf(keyboard.keycode("AC01")) == 1; }));
    EXPECT_EQ(behind.pressesOf(keyboard.keycode("AB04")), 0);
    EXPECT_EQ(target.pressesOf(keyboard.keycode("AB04")), 0);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Problem{Dictation::focusMovedText}));
    EXPECT_EQ(sounds, Sounds{"Basso"});
    EXPECT_FALSE(user.lost()) << "sent nowhere: the user's clipboard stays theirs";
    EXPECT_EQ(clipboardText(), "användarens");
    ASSERT_EQ(history.items().size(), 1U);
    EXPECT_EQ(history.items()[0].text, "hej då");
}

TEST_F(DictationOnDesktopTest, AProgramHoldingTheKeyboardIsToldApartFromAPasswordField) {
    struct Case {
        const char* name;
        testsupport::ScriptedFocusProbe::Focus focus;
        const char* shown;
    };
    const Case cases[] = {
        {"an open menu", testsupport::ScriptedFocusProbe::found("menu item"), Dictation::keyboardGrabbedText},
        {"a prompt that cannot be inspected", testsupport::ScriptedFocusProbe::notInspectable(),
         Dictation::keyboardGrabbedText},
        {"a password field", testsupport::ScriptedFocusProbe::found("password text"), Dictation::passwordFieldText},
    };
    testsupport::X11FocusedWindow editor(testDisplayName(), "mousepad", "Mousepad");
    int taps = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dictate();
        // Another program takes the whole keyboard, as a menu or a prompt does while it is open.
        Display* other = XOpenDisplay(testDisplayName().c_str());
        ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
                  GrabSuccess);
        XSync(other, False);
        probe->focus = c.focus;
        answer("hemligt");
        EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Problem{c.shown}));
        XCloseDisplay(other);
        keyboard.tap("AC01");  // the user's next key: whatever was sent before it has arrived
        ++taps;
        EXPECT_TRUE(testsupport::spinUntil([&] { return editor.pressesOf(keyboard.keycode("AC01")) == taps; }));
        EXPECT_EQ(editor.pressesOf(keyboard.keycode("AB04")), 0);
        EXPECT_EQ(clipboardText(), std::nullopt);
    }
    EXPECT_EQ(history.items().size(), 3U);
}

// The window the text is for closes 0, 50 or 150 ms after the key goes up, as when the user
// closes a dialog right after dictating into it: while the program handles the key, while the
// recogniser works, or while the paste reads the user's clipboard. The focus then falls to the
// window behind it. The text goes into the window it was meant for, or nowhere; never into the
// one behind.
TEST_F(DictationOnDesktopTest, AWindowClosedRightAfterTheReleaseNeverPassesTheKeysOn) {
    testsupport::X11FocusedWindow behind(testDisplayName(), "mousepad", "Mousepad");
    keyboard.movePointer(50, 50);
    const unsigned v = keyboard.keycode("AB04");
    const unsigned a = keyboard.keycode("AC01");
    int taps = 0;
    for (const auto delay : {0ms, 50ms, 150ms}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(delay.count()) + " ms, round " + std::to_string(round));
            // The user's clipboard answers a little late, so that the paste takes a while.
            testsupport::ClipboardOwner user(testDisplayName(), {{"UTF8_STRING", "användarens"}},
                                             {.answerDelay = 40ms});
            testsupport::X11FocusedWindow target(testDisplayName(), "zenity", "Zenity");
            keyboard.press("RCTL");
            settle();
            audio->deliver(std::vector<float>(16000, 0.25f));
            loop->advance(1s);
            keyboard.release("RCTL");
            keyboard.sync();
            // The user closes the window; the recogniser answers about 100 ms after the release.
            std::thread closer([&target, delay] {
                std::this_thread::sleep_for(delay);
                target.close();
            });
            std::atomic<bool> recognised = false;
            std::thread recogniser([&recognised] {
                std::this_thread::sleep_for(100ms);
                recognised = true;
                testsupport::wakeEventLoop();
            });
            settle();
            ASSERT_TRUE(testsupport::spinUntil([&] { return recognised.load(); }, 10s));
            recogniser.join();
            answer("hej", nullptr, true);
            closer.join();

            keyboard.tap("AC01");  // the user's next key: whatever was sent before it has arrived
            ++taps;
            ASSERT_TRUE(testsupport::spinUntil([&] { return behind.pressesOf(a) == taps; }, 10s));
            EXPECT_EQ(behind.pressesOf(v), 0);
            if (target.pressesOf(v) == 0) {
                EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Problem{Dictation::focusMovedText}));
            } else {
                // Closed before its program fetched the text, or given up first.
                EXPECT_TRUE(phase() == HUDModel::Phase(HUDModel::Problem{Dictation::targetClosedText}) ||
                            phase() == HUDModel::Phase(HUDModel::Problem{Dictation::notFetchedText}));
            }
            EXPECT_EQ(clipboardText(), "användarens");
            restores.clear();
        }
    }
    EXPECT_EQ(history.items().size(), 9U);
}

// Pressing again 0.2 or 0.3 s after the release, while the last text still waits for a
// clipboard that answers slowly: the next recording starts with the press, the last text is
// pasted while the key is held, and both texts arrive in order.
TEST_F(DictationOnDesktopTest, APressWhileTheLastTextIsPastedStartsTheNextRecordingAtOnce) {
    testsupport::X11FocusedWindow editor(testDisplayName(), "mousepad", "Mousepad");
    const unsigned v = keyboard.keycode("AB04");
    int pasted = 0;
    for (const auto after : {200ms, 300ms}) {
        SCOPED_TRACE(after.count());
        testsupport::ClipboardOwner user(testDisplayName(), {{"UTF8_STRING", "ORIGINAL"}}, {.answerDelay = 500ms});
        dictate();
        std::exchange(transcriptions, {}).front()("första", nullptr);  // its paste reads the clipboard now
        loop->advance(after);
        sounds.clear();
        keyboard.press("RCTL");
        settle();
        EXPECT_EQ(dictation.state(), State::recording);
        EXPECT_TRUE(audio->isDelivering()) << "the microphone runs from the press";
        EXPECT_EQ(sounds, Sounds{"Tink"});
        EXPECT_EQ(editor.pressesOf(v), pasted) << "the last text is still on its way";
        audio->deliver(std::vector<float>(16000, 0.25f));

        ASSERT_TRUE(testsupport::spinUntil([&] { return editor.pressesOf(v) == pasted + 1; }, 10s));
        EXPECT_EQ(editor.pasteClipboard(), "första");
        EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{false})) << "the pill keeps the recording";
        loop->advance(1s);
        keyboard.release("RCTL");
        settle();
        answer("andra", &editor);
        pasted += 2;
        EXPECT_EQ(editor.pressesOf(v), pasted);
        for (auto& restore : std::exchange(restores, {})) restore();
        EXPECT_EQ(clipboardText(), "ORIGINAL");
    }
    ASSERT_EQ(history.items().size(), 4U);
    EXPECT_EQ(history.items()[0].text, "andra");  // newest first
    EXPECT_EQ(history.items()[1].text, "första");
}

// Before the last text is pasted, the focused program is asked about its focus, which a busy
// program answers late: a press meanwhile opens the microphone at once, and the last text is
// pasted once the answers come, while the key is held.
TEST_F(DictationOnDesktopTest, APressWhileABusyProgramIsAskedAboutItsFocusOpensTheMicrophoneAtOnce) {
    testsupport::X11FocusedWindow editor(testDisplayName(), "mousepad", "Mousepad");
    const unsigned v = keyboard.keycode("AB04");
    std::promise<void> answers;
    const std::shared_future<void> busy = answers.get_future().share();
    std::atomic<bool> asked = false;
    probe->beforeAnswer = [busy, &asked] {
        asked = true;
        testsupport::wakeEventLoop();
        busy.wait_for(30s);  // held until the test lets go; never for good
    };
    bool answered = false;
    const platform::ScopeExit release([&] {
        if (!answered) answers.set_value();
    });
    dictate();
    std::exchange(transcriptions, {}).front()("första", nullptr);
    ASSERT_TRUE(testsupport::spinUntil([&] { return asked.load(); }));
    sounds.clear();
    keyboard.press("RCTL");
    settle();
    EXPECT_EQ(dictation.state(), State::recording);
    EXPECT_TRUE(audio->isDelivering()) << "the microphone runs from the press";
    EXPECT_EQ(sounds, Sounds{"Tink"});
    EXPECT_EQ(editor.pressesOf(v), 0) << "the last text is still on its way";
    audio->deliver(std::vector<float>(16000, 0.25f));

    answered = true;
    answers.set_value();
    ASSERT_TRUE(testsupport::spinUntil([&] { return editor.pressesOf(v) == 1; }, 10s));
    EXPECT_EQ(editor.pasteClipboard(), "första");
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{false})) << "the pill keeps the recording";
    loop->advance(1s);
    keyboard.release("RCTL");
    settle();
    answer("andra", &editor);
    EXPECT_EQ(editor.pressesOf(v), 2);
    ASSERT_EQ(history.items().size(), 2U);
    EXPECT_EQ(history.items()[0].text, "andra");
}

// A program busy for three seconds as Ctrl+V arrives fetches the text late and gets it; the pill
// and the log tell the paste only then, and the user's clipboard comes back after. A program
// that never fetches it is given up after the deadline: the pill says so, the clipboard is the
// user's again, and the text is under Senaste.
TEST_F(DictationOnDesktopTest, TheOutcomeWaitsForTheProgramToFetchTheText) {
    testsupport::X11FocusedWindow editor(testDisplayName(), "gedit", "Gedit");
    testsupport::ClipboardOwner user(testDisplayName(), {{"UTF8_STRING", "användarens"}});
    const unsigned v = keyboard.keycode("AB04");
    const auto checksFor = [&](int seconds) {
        for (int second = 0; second < seconds && dictation.state() == State::writing; ++second) {
            ASSERT_EQ(restores.size(), 1U);
            std::exchange(restores, {}).front()();
            testsupport::spinOnce();
        }
    };
    dictate();
    std::exchange(transcriptions, {}).front()("hej då", nullptr);
    ASSERT_TRUE(testsupport::spinUntil([&] { return editor.pressesOf(v) == 1; }, 10s));
    checksFor(3);
    EXPECT_EQ(dictation.state(), State::writing);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Writing{}));
    EXPECT_TRUE(logLines.empty());
    EXPECT_EQ(editor.pasteClipboard(), "hej då");
    ASSERT_TRUE(testsupport::spinUntil([&] { return dictation.state() == State::idle; }));
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Done{"2 ord inklistrade"}));
    EXPECT_EQ(logLines, std::vector<std::string>{"Inklistrat i ?"});
    for (auto& work : std::exchange(restores, {})) work();
    EXPECT_EQ(clipboardText(), "användarens");

    logLines.clear();
    sounds.clear();
    dictate();
    std::exchange(transcriptions, {}).front()("ingen hämtar", nullptr);
    ASSERT_TRUE(testsupport::spinUntil([&] { return editor.pressesOf(v) == 2; }, 10s));
    checksFor(20);
    EXPECT_EQ(dictation.state(), State::idle);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Problem{Dictation::notFetchedText}));
    EXPECT_EQ(logLines, std::vector<std::string>{"Texten hämtades aldrig – urklippet återställt (aktiv app: ?)"});
    EXPECT_EQ(sounds, (Sounds{"Tink", "Pop", "Basso"}));
    EXPECT_EQ(clipboardText(), "användarens");
    ASSERT_EQ(history.items().size(), 2U);
    EXPECT_EQ(history.items()[0].text, "ingen hämtar");
}

// A press while the last text is still on its way opens the microphone at once, whatever holds
// that text up: the recogniser, a busy program's accessibility answers, a user's clipboard
// whose program does not answer, a window's program that has yet to fetch the text. Each with
// the machine quiet and with busy processes beside it; what holds the text up is let go only
// after the press.
TEST_F(DictationOnDesktopTest, APressOpensTheMicrophoneAtOnceWhateverTheLastTextWaitsFor) {
    enum class Holdup { recogniser, focusLookup, silentClipboard, unfetchedText };
    const std::pair<Holdup, const char*> holdups[] = {
        {Holdup::recogniser, "the recogniser"},
        {Holdup::focusLookup, "a busy program's accessibility answers"},
        {Holdup::silentClipboard, "a clipboard whose program does not answer"},
        {Holdup::unfetchedText, "a program that has yet to fetch the text"},
    };
    for (const auto load : {testsupport::BusyLoad{0, 0}, testsupport::BusyLoad{6, 19}}) {
        testsupport::BusyProcesses busy(load.count, load.niceness);
        for (const auto& [holdup, name] : holdups) {
            SCOPED_TRACE(busy.describe() + ", " + name);
            testsupport::PastingWindow editor(testDisplayName());
            std::promise<void> letGo;
            const std::shared_future<void> held = letGo.get_future().share();
            bool released = false;
            const platform::ScopeExit release([&] {
                if (!released) letGo.set_value();
                probe->beforeAnswer = nullptr;
            });
            std::optional<testsupport::ClipboardOwner> silent;
            if (holdup == Holdup::focusLookup) probe->beforeAnswer = [held] { held.wait_for(30s); };
            if (holdup == Holdup::silentClipboard)
                silent.emplace(testDisplayName(), testsupport::ClipboardTargets{{"UTF8_STRING", "tyst"}},
                               testsupport::ClipboardOwner::Options{.silent = true});
            if (holdup == Holdup::unfetchedText) editor.freeze();
            dictate();
            if (holdup != Holdup::recogniser) std::exchange(transcriptions, {}).front()("första", nullptr);
            if (holdup == Holdup::unfetchedText) {
                ASSERT_TRUE(testsupport::spinUntil([&] { return offered("första"); }, 10s));
            }
            sounds.clear();
            keyboard.press("RCTL");
            settle();
            EXPECT_EQ(dictation.state(), State::recording);
            EXPECT_TRUE(audio->isDelivering()) << "the microphone runs from the press";
            EXPECT_EQ(sounds, Sounds{"Tink"});

            released = true;
            letGo.set_value();
            silent.reset();
            editor.thaw();
            keyboard.release("RCTL");  // a tap: nothing more is recorded
            settle();
            if (!transcriptions.empty()) std::exchange(transcriptions, {}).front()("första", nullptr);
            // Whatever the last text's road, it ends (given up, pasted or not) and the user's
            // clipboard is put back.
            ASSERT_TRUE(testsupport::spinUntil(
                [&] {
                    for (auto& check : std::exchange(restores, {})) check();
                    loop->advance(1s);
                    return dictation.state() == State::idle;
                },
                30s));
            for (auto& check : std::exchange(restores, {})) check();
        }
    }
}

// Where the focus cannot be told (the accessibility lookup failed, as it does when a busy
// program answers too late, or found nothing focused), the text is pasted all the same, and the
// user's clipboard (a 7.4 MB picture, sent in pieces) comes back byte for byte once the program
// fetched the text; when it never does, it comes back when the program is given up and the text
// is under Senaste. Never the dictated text in the user's clipboard's place. With busy
// processes beside it, as in the field.
TEST_F(DictationOnDesktopTest, WhenTheFocusCannotBeToldTheUsersClipboardStillComesBack) {
    std::string picture(7'400'000, '\0');
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 7 + i / 1000) % 251);
    testsupport::ClipboardOwner user(testDisplayName(), {{"image/png", picture}, {"text/uri-list", "file:///bild.png"}},
                                     {.incrementalChunk = 256 * 1024});
    testsupport::BusyProcesses busy(10, 19);
    struct Case {
        const char* name;
        testsupport::ScriptedFocusProbe::Focus focus;
        bool fetches;
        HUDModel::Phase shown;
    };
    const Case cases[] = {
        {"the lookup failed, fetched", testsupport::ScriptedFocusProbe::failed(), true, HUDModel::Done{"2 ord inklistrade"}},
        {"nothing focused, fetched", testsupport::ScriptedFocusProbe::nothingFocused(), true,
         HUDModel::Done{"2 ord inklistrade"}},
        {"the lookup failed, never fetched", testsupport::ScriptedFocusProbe::failed(), false,
         HUDModel::Problem{Dictation::notFetchedText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::PastingWindow editor(testDisplayName(), {.ignoresPaste = !c.fetches});
        probe->focus = c.focus;
        dictate();
        answer("ett två", nullptr, true);
        ASSERT_TRUE(editor.awaitHandled(1));
        if (c.fetches) {
            EXPECT_EQ(editor.pastes(), std::vector<std::optional<std::string>>{"ett två"});
        }
        EXPECT_EQ(phase(), c.shown);
        for (auto& restore : std::exchange(restores, {})) restore();  // a second after the fetch
        const auto seen = testsupport::readClipboardWhileServing(testDisplayName());
        ASSERT_TRUE(seen);
        EXPECT_FALSE(seen->contains("UTF8_STRING")) << "the dictated text is not left in the user's clipboard";
        EXPECT_EQ(seen->at("text/uri-list"), "file:///bild.png");
        EXPECT_TRUE(seen->at("image/png") == picture) << "the picture comes back byte for byte";
    }
    EXPECT_EQ(history.items().size(), 3U);
}

// After a paste into a field that ignores Ctrl+V, the user dictates into another window two
// seconds later: that text is pasted as soon as it is recognised, not when the first is given
// up; the first one's outcome is told when it comes, and the user's clipboard is back after both.
TEST_F(DictationOnDesktopTest, TheNextDictationNeverWaitsForAPasteStillPendingInAnotherWindow) {
    testsupport::ClipboardOwner user(testDisplayName(), {{"UTF8_STRING", "användarens"}});
    testsupport::PastingWindow ignoring(testDisplayName(), {.instanceName = "canvas", .className = "Canvas",
                                                            .ignoresPaste = true});
    dictate();
    answer("ingen tar den");
    ASSERT_TRUE(ignoring.awaitHandled(1));
    EXPECT_EQ(dictation.state(), State::writing);
    loop->advance(2s);

    testsupport::PastingWindow other(testDisplayName(), {.instanceName = "mousepad", .className = "Mousepad"});
    dictate();
    answer("hit");
    ASSERT_TRUE(other.awaitHandled(1));
    EXPECT_EQ(other.pastes(), std::vector<std::optional<std::string>>{"hit"});
    // No check of the first paste has run: no time had to pass.
    EXPECT_TRUE(testsupport::spinUntil([&] { return phase() == HUDModel::Phase(HUDModel::Done{"1 ord inklistrat"}); }));
    EXPECT_EQ(dictation.state(), State::writing) << "the first text is still awaited";

    sounds.clear();
    ASSERT_TRUE(untilIdle());
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Problem{Dictation::notFetchedText}));
    EXPECT_EQ(sounds, Sounds{"Basso"});
    EXPECT_EQ(logLines, (std::vector<std::string>{"Inklistrat i ?", "Texten hämtades aldrig – urklippet återställt (aktiv app: ?)"}));
    for (auto& restore : std::exchange(restores, {})) restore();
    EXPECT_EQ(clipboardText(), "användarens");
    EXPECT_EQ(history.items().size(), 2U);
}

// gedit stops at the Ctrl+V for longer than the program waits: the pill says that nothing was
// pasted, and when gedit goes on it pastes nothing, neither the text nor the user's clipboard.
// The user copies something while another paste is pending in a stopped program: that program
// gets the dictated text when it goes on, the pill says it was pasted, and the user's copy is
// what the clipboard holds.
TEST_F(DictationOnDesktopTest, WhatAStoppedProgramPastesLaterAgreesWithThePill) {
    testsupport::ClipboardOwner user(testDisplayName(), {{"UTF8_STRING", "användarens"}});
    testsupport::PastingWindow gedit(testDisplayName());
    gedit.freeze();
    dictate();
    answer("för sent");
    ASSERT_TRUE(testsupport::spinUntil([&] { return offered("för sent"); }, 10s));
    keyboard.awaitLaterServerTime();  // the program waits seconds before it gives up
    ASSERT_TRUE(untilIdle());
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Problem{Dictation::notFetchedText}));
    EXPECT_EQ(clipboardText(), "användarens");
    gedit.thaw();
    ASSERT_TRUE(gedit.awaitHandled(1));
    EXPECT_EQ(gedit.pastes(), std::vector<std::optional<std::string>>{std::nullopt});

    gedit.freeze();
    dictate();
    answer("i tid");
    ASSERT_TRUE(testsupport::spinUntil([&] { return offered("i tid"); }, 10s));
    keyboard.awaitLaterServerTime();
    testsupport::ClipboardOwner copied(testDisplayName(), {{"UTF8_STRING", "kopierat under tiden"}});
    ASSERT_TRUE(testsupport::spinUntil([&] { return copied.lost(); }, 10s)) << "the copy is held here";
    EXPECT_EQ(clipboardText(), "kopierat under tiden");
    gedit.thaw();
    ASSERT_TRUE(gedit.awaitHandled(2));
    EXPECT_EQ(gedit.pastes().back(), "i tid");
    ASSERT_TRUE(testsupport::spinUntil([&] { return dictation.state() == State::idle; }));
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Done{"2 ord inklistrade"}));
    for (auto& restore : std::exchange(restores, {})) restore();
    EXPECT_EQ(clipboardText(), "kopierat under tiden");
}
