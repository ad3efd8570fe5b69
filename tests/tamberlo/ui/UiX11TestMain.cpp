// The windows, the program's launch and the whole road of a dictation on a real X server: a
// private Xvfb that this main starts, reached through the xcb platform plugin (the suites that
// need focus add a window manager). Nothing of the test machine's own display, session bus,
// accessibility bus or sound server is touched.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "support/XvfbServer.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

namespace {
std::string displayName;
}  // namespace

namespace testsupport {
const std::string& testDisplayName() { return displayName; }
}  // namespace testsupport

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    std::unique_ptr<testsupport::XvfbServer> server;
    try {
        server = std::make_unique<testsupport::XvfbServer>();
    } catch (const std::exception& error) {
        std::cerr << "cannot start the test X server: " << error.what() << "\n";
        return 1;
    }
    displayName = server->displayName();
    // Set before any thread exists; the children (the text window, the program) inherit the
    // same. No session bus: the tray falls back to the X11 protocol and the accessibility
    // bridge stays off.
    setenv("DISPLAY", displayName.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("WAYLAND_DISPLAY");

    int result = 0;
    {
        QApplication application(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        result = RUN_ALL_TESTS();
    }
    return result;
}
