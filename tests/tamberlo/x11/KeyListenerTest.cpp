#include "tamberlo/x11/KeyListener.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include "support/QtEventLoop.hpp"
#include "support/X11FocusedWindow.hpp"
#include "support/XTestKeyboard.hpp"
#include "support/XvfbServer.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

namespace tamberlo {
namespace {

using Events = std::vector<std::string>;

// Another program's focused window, counting the Escape presses it receives.
class FocusedWindow : public testsupport::X11FocusedWindow {
public:
    explicit FocusedWindow(const std::string& displayName)
        : X11FocusedWindow(displayName), escape_(testsupport::XTestKeyboard(displayName).keycode("ESC")) {}
    int escapePresses() { return pressesOf(escape_); }

private:
    unsigned escape_;
};

class KeyListenerTest : public testing::Test {
protected:
    void SetUp() override {
        listener.onPress = [this](KeyListener::Key key) {
            events.push_back("press");
            pressedKeys.push_back(key);
        };
        listener.onRelease = [this] { events.push_back("release"); };
        listener.onChord = [this] { events.push_back("chord"); };
        listener.onEscape = [this] {
            events.push_back("escape");
            return escapeUsed;
        };
        ASSERT_TRUE(listener.start());
    }

    void TearDown() override {
        for (const char* key : {"RALT", "RCTL", "LALT", "LCTL", "ESC", "AC01"}) keyboard.release(key);
        keyboard.sync();
    }

    // Everything the listener reported for the keys sent so far.
    Events settle() {
        keyboard.sync();
        listener.processPendingEvents(true);
        // Keys sent while a grabbed Escape held the keyboard frozen reach the server's
        // queue only when the listener lets the keyboard go: one more round for those.
        listener.processPendingEvents(true);
        testsupport::spinOnce();
        auto result = events;
        events.clear();
        return result;
    }

    KeyListener listener{testsupport::testDisplayName()};
    testsupport::XTestKeyboard keyboard{testsupport::testDisplayName()};
    Events events;
    std::vector<KeyListener::Key> pressedKeys;
    bool escapeUsed = false;
};

TEST_F(KeyListenerTest, KeySequencesGiveExactlyTheirSignals) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, bool>> keys;  // key, pressed
        Events expected;
    };
    const Case cases[] = {
        {"hold", {{"RALT", true}, {"RALT", false}}, {"press", "release"}},
        {"double tap", {{"RCTL", true}, {"RCTL", false}, {"RCTL", true}, {"RCTL", false}},
         {"press", "release", "press", "release"}},
        {"chord", {{"RCTL", true}, {"AC01", true}, {"AC01", false}, {"RCTL", false}}, {"press", "chord", "release"}},
        {"key before the hold", {{"AC01", true}, {"RALT", true}, {"AC01", false}, {"RALT", false}},
         {"press", "release"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, pressed] : c.keys) pressed ? keyboard.press(key) : keyboard.release(key);
        EXPECT_EQ(settle(), c.expected);
    }
}

TEST_F(KeyListenerTest, EitherDictationKeyGivesPressThenRelease) {
    for (const char* key : {"RALT", "RCTL"}) {
        SCOPED_TRACE(key);
        keyboard.press(key);
        EXPECT_EQ(settle(), (Events{"press"}));
        EXPECT_TRUE(listener.isDown());
        keyboard.release(key);
        EXPECT_EQ(settle(), (Events{"release"}));
        EXPECT_FALSE(listener.isDown());
    }
}

TEST_F(KeyListenerTest, CallbacksArriveThroughTheEventLoopWithoutHelp) {
    keyboard.tap("RCTL");
    keyboard.sync();
    EXPECT_TRUE(testsupport::spinUntil([&] { return events.size() >= 2; }));
    EXPECT_EQ(events, (Events{"press", "release"}));
}

TEST_F(KeyListenerTest, LeftModifiersAndPlainKeysGiveNothing) {
    keyboard.tap("LALT");
    keyboard.tap("LCTL");
    keyboard.tap("AC01");
    EXPECT_EQ(settle(), Events{});
}

TEST_F(KeyListenerTest, BothDictationKeysShareOneState) {
    keyboard.press("RALT");
    keyboard.press("RCTL");
    EXPECT_EQ(settle(), (Events{"press"}));
    keyboard.release("RCTL");
    EXPECT_EQ(settle(), (Events{"release"}));
    keyboard.release("RALT");
    EXPECT_EQ(settle(), Events{});
}

