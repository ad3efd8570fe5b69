#pragma once
// A private D-Bus session bus for tests, started with dbus-daemon; the accessibility bus
// (AT-SPI) is activated on it on first use. Stopped, with every service it started, when
// the object ends: the test process becomes the subreaper of those services, so none is
// left behind as an orphan. Not thread safe; create it in a test program's main.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/ChildProcess.hpp"

namespace testsupport {

class SessionBus {
public:
    // Throws std::runtime_error when dbus-daemon is missing or does not come up.
    // `environment` is given to the daemon and so to the services it starts (DISPLAY).
    explicit SessionBus(std::map<std::string, std::string> environment = {},
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // "unix:path=...,guid=..."
    const std::string& address() const { return address_; }

    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

private:
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace testsupport
