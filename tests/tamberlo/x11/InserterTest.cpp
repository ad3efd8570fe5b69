#include "tamberlo/x11/Inserter.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/BusyProcesses.hpp"
#include "support/ChildProcess.hpp"
#include "support/PastingWindow.hpp"
#include "support/QtEventLoop.hpp"
#include "support/ScriptedFocusProbe.hpp"
#include "support/X11Clipboard.hpp"
#include "support/X11FocusedWindow.hpp"
#include "support/XTestKeyboard.hpp"
#include "support/XvfbServer.hpp"
#include "tamberlo/core/MainLoop.hpp"
#include "tamberlo/x11/KeyListener.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

namespace tamberlo {
namespace {

using namespace std::chrono_literals;

using testsupport::ClipboardTargets;
using testsupport::ScriptedFocusProbe;
using Focus = FocusProbe::Focus;

// Restores that the inserter scheduled, run when the test says.
struct ManualScheduler {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;

    Inserter::Scheduler scheduler() {
        return [this](std::chrono::milliseconds delay, std::function<void()> work) {
            pending.emplace_back(delay, std::move(work));
        };
    }
    void runAll() {
        auto due = std::move(pending);
        pending.clear();
        for (auto& [delay, work] : due) work();
    }
};

using Outcome = Inserter::Outcome;

// The clipboard as another program reads it, while this thread serves its own clipboard.
std::optional<ClipboardTargets> clipboardSeenFromOutside() {
    return testsupport::readClipboardWhileServing(testsupport::testDisplayName());
}
std::optional<std::string> clipboardTextSeenFromOutside() {
    return testsupport::clipboardTextWhileServing(testsupport::testDisplayName());
}

// Pastes and waits for the outcome, serving the event loop meanwhile (another program's
// clipboard is read on a thread of its own). The text is fetched once it is on offer, as the
// focused window's program does on Ctrl+V: by `target`, or else by a program of its own (with
// no window known to have the focus, any program's fetch counts).
Outcome pasteInto(Inserter& inserter, const std::string& text, std::optional<std::uint64_t> window = std::nullopt,
                  testsupport::X11FocusedWindow* target = nullptr) {
    std::optional<Outcome> outcome;
    bool sent = false;
    inserter.paste(text, window, [&] { sent = true; }, [&](Outcome done) { outcome = done; });
    EXPECT_TRUE(testsupport::spinUntil([&] { return outcome.has_value() || sent; }, std::chrono::seconds(30)));
    if (!outcome) {
        if (target)
            target->pasteClipboard();
        else
            clipboardSeenFromOutside();
    }
    EXPECT_TRUE(testsupport::spinUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(sent, outcome == Outcome::pasted) << "the keys went out exactly when the text was fetched here";
    return outcome.value_or(Outcome::clipboardFailed);
}

// How the programs that paste stamp their requests: with the key's time (GTK, Qt, xterm) or
// with CurrentTime (Chromium, xclip).
const std::pair<testsupport::PastingWindow::Stamp, const char*> requestStamps[] = {
    {testsupport::PastingWindow::Stamp::keyTime, "stamped with the key's time"},
    {testsupport::PastingWindow::Stamp::currentTime, "stamped CurrentTime"},
};

// A paste whose outcome the test awaits itself: `sent` once the keys went out, then `outcome`.
struct PendingPaste {
    bool sent = false;
    std::optional<Outcome> outcome;
    void start(Inserter& inserter, const std::string& text, std::optional<std::uint64_t> window = std::nullopt) {
        inserter.paste(text, window, [this] { sent = true; }, [this](Outcome done) { outcome = done; });
        EXPECT_TRUE(testsupport::spinUntil([this] { return sent || outcome.has_value(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(sent);
    }
};

class InserterTest : public testing::Test {
protected:
    void SetUp() override { inserter.clipboard().clear(); }

    std::shared_ptr<ScriptedFocusProbe> probe = std::make_shared<ScriptedFocusProbe>();
    ManualScheduler restores;
    Inserter inserter{{.displayName = testsupport::testDisplayName(), .probe = probe,
                       .scheduler = restores.scheduler()}};
};

TEST_F(InserterTest, TargetFollowsTheFocusedElement) {
    struct Case {
        Focus focus;
        Inserter::Target expected;
    };
    const Case cases[] = {
        {ScriptedFocusProbe::failed(), Inserter::Target::unavailable},
        {ScriptedFocusProbe::nothingFocused(), Inserter::Target::notEditable},
        {ScriptedFocusProbe::found("text"), Inserter::Target::editable},  // a text area, even read-only
        {ScriptedFocusProbe::found("entry"), Inserter::Target::editable},
        {ScriptedFocusProbe::found("combo box"), Inserter::Target::editable},
        {ScriptedFocusProbe::found("document web", true), Inserter::Target::editable},
        {ScriptedFocusProbe::found("paragraph", false, true), Inserter::Target::editable},
        {ScriptedFocusProbe::found("terminal", true, true), Inserter::Target::terminal},
        {ScriptedFocusProbe::found("push button"), Inserter::Target::notEditable},
        {ScriptedFocusProbe::found(std::nullopt), Inserter::Target::notEditable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focus.element.role.value_or("(no role)"));
        probe->focus = c.focus;
        EXPECT_EQ(inserter.target(), c.expected);
    }
}

TEST_F(InserterTest, TerminalsAreKnownByTheirWindowWhateverTheirAccessibilitySays) {
    probe->focus = ScriptedFocusProbe::found("text", true, true);
    const std::pair<const char*, const char*> terminals[] = {
        {"xterm", "XTerm"}, {"urxvt", "URxvt"}, {"gnome-terminal-server", "Gnome-terminal"}, {"kitty", "kitty"},
        {"Alacritty", "Alacritty"}, {"xfce4-terminal", "Xfce4-terminal"}};
    for (const auto& [instance, name] : terminals) {
        SCOPED_TRACE(name);
        testsupport::X11FocusedWindow window(testsupport::testDisplayName(), instance, name);
        EXPECT_EQ(inserter.target(), Inserter::Target::terminal);
    }
    testsupport::X11FocusedWindow editor(testsupport::testDisplayName(), "mousepad", "Mousepad");
    EXPECT_EQ(inserter.target(), Inserter::Target::editable);
}

TEST_F(InserterTest, AFocusedProgramWithoutAccessibilityCannotBeInspected) {
    probe->focus = ScriptedFocusProbe::notInspectable();
    testsupport::X11FocusedWindow window(testsupport::testDisplayName(), "zenity", "Zenity");
    EXPECT_EQ(inserter.target(), Inserter::Target::unavailable);
    EXPECT_FALSE(inserter.inPasswordField());  // nothing tells: the paste is not held back
    window.close();  // nothing has the focus
    EXPECT_EQ(inserter.target(), Inserter::Target::notEditable);
}

TEST_F(InserterTest, PasswordFieldIsKnownByItsRoleAndAKeyboardGrabApartFromIt) {
    const Focus focuses[] = {ScriptedFocusProbe::found("password text"), ScriptedFocusProbe::found("menu item"),
                             ScriptedFocusProbe::failed(), ScriptedFocusProbe::nothingFocused()};
    for (const auto& focus : focuses) {
        SCOPED_TRACE(focus.element.role.value_or("(no element)"));
        probe->focus = focus;
        const bool password = focus.element.role == "password text";
        EXPECT_EQ(inserter.inPasswordField(), password);
        EXPECT_FALSE(inserter.keyboardGrabbed());
        // Another program holding the whole keyboard: a prompt or an open menu.
        Display* other = XOpenDisplay(testsupport::testDisplayName().c_str());
        ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
                  GrabSuccess);
        XSync(other, False);
        EXPECT_EQ(inserter.inPasswordField(), password);
        EXPECT_TRUE(inserter.keyboardGrabbed());
        XCloseDisplay(other);
        EXPECT_FALSE(inserter.keyboardGrabbed());
    }
}

TEST_F(InserterTest, OwnTextIsMarkedSoClipboardManagersSkipIt) {
    testsupport::X11FocusedWindow editor(testsupport::testDisplayName(), "mousepad", "Mousepad");
    PendingPaste paste;
    paste.start(inserter, "hej då", editor.id());
    auto seen = clipboardSeenFromOutside();  // a clipboard manager, before the window fetches it
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->at("UTF8_STRING"), "hej då");
    EXPECT_TRUE(seen->contains(Inserter::transientType));
    EXPECT_EQ(seen->at(Inserter::passwordManagerHint), "secret");
    EXPECT_FALSE(paste.outcome) << "a clipboard manager's read is no paste";
    EXPECT_EQ(editor.pasteClipboard(), "hej då");
    EXPECT_TRUE(testsupport::spinUntil([&] { return paste.outcome.has_value(); }));
    restores.runAll();
}

TEST_F(InserterTest, CopiedTextIsPlainAndStays) {
    EXPECT_TRUE(inserter.copy("kopia"));
    auto seen = clipboardSeenFromOutside();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->at("UTF8_STRING"), "kopia");
    EXPECT_FALSE(seen->contains(Inserter::transientType));
    EXPECT_FALSE(seen->contains(Inserter::passwordManagerHint));
    EXPECT_TRUE(restores.pending.empty());
}

TEST_F(InserterTest, TerminalTextIsAlsoSelectedUntilPastedFromTheSelection) {
    const std::string display = testsupport::testDisplayName();
    auto selected = [&] { return testsupport::readClipboardWhileServing(display, "PRIMARY"); };
    inserter.primarySelection().clear();
    testsupport::ClipboardOwner selection(display, {{"UTF8_STRING", "markerat"}}, {.selection = "PRIMARY"});

    ASSERT_TRUE(inserter.copyForTerminal("ls -l"));
    ASSERT_TRUE(inserter.copyForTerminal("ls -la"));  // a second one before any paste
    // The user's selection is read off the main thread before the text takes its place.
    const auto selectedByUs = [&] {
        auto local = inserter.primarySelection().localReading();
        return local && !local->content.empty();
    };
    ASSERT_TRUE(testsupport::spinUntil(selectedByUs));
    EXPECT_TRUE(restores.pending.empty());
    auto onClipboard = clipboardSeenFromOutside();
    ASSERT_TRUE(onClipboard);
    EXPECT_EQ(onClipboard->at("UTF8_STRING"), "ls -la");
    EXPECT_FALSE(onClipboard->contains(Inserter::transientType));
    EXPECT_TRUE(restores.pending.empty()) << "a paste from the clipboard leaves the selection alone";

    // The terminal pastes the selection (Shift+Insert), and again within the second.
    auto pasted = selected();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->at("UTF8_STRING"), "ls -la");
    EXPECT_TRUE(pasted->contains(Inserter::transientType));
    EXPECT_EQ(testsupport::clipboardTextWhileServing(display, "PRIMARY"), "ls -la");
    ASSERT_EQ(restores.pending.size(), 1U);
    EXPECT_EQ(restores.pending[0].first, std::chrono::milliseconds(1000));
    restores.runAll();
    EXPECT_EQ(testsupport::clipboardTextWhileServing(display, "PRIMARY"), "markerat");
    EXPECT_EQ(clipboardTextSeenFromOutside(), "ls -la");  // the clipboard keeps it

    // A selection the user makes meanwhile wins; one that was marked is not copied back.
    inserter.copyForTerminal("pwd");
    ASSERT_TRUE(selectedByUs());  // what was there is known: the text takes its place at once
    selected();
    testsupport::ClipboardOwner newer(display, {{"UTF8_STRING", "nytt"}}, {.selection = "PRIMARY"});
    restores.runAll();
    EXPECT_EQ(testsupport::clipboardTextWhileServing(display, "PRIMARY"), "nytt");
    {
        testsupport::ClipboardOwner secret(display, {{"UTF8_STRING", "lösenord"}, {Inserter::concealedType, ""}},
                                           {.selection = "PRIMARY"});
        inserter.copyForTerminal("whoami");
        ASSERT_TRUE(testsupport::spinUntil(selectedByUs));
        selected();
        restores.runAll();
    }
    EXPECT_EQ(selected(), std::nullopt);
}

TEST_F(InserterTest, PreviousTextAndImageComeBackAfterOneSecond) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    testsupport::ClipboardOwner previous(testsupport::testDisplayName(),
                                         {{"UTF8_STRING", "förra texten"}, {"image/png", png}});
    pasteInto(inserter, "ny text");
    ASSERT_FALSE(restores.pending.empty());
    for (const auto& [delay, work] : restores.pending) EXPECT_EQ(delay, std::chrono::milliseconds(1000));
    restores.runAll();

    auto seen = clipboardSeenFromOutside();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->at("UTF8_STRING"), "förra texten");
    EXPECT_EQ(seen->at("image/png"), png);
    EXPECT_FALSE(seen->contains(Inserter::transientType));
}

TEST_F(InserterTest, MarkedOrEmptyClipboardIsEmptiedNotRestored) {
    const std::vector<ClipboardTargets> marked = {
        {{"UTF8_STRING", "lösenord"}, {Inserter::concealedType, ""}},
        {{"UTF8_STRING", "tillfälligt"}, {Inserter::transientType, ""}},
        {{"UTF8_STRING", "lösenord"}, {Inserter::passwordManagerHint, "secret"}},
    };
    for (const auto& targets : marked) {
        SCOPED_TRACE(std::prev(targets.end())->first);
        testsupport::ClipboardOwner previous(testsupport::testDisplayName(), targets);
        pasteInto(inserter, "diktat");
        restores.runAll();
        EXPECT_EQ(clipboardSeenFromOutside(), std::nullopt);
    }
    pasteInto(inserter, "diktat");  // the clipboard was empty before
    restores.runAll();
    EXPECT_EQ(clipboardSeenFromOutside(), std::nullopt);
}

TEST_F(InserterTest, ACopyMadeMeanwhileWins) {
    testsupport::ClipboardOwner before(testsupport::testDisplayName(), {{"UTF8_STRING", "före"}});
    pasteInto(inserter, "diktat");
    testsupport::ClipboardOwner copied(testsupport::testDisplayName(), {{"UTF8_STRING", "kopierat"}});
    restores.runAll();
    EXPECT_FALSE(copied.lost());
    EXPECT_EQ(clipboardSeenFromOutside()->at("UTF8_STRING"), "kopierat");

    // The same when this program itself writes to the clipboard meanwhile.
    pasteInto(inserter, "diktat");
    inserter.copy("eget");
    restores.runAll();
    EXPECT_EQ(clipboardSeenFromOutside()->at("UTF8_STRING"), "eget");
}

TEST_F(InserterTest, QuickPastesBringBackWhatTheUserHadOnceAfterTheLast) {
    testsupport::ClipboardOwner original(testsupport::testDisplayName(), {{"UTF8_STRING", "ORIGINAL"}});
    pasteInto(inserter, "första");
    const std::size_t firstPasteTasks = restores.pending.size();
    pasteInto(inserter, "andra");  // within the first one's second
    auto pending = std::exchange(restores.pending, {});
    for (std::size_t i = 0; i < firstPasteTasks; ++i) pending[i].second();  // taken over by the second paste
    EXPECT_EQ(clipboardTextSeenFromOutside(), "andra");
    for (std::size_t i = firstPasteTasks; i < pending.size(); ++i) pending[i].second();
    EXPECT_EQ(clipboardTextSeenFromOutside(), "ORIGINAL");
    restores.pending.clear();

    // What the user copies between two pastes is what comes back.
    pasteInto(inserter, "tredje");
    testsupport::ClipboardOwner copied(testsupport::testDisplayName(), {{"UTF8_STRING", "NYTT"}});
    pasteInto(inserter, "fjärde");
    restores.runAll();
    EXPECT_EQ(clipboardTextSeenFromOutside(), "NYTT");
}

// The clipboard of a program that answers each request late (0.6 s, 2 s) is waited for and
// comes back whole; one that never answers is not taken over, and nothing is pasted.
TEST_F(InserterTest, ASlowClipboardIsWaitedForAndAHungOneIsLeftAlone) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    for (const auto delay : {std::chrono::milliseconds(600), std::chrono::milliseconds(2000)}) {
        SCOPED_TRACE(delay.count());
        testsupport::ClipboardOwner slow(testsupport::testDisplayName(), {{"image/png", png}},
                                         {.answerDelay = delay});
        EXPECT_EQ(pasteInto(inserter, "diktat"), Outcome::pasted);
        EXPECT_TRUE(inserter.clipboard().localReading()) << "the text took the clipboard";
        restores.runAll();
        auto seen = clipboardSeenFromOutside();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->at("image/png"), png);
    }

    Inserter impatient({.displayName = testsupport::testDisplayName(), .probe = probe,
                        .scheduler = restores.scheduler(),
                        .readLimits = {.answerTimeout = std::chrono::milliseconds(200)}});
    testsupport::ClipboardOwner hung(testsupport::testDisplayName(), {{"image/png", png}}, {.silent = true});
    EXPECT_EQ(pasteInto(impatient, "diktat"), Outcome::clipboardBusy);
    EXPECT_FALSE(hung.lost()) << "the user's clipboard stays with its owner";
    EXPECT_TRUE(restores.pending.empty());
    EXPECT_EQ(impatient.clipboard().localReading(), std::nullopt);
}