TEST_F(KeyListenerTest, KeyWhileHeldIsAChordAndModifiersAreNot) {
    keyboard.press("RALT");
    keyboard.tap("AC01");
    keyboard.tap("LFSH");
    keyboard.release("RALT");
    EXPECT_EQ(settle(), (Events{"press", "chord", "release"}));
}

TEST_F(KeyListenerTest, RepeatedDictationKeyGivesOnePress) {
    keyboard.press("RALT");
    keyboard.press("RALT");
    keyboard.press("RALT");
    keyboard.release("RALT");
    EXPECT_EQ(settle(), (Events{"press", "release"}));
}

TEST_F(KeyListenerTest, EscapeIsOfferedOnceAndAChordOnlyWhenUnused) {
    struct Case {
        bool held;
        bool used;
        Events expected;
    };
    for (const auto& c : {Case{false, false, {"escape"}}, Case{false, true, {"escape"}},
                          Case{true, false, {"press", "escape", "chord", "release"}},
                          Case{true, true, {"press", "escape", "release"}}}) {
        SCOPED_TRACE(testing::Message() << "held " << c.held << " used " << c.used);
        escapeUsed = c.used;
        Events seen;
        if (c.held) keyboard.press("RCTL");
        seen = settle();  // Escape is answered at once, the others queued: keep them apart
        keyboard.tap("ESC");
        for (auto& e : settle()) seen.push_back(e);
        if (c.held) keyboard.release("RCTL");
        for (auto& e : settle()) seen.push_back(e);
        EXPECT_EQ(seen, c.expected);
    }
}

TEST_F(KeyListenerTest, RepeatedEscapeIsOfferedOnlyFirstAndRepeatsAreChordsWhileHeld) {
    keyboard.press("RALT");
    EXPECT_EQ(settle(), (Events{"press"}));
    keyboard.press("ESC");
    keyboard.press("ESC");
    keyboard.press("ESC");
    keyboard.release("ESC");
    keyboard.release("RALT");
    EXPECT_EQ(settle(), (Events{"escape", "chord", "chord", "chord", "release"}));
}

TEST_F(KeyListenerTest, HeldEscapeIsKeptFromTheFocusedWindowOnlyWhenUsed) {
    FocusedWindow window(testsupport::testDisplayName());
    listener.setEscapeHeld(true);
    settle();

    escapeUsed = true;
    keyboard.tap("ESC");
    EXPECT_EQ(settle(), (Events{"escape"}));
    EXPECT_EQ(window.escapePresses(), 0);

    escapeUsed = false;
    keyboard.tap("ESC");
    EXPECT_EQ(settle(), (Events{"escape"}));
    EXPECT_EQ(window.escapePresses(), 1);

    listener.setEscapeHeld(false);
    escapeUsed = true;  // too late to keep it: without the grab it has already gone out
    keyboard.tap("ESC");
    EXPECT_EQ(settle(), (Events{"escape"}));
    EXPECT_EQ(window.escapePresses(), 2);
}

TEST_F(KeyListenerTest, HeldEscapeStillCountsAsAChordWhenUnused) {
    FocusedWindow window(testsupport::testDisplayName());
    listener.setEscapeHeld(true);
    keyboard.press("RCTL");
    EXPECT_EQ(settle(), (Events{"press"}));
    keyboard.tap("ESC");
    keyboard.release("RCTL");
    EXPECT_EQ(settle(), (Events{"escape", "chord", "release"}));
    EXPECT_EQ(window.escapePresses(), 1);
}

TEST_F(KeyListenerTest, EscapeTakenByAnotherProgramsShortcutIsStillOffered) {
    // Ctrl+Escape is a shortcut of another program (desktop menus have it), grabbed before
    // ours: our grab of that combination fails, the Escape goes there, and is still offered.
    Display* shortcut = XOpenDisplay(testsupport::testDisplayName().c_str());
    KeyCode escape = XKeysymToKeycode(shortcut, XStringToKeysym("Escape"));
    for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XGrabKey(shortcut, escape, ControlMask | locks, DefaultRootWindow(shortcut), True, GrabModeAsync, GrabModeAsync);
    XSync(shortcut, False);

    FocusedWindow window(testsupport::testDisplayName());
    listener.setEscapeHeld(true);
    escapeUsed = true;
    keyboard.press("RCTL");
    EXPECT_EQ(settle(), (Events{"press"}));
    keyboard.tap("ESC");
    keyboard.release("RCTL");
    EXPECT_EQ(settle(), (Events{"escape", "release"}));
    EXPECT_EQ(window.escapePresses(), 0);
    XCloseDisplay(shortcut);
}

