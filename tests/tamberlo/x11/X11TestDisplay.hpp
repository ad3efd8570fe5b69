#pragma once
// The private X display of the x11 test program (see X11TestMain.cpp).

#include <string>

namespace testsupport {
const std::string& testDisplayName();
}