// Pictures of 8 and 20 MB (more than the X server takes in one request), copied in a program
// that sends them in pieces, come back whole after a paste, with busy processes beside it.
TEST_F(InserterTest, ALargePictureComesBackWholeUnderLoad) {
    for (const std::size_t size : {std::size_t{8} << 20, std::size_t{20} << 20}) {
        SCOPED_TRACE(size);
        std::string image(size, '\0');
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 31 + i / 4096) % 253);
        testsupport::BusyProcesses busy(2, 0);
        {
            testsupport::ClipboardOwner owner(testsupport::testDisplayName(),
                                              {{"image/png", image}, {"UTF8_STRING", "bild"}},
                                              {.incrementalChunk = 256 * 1024});
            EXPECT_EQ(pasteInto(inserter, "diktat"), Outcome::pasted);
        }
        restores.runAll();
        auto seen = clipboardSeenFromOutside();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->at("UTF8_STRING"), "bild");
        EXPECT_TRUE(seen->at("image/png") == image);
        EXPECT_EQ(inserter.clipboard().transfersUnderWay(), 0u);
    }
}

// The keys go to the window the text is for, with nothing able to move the focus between the
// look and the keys; when another window has the focus, nothing is taken or sent.
TEST_F(InserterTest, KeysGoOnlyToTheWindowTheTextIsFor) {
    testsupport::ClipboardOwner user(testsupport::testDisplayName(), {{"UTF8_STRING", "användarens"}});
    testsupport::X11FocusedWindow meant(testsupport::testDisplayName(), "zenity", "Zenity");
    testsupport::X11FocusedWindow other(testsupport::testDisplayName(), "mousepad", "Mousepad");  // has the focus now
    testsupport::XTestKeyboard keyboard(testsupport::testDisplayName());
    const unsigned v = keyboard.keycode("AB04");
    EXPECT_EQ(pasteInto(inserter, "diktat", meant.id()), Outcome::focusMoved);
    EXPECT_FALSE(user.lost());
    EXPECT_EQ(inserter.clipboard().localReading(), std::nullopt) << "another program still owns it";
    EXPECT_TRUE(restores.pending.empty());
    EXPECT_EQ(pasteInto(inserter, "diktat", other.id(), &other), Outcome::pasted);
    EXPECT_EQ(other.pressesOf(v), 1);
    EXPECT_EQ(meant.pressesOf(v), 0);
    restores.runAll();
    EXPECT_EQ(clipboardTextSeenFromOutside(), "användarens");
}