TEST_F(KeyListenerTest, KeysDuringAKeptEscapeAreStillSeen) {
    FocusedWindow window(testsupport::testDisplayName());
    listener.setEscapeHeld(true);
    escapeUsed = true;
    keyboard.press("RALT");
    EXPECT_EQ(settle(), (Events{"press"}));
    keyboard.press("ESC");
    EXPECT_EQ(settle(), (Events{"escape"}));
    keyboard.tap("AC01");      // the keyboard is ours until Escape goes up: still a chord
    keyboard.release("RALT");  // and the release must not get lost
    keyboard.release("ESC");
    EXPECT_EQ(settle(), (Events{"chord", "release"}));
    EXPECT_EQ(window.escapePresses(), 0);
}

TEST_F(KeyListenerTest, RightAltWorksAsAltGrOnASwedishLayout) {
    keyboard.setLayout("se");
    EXPECT_EQ(keyboard.keysymName("RALT"), "ISO_Level3_Shift");
    settle();  // the listener takes in the new map

    keyboard.press("RALT");
    keyboard.tap("AE02");  // AltGr+2 is "@" here: still a chord
    keyboard.release("RALT");
    EXPECT_EQ(settle(), (Events{"press", "chord", "release"}));

    // AltGr is another modifier than Alt: the Escape grab follows it.
    FocusedWindow window(testsupport::testDisplayName());
    listener.setEscapeHeld(true);
    escapeUsed = true;
    keyboard.press("RALT");
    EXPECT_EQ(settle(), (Events{"press"}));
    keyboard.tap("ESC");
    keyboard.release("RALT");
    EXPECT_EQ(settle(), (Events{"escape", "release"}));
    EXPECT_EQ(window.escapePresses(), 0);
    keyboard.setLayout("us");
}

TEST_F(KeyListenerTest, OwnSyntheticKeysAreNoChordButOtherProgramsKeysAre) {
    // The paste's Ctrl+V, sent through XTest while the user holds right Control.
    testsupport::XTestKeyboard synthetic(testsupport::testDisplayName(), testsupport::XTestKeyboard::Source::xtest);
    const unsigned control = keyboard.keycode("LCTL");
    const unsigned v = keyboard.keycode("AB04");
    auto paste = [&] {
        synthetic.press("LCTL");
        synthetic.tap("AB04");
        synthetic.release("LCTL");
        synthetic.sync();
    };
    keyboard.press("RCTL");
    EXPECT_EQ(settle(), (Events{"press"}));
    listener.expectOwnKeys({{control, true}, {v, true}, {v, false}, {control, false}});
    paste();
    EXPECT_EQ(settle(), Events{});

    // The same keys from another program that types for the user (not announced) are a chord,
    // and so are the announced keys when the user types them on the keyboard.
    paste();
    EXPECT_EQ(settle(), (Events{"chord"}));
    listener.expectOwnKeys({{v, true}, {v, false}});
    keyboard.tap("AB04");
    EXPECT_EQ(settle(), (Events{"chord"}));
    keyboard.release("RCTL");
    EXPECT_EQ(settle(), (Events{"release"}));

    // A dictation key pressed through another program's XTest works as the user's own.
    synthetic.tap("RCTL");
    EXPECT_EQ(settle(), (Events{"press", "release"}));
}

TEST_F(KeyListenerTest, AMouseButtonWhileHeldIsAChord) {
    keyboard.click(1);
    EXPECT_EQ(settle(), Events{});
    keyboard.press("RCTL");
    keyboard.click(1);
    keyboard.click(3);
    keyboard.release("RCTL");
    EXPECT_EQ(settle(), (Events{"press", "chord", "chord", "release"}));
}

TEST_F(KeyListenerTest, RightAltSaysWhenItIsAltGrInTheLayoutInUse) {
    using Key = KeyListener::Key;
    auto pressedWith = [&](const char* layout) {
        keyboard.setLayout(layout);
        settle();  // the listener takes in the new map
        pressedKeys.clear();
        keyboard.tap("RALT");
        keyboard.tap("RCTL");
        settle();
        return pressedKeys;
    };
    EXPECT_EQ(pressedWith("us"), (std::vector<Key>{Key::rightAlt, Key::rightControl}));
    EXPECT_EQ(pressedWith("se"), (std::vector<Key>{Key::altGr, Key::rightControl}));

    // Two layouts, switched by the desktop: what counts is the one in use at the press.
    EXPECT_EQ(pressedWith("us,se"), (std::vector<Key>{Key::rightAlt, Key::rightControl}));
    XkbLockGroup(keyboard.display(), XkbUseCoreKbd, 1);
    keyboard.sync();
    pressedKeys.clear();
    keyboard.tap("RALT");
    settle();
    EXPECT_EQ(pressedKeys, std::vector<Key>{Key::altGr});
    XkbLockGroup(keyboard.display(), XkbUseCoreKbd, 0);
    keyboard.setLayout("us");
}

