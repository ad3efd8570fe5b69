#pragma once
// The private X display and session bus of the x11 test program (see X11TestMain.cpp).

#include <memory>
#include <string>

#include "support/WindowManager.hpp"

namespace testsupport {
const std::string& testDisplayName();
// The private session bus ("" when it could not be started, and then why).
const std::string& testSessionBus();
const std::string& testSessionBusProblem();

// For the suites that open real application windows: a window manager on the test display
// while the suite runs, so that activation and focus go through it as on a desktop. The
// key suites run without one; its focus fallback would race with their own windows.
class WindowManagedSuite {
public:
    static void start() { manager() = std::make_unique<WindowManager>(testDisplayName()); }
    static void stop() { manager().reset(); }

private:
    static std::unique_ptr<WindowManager>& manager() {
        static std::unique_ptr<WindowManager> instance;
        return instance;
    }
};
}
