// The x11 tests run against a private Xvfb and a private session bus (the suites with real
// application windows add a window manager); nothing of the test machine's own display or
// desktop is touched. The display is handed to the code under test, not exported.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

#include "support/XvfbTestEnvironment.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new testsupport::XvfbTestEnvironment({
        .sessionBus = true,
        .application = [&argc, argv] { return std::make_unique<QCoreApplication>(argc, argv); },
    }));
    return RUN_ALL_TESTS();
}