// A program busy for three seconds as Ctrl+V arrives (a large document, a slow machine) fetches
// the text late and still gets it; the user's clipboard comes back a second after that. A
// clipboard manager reading the text meanwhile does not count as the fetch.
TEST_F(InserterTest, AProgramThatFetchesTheTextLateGetsItAndTheClipboardComesBackAfter) {
    const std::string display = testsupport::testDisplayName();
    testsupport::ClipboardOwner user(display, {{"UTF8_STRING", "användarens"}});
    testsupport::X11FocusedWindow editor(display, "gedit", "Gedit");
    testsupport::XTestKeyboard keyboard(display);
    std::optional<Outcome> outcome;
    inserter.paste("diktat", editor.id(), {}, [&](Outcome done) { outcome = done; });
    ASSERT_TRUE(testsupport::spinUntil([&] { return editor.pressesOf(keyboard.keycode("AB04")) == 1; }, 30s));
    EXPECT_EQ(clipboardTextSeenFromOutside(), "diktat");  // a clipboard manager
    for (int second = 0; second < 3; ++second) {  // the program is busy
        ASSERT_EQ(restores.pending.size(), 1U);
        EXPECT_EQ(restores.pending[0].first, Inserter::fetchCheckInterval);
        restores.runAll();
        testsupport::spinOnce();
        EXPECT_FALSE(outcome) << "told before the program fetched the text";
    }
    EXPECT_EQ(editor.pasteClipboard(), "diktat");
    ASSERT_TRUE(testsupport::spinUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, Outcome::pasted);
    restores.runAll();  // the last check, and the restore a second after the fetch
    EXPECT_EQ(clipboardTextSeenFromOutside(), "användarens");
    EXPECT_TRUE(restores.pending.empty());
}

