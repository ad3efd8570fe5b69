#pragma once
// The private X display and session bus of the x11 test program (see X11TestMain.cpp).

#include <string>

namespace testsupport {
const std::string& testDisplayName();
// The private session bus ("" when it could not be started, and then why).
const std::string& testSessionBus();
const std::string& testSessionBusProblem();
}
