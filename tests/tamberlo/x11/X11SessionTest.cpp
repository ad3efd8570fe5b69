#include "tamberlo/x11/X11Session.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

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

}  // namespace
}  // namespace tamberlo