// A program that never fetches the text is given up once the deadline has passed, and one whose
// window closes at once: the user's clipboard comes back, and the outcome says what happened.
TEST_F(InserterTest, AProgramThatNeverFetchesOrClosesGivesTheClipboardBack) {
    const std::string display = testsupport::testDisplayName();
    Inserter patient({.displayName = display, .probe = probe, .scheduler = restores.scheduler(),
                      .fetchDeadline = std::chrono::milliseconds(3000)});
    testsupport::ClipboardOwner user(display, {{"UTF8_STRING", "användarens"}});
    struct Case {
        const char* name;
        bool windowCloses;
        int checks;  // before the outcome is known
        Outcome outcome;
    };
    const Case cases[] = {
        {"never fetches", false, 3, Outcome::notFetched},
        {"the window closes", true, 1, Outcome::targetClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::X11FocusedWindow editor(display, "gedit", "Gedit");
        PendingPaste paste;
        paste.start(patient, "diktat", editor.id());
        if (c.windowCloses) editor.close();
        for (int check = 1; check <= c.checks; ++check) {
            EXPECT_FALSE(paste.outcome) << "told after " << check - 1 << " checks";
            restores.runAll();
            testsupport::spinOnce();
        }
        EXPECT_TRUE(testsupport::spinUntil([&] { return paste.outcome.has_value(); }));
        EXPECT_EQ(paste.outcome, c.outcome);
        EXPECT_TRUE(restores.pending.empty());
        EXPECT_EQ(clipboardTextSeenFromOutside(), "användarens");
    }
}

// A program busy at the Ctrl+V (stopped, swapping) gets to it after the text was given up and
// the user's clipboard put back: it gets nothing, neither the text nor the user's clipboard, so
// that the pill's «inget inklistrat» stays true. Its requests are stamped with the key's time
// (GTK, Qt) or with CurrentTime (Chromium); a paste the user makes there afterwards gets their
// clipboard again.
TEST_F(InserterTest, ALateFetchAfterTheProgramWasGivenUpGetsNothing) {
    const std::string display = testsupport::testDisplayName();
    Inserter patient({.displayName = display, .probe = probe, .scheduler = restores.scheduler(),
                      .fetchDeadline = std::chrono::milliseconds(2000)});
    testsupport::ClipboardOwner user(display, {{"UTF8_STRING", "användarens"}});
    testsupport::XTestKeyboard keyboard(display);
    for (const auto& [stamp, stamped] : requestStamps) {
        SCOPED_TRACE(stamped);
        testsupport::PastingWindow editor(display, {.stamp = stamp});
        editor.freeze();
        PendingPaste paste;
        paste.start(patient, "diktat", editor.id());
        keyboard.awaitLaterServerTime();  // the program is given up seconds after the keys
        while (!paste.outcome && !restores.pending.empty()) {
            restores.runAll();
            testsupport::spinOnce();
        }
        ASSERT_TRUE(testsupport::spinUntil([&] { return paste.outcome.has_value(); }));
        EXPECT_EQ(paste.outcome, Outcome::notFetched);
        EXPECT_EQ(clipboardTextSeenFromOutside(), "användarens");

        editor.thaw();
        ASSERT_TRUE(editor.awaitHandled(1));
        EXPECT_EQ(editor.pastes(), std::vector<std::optional<std::string>>{std::nullopt});
        restores.runAll();  // the moment the late paste is refused in
        keyboard.press("LCTL");
        keyboard.tap("AB04");
        keyboard.release("LCTL");
        ASSERT_TRUE(editor.awaitHandled(2));
        EXPECT_EQ(editor.pastes().back(), "användarens");
        restores.runAll();
    }
}

// The user copies in another program while a busy program has yet to fetch the text: that
// program still gets the text when it gets to its Ctrl+V, and the pill may say so; the user's
// copy is what the clipboard holds, for the user's own pastes and afterwards. The other program
// answers any request, however old its stamp, as GTK programs do.
TEST_F(InserterTest, ACopyMadeWhileATextIsAwaitedNeverReachesTheBusyProgram) {
    const std::string display = testsupport::testDisplayName();
    testsupport::ClipboardOwner user(display, {{"UTF8_STRING", "före"}});
    testsupport::XTestKeyboard keyboard(display);
    for (const auto& [stamp, stamped] : requestStamps) {
        SCOPED_TRACE(stamped);
        testsupport::PastingWindow editor(display, {.stamp = stamp});
        editor.freeze();
        PendingPaste paste;
        paste.start(inserter, "diktat", editor.id());
        keyboard.awaitLaterServerTime();  // the user copies a moment after the keys
        testsupport::ClipboardOwner copied(display, {{"UTF8_STRING", "kopia"}, {"image/png", "PNG"}});
        // The copy is held here from now on.
        ASSERT_TRUE(testsupport::spinUntil([&] { return copied.lost(); }, std::chrono::seconds(30)));
        EXPECT_EQ(clipboardTextSeenFromOutside(), "kopia");
        EXPECT_FALSE(paste.outcome);

        editor.thaw();
        ASSERT_TRUE(editor.awaitHandled(1));
        EXPECT_EQ(editor.pastes(), std::vector<std::optional<std::string>>{"diktat"});
        ASSERT_TRUE(testsupport::spinUntil([&] { return paste.outcome.has_value(); }));
        EXPECT_EQ(paste.outcome, Outcome::pasted);
        restores.runAll();
        const auto seen = clipboardSeenFromOutside();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->at("UTF8_STRING"), "kopia");
        EXPECT_EQ(seen->at("image/png"), "PNG");
    }
}

