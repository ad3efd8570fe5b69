// The windows, the program's launch and the whole road of a dictation on a real X server: a
// private Xvfb, reached through the xcb platform plugin (the suites that need focus add a
// window manager). Nothing of the test machine's own display, session bus, accessibility bus
// or sound server is touched.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <memory>

#include "support/XvfbTestEnvironment.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The children (the text window, the program) inherit the same. No session bus: the tray
    // falls back to the X11 protocol and the accessibility bridge stays off.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    unsetenv("WAYLAND_DISPLAY");
    testing::AddGlobalTestEnvironment(new testsupport::XvfbTestEnvironment({
        .exportDisplay = true,
        .application =
            [&argc, argv] {
                auto application = std::make_unique<QApplication>(argc, argv);
                QApplication::setQuitOnLastWindowClosed(false);
                return std::unique_ptr<QCoreApplication>(std::move(application));
            },
    }));
    return RUN_ALL_TESTS();
}
