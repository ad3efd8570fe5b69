/*
 * Asks X11Session about a running test server and compares the answers with a state the tests set
 * up themselves. In the grab and focus tests a plain Xlib connection plays the other program: it
 * grabs the keyboard, creates windows or moves the focus, and X11Session is then queried by
 * display name alone. Because the query cannot see requests still buffered on that other
 * connection, XSync has to come between changing the state and asking about it.
 */
#include "tamberlo/x11/X11Session.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/ScopedEnvironment.hpp"
#include "support/XvfbServer.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

namespace tamberlo {
namespace {

TEST(X11Session, ServerWithXTestAndXInput2IsReady) {
    EXPECT_EQ(X11Session::check(testsupport::testDisplayName()), X11Session::Readiness::ready);
}

TEST(X11Session, SessionDisplayIsTakenFromTheEnvironment) {
    // isReady() takes no display name, so DISPLAY has to be set for the length of this test.
    testsupport::ScopedEnvironment environment({{"DISPLAY", testsupport::testDisplayName()}});
    EXPECT_TRUE(X11Session::isReady());
}

TEST(X11Session, MissingDisplayIsReportedNotFatal) {
    EXPECT_EQ(X11Session::check(testsupport::XvfbServer::absentDisplayName()), X11Session::Readiness::noDisplay);
    // With no display named in the environment, the calls without an argument have nothing to
    // connect to. The grab query then answers false, so a caller cannot tell "no grab" from "no
    // server" by it alone.
    testsupport::ScopedEnvironment noDisplay;
    EXPECT_EQ(X11Session::check(), X11Session::Readiness::noDisplay);
    EXPECT_FALSE(X11Session::keyboardGrabbedElsewhere());
}

TEST(X11Session, EveryReadinessHasASwedishSentence) {
    EXPECT_EQ(X11Session::description(X11Session::Readiness::noXTest),
              "X-servern saknar tillägget XTest, så texten kan inte klistras in av sig själv.");
    // noXTest is left out of the loop because its exact text is compared just above.
    for (auto readiness : {X11Session::Readiness::ready, X11Session::Readiness::noDisplay, X11Session::Readiness::noXInput2})
        EXPECT_FALSE(X11Session::description(readiness).empty());
}

TEST(X11Session, KeyboardGrabOfAnotherProgramIsSeen) {
    const auto& name = testsupport::testDisplayName();
    EXPECT_FALSE(X11Session::keyboardGrabbedElsewhere(name));
    Display* prompt = XOpenDisplay(name.c_str());
    ASSERT_EQ(XGrabKeyboard(prompt, DefaultRootWindow(prompt), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(prompt, False);
    EXPECT_TRUE(X11Session::keyboardGrabbedElsewhere(name));
    // The server ends a client's grabs when its connection closes, so no XUngrabKeyboard is needed
    // before the last check.
    XCloseDisplay(prompt);
    EXPECT_FALSE(X11Session::keyboardGrabbedElsewhere(name));
}

TEST(X11Session, FocusedWindowIsItsTopLevelWindowWithTheProgramsClass) {
    const auto& name = testsupport::testDisplayName();
    Display* program = XOpenDisplay(name.c_str());
    // The nesting imitates a window manager that reparents: root, then frame, client and field.
    // The focus goes to the innermost window, so the answer has to join the class hint of one
    // ancestor with the id of another, the one directly below the root.
    Window frame = XCreateSimpleWindow(program, DefaultRootWindow(program), 0, 0, 200, 100, 0, 0, 0);
    Window client = XCreateSimpleWindow(program, frame, 0, 0, 200, 100, 0, 0, 0);
    Window field = XCreateSimpleWindow(program, client, 10, 10, 50, 20, 0, 0, 0);
    std::string instance = "mousepad", className = "Mousepad";
    // XClassHint wants writable char pointers, hence the std::string buffers instead of literals.
    XClassHint hint{instance.data(), className.data()};
    XSetClassHint(program, client, &hint);  // on the client, not on the manager's frame
    // Only a viewable window can take the focus, otherwise the server answers BadMatch, so field
    // and both its ancestors are mapped first.
    for (Window window : {frame, client, field}) XMapWindow(program, window);
    XSync(program, False);
    // RevertToNone decides what happens once the frame is destroyed below: the focus becomes None
    // instead of passing to a parent or to the pointer.
    XSetInputFocus(program, field, RevertToNone, CurrentTime);
    XSync(program, False);

    auto focused = X11Session::focusedWindow(name);
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->topLevel, frame);
    EXPECT_EQ(focused->instanceName, "mousepad");
    EXPECT_EQ(focused->className, "Mousepad");

    XDestroyWindow(program, frame);  // closed: the focus goes nowhere
    XSync(program, False);
    focused = X11Session::focusedWindow(name);
    // A reachable server with nothing focused still gives a value, with topLevel 0 and an empty
    // class. nullopt is the answer for a display that cannot be opened.
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->topLevel, 0U);
    EXPECT_EQ(focused->className, "");
    XCloseDisplay(program);
    EXPECT_EQ(X11Session::focusedWindow(testsupport::XvfbServer::absentDisplayName()), std::nullopt);
}

// With the focus following the pointer (PointerRoot), keys go to the window under the pointer:
// that is the window told, and another once the pointer moves.
TEST(X11Session, WithTheFocusFollowingThePointerTheWindowUnderItIsTold) {
    const auto& name = testsupport::testDisplayName();
    Display* program = XOpenDisplay(name.c_str());
    XSetWindowAttributes attributes{};
    // Override-redirect keeps a window manager from moving or reparenting the windows, so they
    // stay children of the root at the coordinates given.
    attributes.override_redirect = True;
    const auto create = [&](int x, const char* instance) {
        Window window = XCreateWindow(program, DefaultRootWindow(program), x, 300, 100, 100, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        std::string instanceName = instance, className = "Program";
        XClassHint hint{instanceName.data(), className.data()};
        XSetClassHint(program, window, &hint);
        XMapWindow(program, window);
        return window;
    };
    // Each window is 100 pixels square without a border: left covers x 300 to 399, right 500 to
    // 599, both y 300 to 399. The pointer stops at x 350, 550 and 750 therefore fall in left, in
    // right and beyond both.
    const Window left = create(300, "left");
    const Window right = create(500, "right");
    XSetInputFocus(program, PointerRoot, RevertToPointerRoot, CurrentTime);
    // With no source window and the root as destination, the last two arguments are absolute root
    // coordinates.
    XWarpPointer(program, None, DefaultRootWindow(program), 0, 0, 0, 0, 350, 350);
    XSync(program, False);
    auto focused = X11Session::focusedWindow(name);
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->topLevel, left);
    EXPECT_EQ(focused->instanceName, "left");
    XWarpPointer(program, None, DefaultRootWindow(program), 0, 0, 0, 0, 550, 350);
    XSync(program, False);
    EXPECT_EQ(X11Session::focusedWindow(name)->topLevel, right);
    XWarpPointer(program, None, DefaultRootWindow(program), 0, 0, 0, 0, 750, 350);  // over no window
    XSync(program, False);
    EXPECT_EQ(X11Session::focusedWindow(name)->topLevel, 0U);
    XCloseDisplay(program);
}

}  // namespace
}  // namespace tamberlo
