#pragma once
// A real window manager (Openbox, with its stock configuration) on a test display, so that
// focus, activation and the manager's own key grabs are as on a desktop. Stopped when the
// object ends. Not thread safe.

#include <chrono>
#include <memory>
#include <string>

#include "support/ChildProcess.hpp"

namespace testsupport {

class WindowManager {
public:
    // Returns once the manager has announced itself on the display (_NET_SUPPORTING_WM_CHECK).
    // Throws std::runtime_error when it is missing or does not come up within `timeout`.
    explicit WindowManager(const std::string& displayName,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

private:
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
