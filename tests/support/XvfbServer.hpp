#pragma once
// A private, headless X server for the tests that need windows, keys or a clipboard.
//
// Starts Xvfb on a display number the server picks itself (-displayfd), so that parallel
// test programs never collide, and stops it when the object ends. Code under test is
// pointed at it through displayName(); the process environment is left alone.
// Not thread safe; create it once in a test program's main or fixture.

#include <chrono>
#include <memory>
#include <string>

#include "support/ChildProcess.hpp"

namespace testsupport {

class XvfbServer {
public:
    // Throws std::runtime_error when Xvfb is missing or does not come up within `timeout`.
    explicit XvfbServer(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N"
    const std::string& displayName() const { return displayName_; }

    // A display name that no server answers, for the tests of a missing display.
    static std::string absentDisplayName() { return ":65001"; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string displayName_;
};

}  // namespace testsupport
