// The x11 tests run against a private Xvfb that this main starts, with the Qt application
// of the process connected to it; nothing of the test machine's own display is touched.

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <iostream>
#include <memory>

#include "support/XvfbServer.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

namespace {
std::string displayName;
}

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

    std::string program = "tamberlo_x11_tests", platformFlag = "-platform", platform = "xcb",
                displayFlag = "-display";
    char* qtArguments[] = {program.data(), platformFlag.data(), platform.data(), displayFlag.data(),
                           displayName.data(), nullptr};
    int qtCount = 5;
    int result = 0;
    {
        QGuiApplication application(qtCount, qtArguments);
        result = RUN_ALL_TESTS();
    }
    return result;
}
