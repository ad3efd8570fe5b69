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
    testsupport::ScopedEnvironment environment({{"DISPLAY", testsupport::testDisplayName()}});
    EXPECT_TRUE(X11Session::isReady());
}

TEST(X11Session, MissingDisplayIsReportedNotFatal) {
    EXPECT_EQ(X11Session::check(testsupport::XvfbServer::absentDisplayName()), X11Session::Readiness::noDisplay);
    testsupport::ScopedEnvironment noDisplay;
    EXPECT_EQ(X11Session::check(), X11Session::Readiness::noDisplay);
    EXPECT_FALSE(X11Session::keyboardGrabbedElsewhere());
}

TEST(X11Session, EveryReadinessHasASwedishSentence) {
    EXPECT_EQ(X11Session::description(X11Session::Readiness::noXTest),
              "X-servern saknar tillägget XTest, så texten kan inte klistras in av sig själv.");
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
    XCloseDisplay(prompt);
    EXPECT_FALSE(X11Session::keyboardGrabbedElsewhere(name));
}

TEST(X11Session, FocusedWindowIsItsTopLevelWindowWithTheProgramsClass) {
    const auto& name = testsupport::testDisplayName();
    Display* program = XOpenDisplay(name.c_str());
    Window frame = XCreateSimpleWindow(program, DefaultRootWindow(program), 0, 0, 200, 100, 0, 0, 0);
    Window client = XCreateSimpleWindow(program, frame, 0, 0, 200, 100, 0, 0, 0);
    Window field = XCreateSimpleWindow(program, client, 10, 10, 50, 20, 0, 0, 0);
    std::string instance = "mousepad", className = "Mousepad";
    XClassHint hint{instance.data(), className.data()};
    XSetClassHint(program, client, &hint);  // on the client, not on the manager's frame
    for (Window window : {frame, client, field}) XMapWindow(program, window);
    XSync(program, False);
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
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->topLevel, 0U);
    EXPECT_EQ(focused->className, "");
    XCloseDisplay(program);
    EXPECT_EQ(X11Session::focusedWindow(testsupport::XvfbServer::absentDisplayName()), std::nullopt);
}

}  // namespace
}  // namespace tamberlo