// A text waits for one window's program while the next is pasted into another window: each
// program gets its own text whenever it gets to its Ctrl+V, and the user's clipboard comes
// back once, after both.
TEST_F(InserterTest, EachWindowGetsItsOwnTextWhileTheOtherIsStillAwaited) {
    const std::string display = testsupport::testDisplayName();
    testsupport::ClipboardOwner user(display, {{"UTF8_STRING", "användarens"}});
    for (const auto& [stamp, stamped] : requestStamps) {
        SCOPED_TRACE(stamped);
        testsupport::PastingWindow busy(display, {.stamp = stamp});
        busy.freeze();
        PendingPaste first;
        first.start(inserter, "till den upptagna", busy.id());
        testsupport::PastingWindow other(display, {.instanceName = "mousepad", .className = "Mousepad", .stamp = stamp});
        PendingPaste second;
        second.start(inserter, "till den andra", other.id());
        ASSERT_TRUE(other.awaitHandled(1));
        EXPECT_EQ(other.pastes(), std::vector<std::optional<std::string>>{"till den andra"});
        ASSERT_TRUE(testsupport::spinUntil([&] { return second.outcome.has_value(); }));
        EXPECT_EQ(second.outcome, Outcome::pasted);
        EXPECT_FALSE(first.outcome);

        restores.runAll();  // a second after the second fetch: the first is still awaited
        busy.thaw();
        ASSERT_TRUE(busy.awaitHandled(1));
        EXPECT_EQ(busy.pastes(), std::vector<std::optional<std::string>>{"till den upptagna"});
        ASSERT_TRUE(testsupport::spinUntil([&] { return first.outcome.has_value(); }));
        EXPECT_EQ(first.outcome, Outcome::pasted);
        restores.runAll();
        EXPECT_EQ(clipboardTextSeenFromOutside(), "användarens");
        restores.pending.clear();
    }
}

