#pragma once
// The private X display of the launch tests (see AppTestMain.cpp).

#include <string>

namespace testsupport {
const std::string& appTestDisplay();
}
