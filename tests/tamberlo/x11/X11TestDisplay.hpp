#pragma once
// The private X display and session bus of the x11 test programs (XvfbTestEnvironment), and
// a window manager for the suites that need one.

#include <memory>
#include <string>

#include "support/WindowManager.hpp"
#include "support/XvfbTestEnvironment.hpp"

namespace testsupport {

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
}  // namespace testsupport