// A Qt program's copied picture: it offers image/png and makes image/xpm, image/bmp and its own
// image format on request, the xpm huge and slow. What it holds (the png) is kept; the renderings
// are not asked for, and dictation goes on.
TEST_F(InserterTest, APictureIsKeptWithoutTheRenderingsItsOwnerOffers) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string xpm(17 * 1024 * 1024, 'x');
    testsupport::ClipboardOwner qt(testsupport::testDisplayName(),
                                   {{"image/png", png}, {"image/xpm", xpm}, {"image/bmp", "BM"},
                                    {"application/x-qt-image", png}, {"text/uri-list", "file:///tmp/bild.png"}},
                                   {.unanswered = {"image/xpm", "image/bmp", "application/x-qt-image"}});
    EXPECT_EQ(pasteInto(inserter, "diktat"), Outcome::pasted);
    restores.runAll();
    auto seen = clipboardSeenFromOutside();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->at("image/png"), png);
    EXPECT_EQ(seen->at("text/uri-list"), "file:///tmp/bild.png");
    EXPECT_FALSE(seen->contains("image/xpm"));
    EXPECT_FALSE(seen->contains("image/bmp"));
}

// While the clipboard is read, another program copies and then the first copies again: the same
// window owns it as before, yet the newest copy is what comes back.
TEST_F(InserterTest, ACopyAgainByTheSameProgramDuringTheReadIsNoticed) {
    const std::string display = testsupport::testDisplayName();
    testsupport::ClipboardOwner first(display, {{"UTF8_STRING", "första kopian"}});
    std::unique_ptr<testsupport::ClipboardOwner> other;
    bool copied = false;
    // The copies happen once the read has what it asked for, before the paste takes over.
    Inserter watched({.displayName = display, .probe = probe, .scheduler = restores.scheduler(),
                      .post = [&](std::function<void()> work) {
                          if (!std::exchange(copied, true)) {
                              other = std::make_unique<testsupport::ClipboardOwner>(
                                  display, ClipboardTargets{{"UTF8_STRING", "annat program"}});
                              first.copyAgain({{"UTF8_STRING", "nyaste kopian"}});
                          }
                          QtMainLoop::shared()->post(std::move(work));
                      }});
    EXPECT_EQ(pasteInto(watched, "diktat"), Outcome::pasted);
    EXPECT_TRUE(copied);
    restores.runAll();
    EXPECT_EQ(clipboardTextSeenFromOutside(), "nyaste kopian");
}

