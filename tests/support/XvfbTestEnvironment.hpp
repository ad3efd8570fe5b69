#pragma once
// The private X server of a test program whose suites need windows, keys or a clipboard, as
// a GoogleTest environment: nothing of the machine's own display, desktop, session bus or
// accessibility bus is touched.
//
// Before the first test it starts Xvfb, and when asked a session bus whose services see the
// display; it then points the process environment at them and creates the toolkit's
// application object, all before any thread exists. After the last test it destroys the
// application first (the toolkit ends the process when its display goes away), then stops
// the bus and the server. When the server cannot start, every test fails with the reason.
//
//     int main(int argc, char** argv) {
//         testing::InitGoogleTest(&argc, argv);
//         testing::AddGlobalTestEnvironment(new testsupport::XvfbTestEnvironment(
//             {.sessionBus = true, .application = [&argc, argv] { return std::make_unique<QCoreApplication>(argc,
//             argv); }}));
//         return RUN_ALL_TESTS();
//     }
//
// Code under test reaches the display through testDisplayName() (or DISPLAY when exported).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

// Declared only: Qt's headers clash with the X11 headers of the suites that include this one.
class QCoreApplication;

namespace testsupport {

class SessionBus;
class XvfbServer;

class XvfbTestEnvironment : public testing::Environment {
public:
    struct Options {
        // Also start a private session bus and set DBUS_SESSION_BUS_ADDRESS to it; without one
        // that variable is removed, so nothing reaches the desktop's bus.
        bool sessionBus = false;
        // Set DISPLAY to the private display, for the toolkit and the children; otherwise
        // DISPLAY is removed and code under test is handed testDisplayName().
        bool exportDisplay = false;
        // Creates the toolkit's application object once the environment is set; may be empty.
        std::function<std::unique_ptr<QCoreApplication>()> application;
    };

    explicit XvfbTestEnvironment(Options options);
    ~XvfbTestEnvironment() override;

    void SetUp() override;
    void TearDown() override;

private:
    Options options_;
    std::unique_ptr<XvfbServer> server_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<QCoreApplication> application_;
};

// ":N" of the private display; empty before the environment is set up.
const std::string& testDisplayName();
// The address of the private session bus ("" when there is none, and then why).
const std::string& testSessionBus();
const std::string& testSessionBusProblem();

}  // namespace testsupport
