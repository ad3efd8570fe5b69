#include "tamberlo/x11/AtspiFocusProbe.hpp"

#include <gtest/gtest.h>

#include <QTimer>

#include <memory>

#include "support/ChildProcess.hpp"
#include "support/QtEventLoop.hpp"
#include "support/XTestKeyboard.hpp"
#include "tamberlo/x11/Inserter.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

namespace tamberlo {
namespace {

// A Qt window with its accessibility bridge on, on the private session bus.
class AtspiFocusProbeTest : public testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::WindowManagedSuite::start(); }
    static void TearDownTestSuite() { testsupport::WindowManagedSuite::stop(); }

    void SetUp() override {
        if (testsupport::testSessionBus().empty())
            GTEST_SKIP() << "no session bus for the accessibility layer: " << testsupport::testSessionBusProblem();
    }

    void openWindow(bool password, bool accessible = true) {
        std::vector<std::string> arguments{TEXT_WINDOW_PATH, "-platform", "xcb", "-display",
                                           testsupport::testDisplayName()};
        if (password) arguments.push_back("--password");
        std::map<std::string, std::string> environment{{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
        if (!accessible) environment = {{"NO_AT_BRIDGE", "1"}, {"QT_ACCESSIBILITY", "0"}};
        window = std::make_unique<testsupport::ChildProcess>(
            testsupport::ChildProcess::Options{.arguments = arguments, .environment = environment});
        ASSERT_EQ(window->readLine(std::chrono::milliseconds(10000)), "ready");
    }

    // The window registers with the accessibility bus on its own time: ask until it is there.
    FocusProbe::Focus focusWhenFound() {
        FocusProbe::Focus focus;
        testsupport::spinUntil(
            [&] {
                focus = probe->focusedElement();
                if (focus.lookup == FocusProbe::Lookup::found) return true;
                retry.start(20);  // the next question wakes the loop again
                return false;
            },
            std::chrono::milliseconds(8000));
        return focus;
    }

    std::shared_ptr<AtspiFocusProbe> probe = std::make_shared<AtspiFocusProbe>();
    std::unique_ptr<testsupport::ChildProcess> window;
    QTimer retry;
};

TEST_F(AtspiFocusProbeTest, LineEditIsEditableText) {
    openWindow(false);
    auto focus = focusWhenFound();
    ASSERT_EQ(focus.lookup, FocusProbe::Lookup::found);
    EXPECT_EQ(focus.element.role, "text");
    EXPECT_TRUE(focus.element.editable);

    Inserter inserter({.displayName = testsupport::testDisplayName(), .probe = probe, .scheduler = {}});
    EXPECT_EQ(inserter.target(), Inserter::Target::editable);
    EXPECT_FALSE(inserter.inPasswordField());
}

TEST_F(AtspiFocusProbeTest, PasswordLineEditIsAPasswordField) {
    openWindow(true);
    auto focus = focusWhenFound();
    ASSERT_EQ(focus.lookup, FocusProbe::Lookup::found);
    EXPECT_EQ(focus.element.role, "password text");

    Inserter inserter({.displayName = testsupport::testDisplayName(), .probe = probe, .scheduler = {}});
    ASSERT_TRUE(inserter.inPasswordField());

    // The dictation's rule: nothing is pasted into a password field. A key typed afterwards
    // is the first thing the field receives.
    if (!inserter.inPasswordField()) inserter.paste("hemligt", std::nullopt, {}, [](Inserter::Outcome) {});
    testsupport::XTestKeyboard keyboard(testsupport::testDisplayName());
    keyboard.tap("AC01");
    EXPECT_EQ(window->readLine(std::chrono::milliseconds(5000), testsupport::spinOnce), "text:a");
}

TEST_F(AtspiFocusProbeTest, AProgramWithoutItsAccessibilityLinkCannotBeInspected) {
    // Its password field cannot be seen: the paste is not held back, but the target says why.
    openWindow(true, false);
    EXPECT_EQ(probe->focusedElement().lookup, FocusProbe::Lookup::notInspectable);
    Inserter inserter({.displayName = testsupport::testDisplayName(), .probe = probe, .scheduler = {}});
    EXPECT_EQ(inserter.target(), Inserter::Target::unavailable);
    EXPECT_FALSE(inserter.inPasswordField());
}

}  // namespace
}  // namespace tamberlo