TEST(InserterTarget, RawValuesRoundTrip) {
    int expected = 0;
    for (auto target : Inserter::allTargets) {
        EXPECT_EQ(rawValue(target), expected++);
        EXPECT_EQ(Inserter::targetFromRawValue(rawValue(target)), target);
    }
    EXPECT_EQ(Inserter::targetFromRawValue(4), std::nullopt);
    EXPECT_EQ(Inserter::targetFromRawValue(-1), std::nullopt);
}

TEST(InserterSnapshot, MarkedOrUnreadableContentIsNeverCopied) {
    using Content = X11Clipboard::Content;
    const Content plain = {{"UTF8_STRING", "UTF8_STRING", 8, "a"},
                           {Inserter::passwordManagerHint, Inserter::passwordManagerHint, 8, "public"}};
    EXPECT_EQ(Inserter::snapshot(plain), plain);
    EXPECT_EQ(Inserter::snapshot(Content{}), Content{});
    EXPECT_EQ(Inserter::snapshot(std::nullopt), std::nullopt);
    for (const char* marker : {Inserter::concealedType, Inserter::transientType}) {
        Content marked = plain;
        marked.push_back({marker, marker, 8, ""});
        EXPECT_EQ(Inserter::snapshot(marked), std::nullopt) << marker;
    }
    Content secret = {{"UTF8_STRING", "UTF8_STRING", 8, "a"},
                      {Inserter::passwordManagerHint, Inserter::passwordManagerHint, 8, "secret"}};
    EXPECT_EQ(Inserter::snapshot(secret), std::nullopt);
}