// The focus as it was when the dictation key moved, however late the key is handled; unknown
// when a window went away between the key and the look.
TEST_F(KeyListenerTest, TheFocusAtTheKeyIsTheFocusWhenTheKeyMoved) {
    std::vector<std::optional<unsigned long>> seen;
    listener.onPress = [&](KeyListener::Key) { seen.push_back(listener.focusAtKey()); };
    listener.onRelease = [&] { seen.push_back(listener.focusAtKey()); };
    testsupport::X11FocusedWindow other(testsupport::testDisplayName(), "mousepad", "Mousepad");
    testsupport::X11FocusedWindow editor(testsupport::testDisplayName(), "zenity", "Zenity");
    const unsigned long editorWindow = editor.id();
    keyboard.press("RCTL");
    settle();
    keyboard.release("RCTL");
    keyboard.sync();
    editor.close();  // before the listener gets to the release
    settle();
    EXPECT_EQ(seen, (std::vector<std::optional<unsigned long>>{editorWindow, std::nullopt}));
    EXPECT_FALSE(listener.deliveringKey());
    EXPECT_EQ(listener.focusAtKey(), std::nullopt);

    // Nothing moving: the window that has the focus.
    seen.clear();
    testsupport::X11FocusedWindow next(testsupport::testDisplayName(), "mousepad", "Mousepad");
    keyboard.press("RCTL");
    keyboard.release("RCTL");
    settle();
    EXPECT_EQ(seen, (std::vector<std::optional<unsigned long>>{next.id(), next.id()}));
}

// With the focus following the pointer the keys go to the window under it: that is the focus at
// the key, unless the pointer moved before the listener got to look, when it cannot be told.
TEST_F(KeyListenerTest, WithTheFocusFollowingThePointerTheWindowUnderItAtTheKeyIsTheFocus) {
    std::vector<std::optional<unsigned long>> seen;
    listener.onPress = [&](KeyListener::Key) { seen.push_back(listener.focusAtKey()); };
    listener.onRelease = [&] { seen.push_back(listener.focusAtKey()); };
    Display* program = XOpenDisplay(testsupport::testDisplayName().c_str());
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const auto create = [&](int x) {
        Window window = XCreateWindow(program, DefaultRootWindow(program), x, 300, 100, 100, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapWindow(program, window);
        return window;
    };
    const Window left = create(300);
    const Window right = create(500);
    XSetInputFocus(program, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(program, False);
    keyboard.movePointer(350, 350);
    keyboard.press("RCTL");
    settle();
    keyboard.release("RCTL");
    keyboard.movePointer(550, 350);  // before the listener gets to the release
    settle();
    EXPECT_EQ(seen, (std::vector<std::optional<unsigned long>>{left, std::nullopt}));

    // The pointer at rest: the window under it.
    seen.clear();
    keyboard.press("RCTL");
    keyboard.release("RCTL");
    settle();
    EXPECT_EQ(seen, (std::vector<std::optional<unsigned long>>{right, right}));
    keyboard.movePointer(350, 350);  // no key down: nothing to tell
    settle();
    EXPECT_TRUE(seen.size() == 2U);
    XCloseDisplay(program);
}

TEST_F(KeyListenerTest, StartingAgainInstallsNothingNew) {
    EXPECT_TRUE(listener.start());
    keyboard.tap("RALT");
    EXPECT_EQ(settle(), (Events{"press", "release"}));
}

TEST(KeyListenerLosingItsDisplay, StopsQuietlyAndCanStartAgainLater) {
    auto server = std::make_unique<testsupport::XvfbServer>();
    KeyListener listener(server->displayName());
    ASSERT_TRUE(listener.start());
    listener.setEscapeHeld(true);
    server.reset();
    listener.processPendingEvents(true);
    EXPECT_FALSE(listener.isRunning());
    EXPECT_FALSE(listener.start());
}

TEST(KeyListenerWithoutDisplay, StartFailsSoftlyAndNothingElseBreaks) {
    KeyListener listener(testsupport::XvfbServer::absentDisplayName());
    EXPECT_FALSE(listener.start());
    EXPECT_FALSE(listener.isRunning());
    listener.setEscapeHeld(true);
    EXPECT_FALSE(listener.isEscapeHeld());
    listener.processPendingEvents(true);
    EXPECT_FALSE(listener.start());
}

}  // namespace
}  // namespace tamberlo
