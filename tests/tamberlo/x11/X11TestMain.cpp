// The x11 tests run against a private Xvfb and a private session bus that this main starts
// (the suites with real application windows add a window manager);
// nothing of the test machine's own display or desktop is touched.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "support/SessionBus.hpp"
#include "support/XvfbServer.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

namespace {
std::string displayName;
std::string busAddress;
std::string busProblem = "not started";
}  // namespace

namespace testsupport {
const std::string& testDisplayName() { return displayName; }
const std::string& testSessionBus() { return busAddress; }
const std::string& testSessionBusProblem() { return busProblem; }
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

    // The accessibility library finds its bus only through the environment. It is set here,
    // before any thread exists, and points at the private bus; the desktop's display and
    // accessibility bus are hidden from everything in this process.
    std::unique_ptr<testsupport::SessionBus> bus;
    try {
        bus = std::make_unique<testsupport::SessionBus>(std::map<std::string, std::string>{{"DISPLAY", displayName}});
        busAddress = bus->address();
        busProblem.clear();
    } catch (const std::exception& error) {
        busProblem = error.what();
    }
    unsetenv("DISPLAY");
    unsetenv("AT_SPI_BUS_ADDRESS");
    if (bus)
        setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");

    int result = 0;
    {
        QCoreApplication application(argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