TEST(InserterWithoutDisplay, PasteAndQueriesFailSoftly) {
    ManualScheduler restores;
    Inserter inserter({.displayName = testsupport::XvfbServer::absentDisplayName(), .probe = nullptr,
                       .scheduler = restores.scheduler()});
    EXPECT_EQ(inserter.target(), Inserter::Target::unavailable);
    EXPECT_FALSE(inserter.inPasswordField());
    EXPECT_FALSE(inserter.keyboardGrabbed());
    EXPECT_EQ(pasteInto(inserter, "ingen skärm"), Outcome::clipboardFailed);
    EXPECT_FALSE(inserter.copy("ingen skärm"));
    EXPECT_TRUE(restores.pending.empty());
    EXPECT_EQ(inserter.clipboard().read(), std::nullopt);
}

// A separate program with a focused line edit receives what the inserter pastes.
class InserterIntoWindowTest : public testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::WindowManagedSuite::start(); }
    static void TearDownTestSuite() { testsupport::WindowManagedSuite::stop(); }

    std::unique_ptr<testsupport::ChildProcess> startWindow(bool password) {
        std::vector<std::string> arguments{TEXT_WINDOW_PATH, "-platform", "xcb", "-display",
                                           testsupport::testDisplayName()};
        if (password) arguments.push_back("--password");
        auto window = std::make_unique<testsupport::ChildProcess>(
            testsupport::ChildProcess::Options{.arguments = arguments, .environment = {{"QT_QPA_PLATFORM", "xcb"}}});
        auto line = window->readLine(std::chrono::milliseconds(10000), testsupport::spinOnce);
        EXPECT_EQ(line, "ready");
        return window;
    }

    std::shared_ptr<ScriptedFocusProbe> probe = std::make_shared<ScriptedFocusProbe>();
    ManualScheduler restores;
    Inserter inserter{{.displayName = testsupport::testDisplayName(), .probe = probe,
                       .scheduler = restores.scheduler()}};
};

TEST_F(InserterIntoWindowTest, PastedTextArrivesInTheFocusedField) {
    auto window = startWindow(false);
    pasteInto(inserter, "Hej från Tamberlo");
    EXPECT_EQ(window->readLine(std::chrono::milliseconds(5000), testsupport::spinOnce), "text:Hej från Tamberlo");
    restores.runAll();
}

TEST_F(InserterIntoWindowTest, AModifierTheUserHoldsDoesNotSpoilThePaste) {
    // The user already holds the next dictation's right Alt (Alt on "us", AltGr on "se"), or Shift.
    struct Case {
        const char* layout;
        const char* key;
        const char* text;
        std::vector<std::string> listened;  // what the dictation keys' listener reports
    };
    const std::vector<Case> cases = {
        {"us", "RALT", "ett", {"press", "release"}},
        {"se", "RALT", " två", {"press", "release"}},
        {"us", "LFSH", " tre", {}},
    };
    auto window = startWindow(false);
    testsupport::XTestKeyboard keyboard(testsupport::testDisplayName());
    KeyListener listener(testsupport::testDisplayName());
    std::vector<std::string> listened;
    listener.onPress = [&](KeyListener::Key) { listened.push_back("press"); };
    listener.onRelease = [&] { listened.push_back("release"); };
    listener.onChord = [&] { listened.push_back("chord"); };
    ASSERT_TRUE(listener.start());
    Inserter pasting({.displayName = testsupport::testDisplayName(), .probe = probe, .scheduler = restores.scheduler(),
                      .announceKeys = [&](const std::vector<SyntheticKey>& keys) { listener.expectOwnKeys(keys); }});
    auto settle = [&] {
        keyboard.sync();
        listener.processPendingEvents(true);
        testsupport::spinOnce();
        return std::exchange(listened, {});
    };
    Display* display = keyboard.display();
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.key);
        keyboard.setLayout(c.layout);
        const unsigned code = keyboard.keycode(c.key);
        keyboard.press(c.key);
        keyboard.sync();
        ASSERT_EQ(pasteInto(pasting, c.text), Outcome::pasted);
        expected += c.text;
        EXPECT_EQ(window->readLine(std::chrono::milliseconds(5000), testsupport::spinOnce), "text:" + expected);
        restores.runAll();

        // Still held as far as every program knows, and let go when the user lets go.
        char down[32] = {};
        XQueryKeymap(display, down);
        EXPECT_TRUE(down[code / 8] & (1 << (code % 8)));
        keyboard.release(c.key);
        EXPECT_EQ(settle(), c.listened);
        XkbStateRec state{};
        XkbGetState(display, XkbUseCoreKbd, &state);
        EXPECT_EQ(state.mods, 0) << "a modifier stays down";
    }
    keyboard.setLayout("us");
}

}  // namespace
}  // namespace tamberlo
